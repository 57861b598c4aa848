"""MivraBox1 on air while its clock steps (the time-of-day advance moved by a control call, as an
operator or a time correction would) and while its player stops answering for several seconds
(the engine's process stopped, then continued): no burst of plays, no event held on air past its
length, one log line for each event that could not air and no as-run line for it, and a bounded
use of the processor while the clock is off."""
import os
import signal
import time
import unittest

from harness import scaled
from helpers import logs
from helpers.box1_util import Channel1, wait_for
from helpers.box2_air_util import PAUSED, dur, next_second, not_aired, tc
from helpers.box2_util import line
from helpers.engine_process import EngineProcess
from helpers.onair import PLAY_LATE, check_play, check_start, on_time


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def playlist(t0, n, length):
    return [line(start=tc(t0), media="m0", dur=dur(length))] + [
        line(media="m%d" % i, dur=dur(length)) for i in range(1, n)]


class EngineChannel(Channel1):
    """A MivraBox1 channel whose player is an engine fake in its own process."""

    def __init__(self, test, media):
        self.engine = EngineProcess(test)
        super().__init__(test, media=media)

    def player_options(self):
        return ["--io=%s" % self.engine.hostport]


class Box1ClockTest(unittest.TestCase):
    def check_spacing(self, plays, length, msg):
        for a, b in zip(plays, plays[1:]):
            self.assertGreater(b - a, length - PLAY_LATE, msg)
            self.assertLess(b - a, length + PLAY_LATE, msg)

    def test_clock_steps_on_air(self):
        # (advance step in ms, media that air, media that cannot air). The step comes halfway
        # through m1 (on air from t0 + 3 to t0 + 6): forward it passes the whole slots of m2 to
        # m11 and lands in that of m12, which airs when m1 ends; back, m2 still follows m1's end.
        length = 3
        cases = [
            (31500, [0, 1, 12, 13, 14], list(range(2, 12))),
            (-30000, [0, 1, 2, 3, 4], []),
        ]
        for step, aired, lost in cases:
            with self.subTest(step=step):
                n = max(aired) + 1
                ch = Channel1(self, media=[("m%d" % i, length) for i in range(n)])
                t0 = next_second(scaled(3))
                ch.load(playlist(t0, n, length))
                self.assertTrue(ch.wait_present(n))
                ch.call("MivraBox.Run", 0, 1)
                time.sleep(max(0, t0 + 4.5 - time.time()))
                wall0, cpu0 = time.monotonic(), cpu_seconds(ch.box.proc.pid)
                self.assertEqual(ch.call("MivraBox.SetTimeofdayAdvance", "%+d" % step)["result"], 0)
                end = t0 + 6 + length * (len(aired) - 2)
                self.assertTrue(wait_for(lambda: ch.state()["count"] == 0,
                                         end + scaled(3) - time.time()), ch.log()[-3000:])
                cpu = cpu_seconds(ch.box.proc.pid) - cpu0
                wall = time.monotonic() - wall0
                log = ch.wait_line(PAUSED)
                plays = [c["time"] for c in ch.io_calls("MivraIO.Play")]
                # One play per airing event, each after the one before has had its length, none
                # held on air past it.
                self.assertEqual(len(plays), len(aired), log[-3000:])
                self.check_spacing(plays, length, plays)
                check_play(self, plays[2] + ch.io_delay / 1000.0, t0 + 6, "m2")
                # Each event that could not air has its line; the as-run holds those that aired,
                # each at its real start on the daemon's clock.
                for i in lost:
                    self.assertRegex(log, not_aired("m%d" % i))
                self.assertEqual(len(logs.matching(log, not_aired())), len(lost),
                                 log[-3000:])
                arl = [x[1] for x in ch.arl()]
                self.assertEqual([x[6] for x in arl], ["m%d" % i for i in aired])
                for k, (x, t) in enumerate(zip(arl, plays)):
                    adv = step / 1000.0 if k >= 2 else 0
                    check_start(self, x[0], t + ch.io_delay / 1000.0 + adv, msg=k)
                # A clock off by the step leaves the scheduler its ordinary pace.
                self.assertLess(cpu, wall / 2, (cpu, wall))

    def test_stopped_player_sends_no_burst_after_its_return(self):
        n, length = 18, 1
        ch = EngineChannel(self, media=[("m%d" % i, length) for i in range(n)])
        t0 = next_second(scaled(3))
        ch.load(playlist(t0, n, length))
        self.assertTrue(ch.wait_present(n))
        ch.call("MivraBox.Run", 0, 1)
        stop_at, cont_at = t0 + 2.5, t0 + 9.5
        time.sleep(max(0, stop_at - time.time()))
        ch.engine.signal(signal.SIGSTOP)
        time.sleep(max(0, cont_at - time.time()))
        ch.engine.signal(signal.SIGCONT)
        self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, t0 + n + 3 - time.time()),
                        ch.log()[-3000:])
        plays = [t for m, t in ch.engine.calls("MivraIO.Play")]
        log = ch.wait_line(PAUSED)
        self.assertGreaterEqual(len(plays), 3 + (n - 12), (plays, log[-3000:]))
        for a, b in zip(plays, plays[1:]):
            self.assertGreater(b - a, length - PLAY_LATE, plays)
        # The events due from a second after the return air on time.
        for i in range(int(cont_at - t0) + 2, n):
            self.assertTrue(any(on_time(t + 0.04, t0 + i) for t in plays), (i, plays))
        # Every event either aired once, with its as-run line, or has its line as one that
        # could not air.
        arl = [x[1][6] for x in ch.arl()]
        self.assertEqual(len(arl), len(plays), (arl, plays))
        lost = [i for i in range(n) if not_aired("m%d" % i).search(log)]
        self.assertEqual(sorted(arl + ["m%d" % i for i in lost]), sorted("m%d" % i for i in range(n)),
                         log[-3000:])


if __name__ == "__main__":
    unittest.main()
