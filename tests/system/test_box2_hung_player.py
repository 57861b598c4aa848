"""MivraBox2 on air while one of its two playout engines stops answering for several seconds (the
engine's process stopped, then continued): the events whose cues it holds do not air, none goes to
air from a clip cued before, the other engine's events air on time, and once it answers again the
events air on time, with no burst of late events."""
import re
import signal
import time
import unittest

from harness import scaled
from helpers import logs
from helpers.box2_air_util import PAUSED, Channel, dur, next_second, not_aired, tc
from helpers.box2_util import line, wait_for
from helpers.engine_process import EngineProcess
from helpers.onair import PLAY_LATE, check_play, on_time

IO_DELAY = 0.04


class HungChannel(Channel):
    """A channel whose second engine (io-b, the first one cued) runs in its own process."""

    players = 1

    def __init__(self, test, media):
        self.engine_b = EngineProcess(test)
        super().__init__(test, media=media, io_delay=int(IO_DELAY * 1000))

    def player_options(self):
        return ["--io-a=%s" % self.io[0].hostport, "--io-b=%s" % self.engine_b.hostport]


class HungPlayerTest(unittest.TestCase):
    def test_stopped_engine_costs_only_its_own_events_and_no_burst_after_its_return(self):
        n = 14
        ch = HungChannel(self, media=[("m%d" % i, 1.0) for i in range(n)])
        t0 = next_second(2)
        due = [t0 + i - IO_DELAY for i in range(n)]
        ch.load([line(start=tc(t0), media="m0", dur=dur(1)) if i == 0 else
                 line(media="m%d" % i, dur=dur(1)) for i in range(n)])
        self.assertTrue(ch.wait_present(n))
        ch.call("MivraBox.Run", 0, 1)
        # io-b plays the even events. Stopped after m2 went to air, before m4 is cued; back
        # well before the end. Its cue of m4 hangs: m4 does not air, and m5, due once m3 ended
        # on io-a, is cued there; io-b gets the cues of the events after those io-a airs.
        stop_at, cont_at = t0 + 2.5, t0 + 8.5
        time.sleep(max(0, stop_at - time.time()))
        ch.engine_b.signal(signal.SIGSTOP)
        time.sleep(max(0, cont_at - time.time()))
        ch.engine_b.signal(signal.SIGCONT)
        self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, t0 + n + 3 - time.time()),
                        ch.log()[-3000:])
        plays_a = [d["ktime"] for d in ch.io[0].datagrams()]
        plays_b = ch.engine_b.plays()
        # The bus pauses once the last event left: every line of one that did not air is there.
        log = ch.wait_line(PAUSED)
        arl = [x[1][6] for x in ch.arl()]
        lost = [i for i in range(n) if logs.matching(log, not_aired("m%d" % i))]
        # Every event either aired once, in order, or has its line as one that did not air: the
        # events due while the engine held their cues did not, none went to air from a clip cued
        # before.
        self.assertEqual(sorted(arl + ["m%d" % i for i in lost]),
                         sorted("m%d" % i for i in range(n)), log[-3000:])
        self.assertEqual(arl, ["m%d" % i for i in range(n) if i not in lost])
        self.assertEqual(len(plays_a) + len(plays_b), len(arl), log[-3000:])
        aired = [(t, clip) for t, _, clip in ch.aired()] + ch.engine_b.aired()
        self.assertEqual([clip for _, clip in sorted(aired)], [m + ".mxf" for m in arl])
        self.assertTrue({4, 6} <= set(lost), lost)
        # The healthy engine's events air on time throughout the outage, from io-a.
        for i in (5, 7):
            self.assertIn("m%d" % i, arl, log[-3000:])
            self.assertTrue(any(on_time(t, due[i]) for t in plays_a), ("m%d" % i, plays_a))
        ch.wait_line(re.compile(r"bus_io_cue\[0\]: mivra_playlist_insert\(m4\.mxf\{m4\}, "
                                r"-?\d+, -?\d+\) failed, r="))
        # On time before the outage and from a second after the engine's return; never two plays
        # closer than an event's length.
        plays = sorted(plays_a + plays_b)
        for a, b in zip(plays, plays[1:]):
            self.assertGreater(b - a, 1 - PLAY_LATE, plays)
        for i in [0, 1, 2, 3] + list(range(int(cont_at - t0) + 2, n)):
            self.assertIn("m%d" % i, arl)
            self.assertTrue(any(on_time(t, due[i]) for t in plays), ("m%d" % i, plays))

    def test_event_that_missed_its_cue_goes_and_the_next_keeps_its_time(self):
        # b's media lookup keeps failing, so b is never cued while a plays; once b's start has
        # passed it can no longer air: it is dropped and c airs at its own time.
        ch = Channel(self, media=[("a", 2.0), ("c", 1.0)])
        ch.lib.personalities["MivraIO"].Fake_FailNames(["b"])
        t0 = next_second(scaled(5))  # the failing lookups hold up the others a while
        ch.load([line(start=tc(t0), media="a", dur=dur(2)), line(media="b", dur=dur(1)),
                 line(media="c", dur=dur(1))])
        self.assertTrue(ch.wait_present(2))
        ch.call("MivraBox.Run", 0, 1)
        self.assertTrue(ch.wait_plays(2, t0 + 3 + scaled(2) - time.time()), ch.log()[-3000:])
        ch.wait_line("bus_ply_proc: dropping FOLLOW outdated events range [1, 1] of {%s, %s}"
                     % (tc(t0 + 2), tc(t0 + 2)))
        ch.wait_line(not_aired("b", re.escape(tc(t0 + 2))))
        self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, t0 + 4 + scaled(2) - time.time()))
        self.assertEqual([x[1][6] for x in ch.arl()], ["a", "c"])
        check_play(self, ch.all_plays()[1][1] + IO_DELAY, t0 + 3, "c")


if __name__ == "__main__":
    unittest.main()
