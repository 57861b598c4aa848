"""MivraBox1 against a player that stops, a library that answers template listings slowly or
never and a whois endpoint that never answers: a stop signal ends it within two seconds, a late
cue goes cut short with its event's own clip and the plays keep their times, and the library's
names, whatever bytes they hold, reach both daemons' logs only in printable form."""
import os
import re
import signal
import socket
import time
import unittest

from harness import scaled
from helpers import logs
from helpers.box1_util import Channel1
from helpers.box2_air_util import PAUSED, Channel, dur, next_second, not_aired, tc
from helpers.engine_process import EngineProcess
from helpers.box2_util import line, wait_for
from helpers.onair import without_hold
from whois_fake import WhoisFake  # noqa: E402 (the fakes' folder is on the path)

# A busy machine's late play, far below the half second that a cue waiting out its listing costs.
TOL = scaled(0.25)
LEAD = 0.045  # plays leave up to 39 ms before their start
STOP_BOUND = scaled(2.0)
LISTING = "MivraLib.LibListTemplateVars"
# A log line: its type mark and its time; nothing a library says may start another.
LOG_LINE = re.compile(r"(  |! |\? )\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ")
RAW_CONTROL = re.compile("[\x00-\x08\x0a-\x1f\x7f\x80-\x9f]")
FORGED = "\n! [2026-01-01 00:00:00.000] FORGED"


def late_cue(media):
    return "bus_async_cue_func[0] {%s} late cue: gathering cut short at its deadline, sent with " \
        "what it has" % media


class StoppableChannel(Channel1):
    """A MivraBox1 channel whose player runs in a process of its own, to be stopped."""

    def __init__(self, test, **kw):
        self.engine = EngineProcess(test)
        super().__init__(test, **kw)

    def player_options(self):
        return ["--io=%s" % self.engine.hostport]


def two_second_events(ch, n, lead=2):
    t0 = next_second(lead)
    ch.load([line(start=tc(t0), media="m0", dur=dur(2))] +
            [line(media="m%d" % i, dur=dur(2)) for i in range(1, n)])
    return t0


def sleep_until(t):
    time.sleep(max(0.0, t - time.time()))


class Box1SlowPeersTest(unittest.TestCase):
    def test_stop_signal_ends_the_daemon_whatever_its_peers_do(self):
        # (what the peer does, seconds from the first start, or from the player's stop, to the
        # signal). Each event has two templates: a slow library makes a cue outlast its event.
        cases = [("player stopped", 0.7), ("player stopped", 2.3), ("player stopped", 3.6),
                 ("listing in 2.5 s", 0.4), ("listing in 2.5 s", 2.1), ("listing in 2.5 s", 5.5),
                 ("listing never", 0.4), ("listing never", 2.1), ("listing never", 5.5),
                 ("whois never", -5.0)]
        for peer, after in cases:
            with self.subTest(peer=peer, after=after):
                n = 6
                media = [("m%d" % i, 2.0) for i in range(n)]
                opts = ["--default-asset=C:logo+clock"]
                if peer == "player stopped":
                    ch = StoppableChannel(self, media=media, bus_extra=opts)
                elif peer == "whois never":
                    whois = WhoisFake().start()
                    self.addCleanup(whois.stop)
                    whois.reply(delay=60)
                    ch = Channel1(self, media=media,
                                  bus_extra=opts + ["--whois-arg-0=" + whois.url()])
                    ch.lib_p.Fake_SetTemplateVars("logo", ["current.whois.artist"])
                else:
                    ch = Channel1(self, media=media, bus_extra=opts)
                    plan = {"delay": 2.5} if peer == "listing in 2.5 s" else {"hang": True}
                    ch.lib.script(LISTING, times=0, **plan)
                # The first cue's lookup, 7 s ahead of its event, has its full 5 s.
                t0 = two_second_events(ch, n, lead=7 if peer == "whois never" else 2)
                self.assertTrue(ch.wait_present(n))
                ch.call("MivraBox.Run", 0, 1)
                if peer == "player stopped":
                    sleep_until(t0 + 0.5)
                    ch.engine.signal(signal.SIGSTOP)
                    sleep_until(t0 + 0.5 + after)
                else:
                    sleep_until(t0 + after)
                t = time.monotonic()
                ch.box.signal(signal.SIGTERM)
                rc = ch.box.wait(10)
                self.assertLess(time.monotonic() - t, STOP_BOUND, ch.log()[-2000:])
                self.assertEqual(rc, 0)
                self.assertIn("Bye!", ch.log())
                # Files whole: every playlist and as-run line complete, no temporary left.
                for name in os.listdir(ch.path):
                    self.assertFalse(name.startswith("."), name)
                    with open(os.path.join(ch.path, name)) as f:
                        for x in f.read().splitlines():
                            self.assertEqual(len(x.split("\t")), 15, (name, x))
                ch.stop_fakes()

    @without_hold  # the cue's own deadline, 0.1 s before its play, which a held call would move
    def test_late_cues_go_cut_short_and_plays_keep_their_times(self):
        # (seconds the library takes to list a template's variables, events of 2 s)
        for listing, n in ((2.5, 8), (1.0, 5)):
            with self.subTest(listing=listing):
                ch = Channel1(self, media=[("m%d" % i, 2.0) for i in range(n)],
                              bus_extra=["--default-asset=C:lower_third"])
                ch.lib_p.Fake_SetTemplateVars("lower_third", ["title"])
                ch.lib.script(LISTING, times=0, delay=listing)
                # The first cue has the time to gather everything; each later one is asked when
                # the event before it plays, 2 s ahead of its own.
                t0 = two_second_events(ch, n, lead=3 + scaled(2))
                self.assertTrue(ch.wait_present(n))
                run_at = time.time()
                ch.call("MivraBox.Run", 0, 1)
                self.assertTrue(wait_for(lambda: ch.state()["count"] == 0,
                                         t0 + 2 * n + 3 - time.time()), ch.log()[-3000:])
                log = ch.wait_line(PAUSED)
                plays = [c["time"] for c in ch.io_calls("MivraIO.Play")]
                self.assertEqual(len(plays), n, "run %.2f s before the first start; log:\n%s" %
                                 (t0 - run_at, log[-6000:]))
                for i, t in enumerate(plays):
                    self.assertGreater(t, t0 + 2 * i - LEAD, i)
                    self.assertLess(t, t0 + 2 * i + TOL, i)
                # Each event's own clip went to the player before its play, and aired.
                inserts = ch.io_calls("MivraIO.PlaylistInsertTemplate")
                self.assertEqual([c["args"][1] for c in inserts], ["m%d.mxf" % i for i in range(n)])
                for c, t in zip(inserts, plays):
                    self.assertLess(c["time"], t)
                self.assertEqual([clip for _, _, clip in ch.aired()],
                                 ["m%d.mxf" % i for i in range(n)])
                # A cue cut short sends what it gathered: the playlist's values, without the
                # template's, whose listing had no time to answer.
                late = [i for i in range(n) if logs.matching(log, late_cue("m%d" % i))]
                names = [sorted(c["args"][5]) for c in inserts]
                self.assertIn("title", names[0])
                if listing > 2:
                    self.assertEqual(late, list(range(1, n)))
                    for c in inserts[1:]:
                        self.assertNotIn("title", c["args"][5])
                        self.assertEqual(c["args"][5]["curr.ply.duration"], "00:00:02:00")
                else:
                    self.assertEqual(late, [])
                    self.assertEqual(names[1:], names[:1] * (n - 1))
                self.assertEqual(logs.matching(log, not_aired()), [])
                self.assertEqual([x[1][6] for x in ch.arl()], ["m%d" % i for i in range(n)])
                ch.stop_fakes()

    def test_take_while_the_target_cue_gathers(self):
        # (how the take comes, its target, seconds the library takes to list a template's
        # variables). The take comes just after the first event went to air, while the cue of
        # the next one still waits for its listing: that cue goes at once with what it has, and
        # the play follows it. A take of the event after (m2) is cued behind it.
        cases = [(how, 1, listing) for how in ("Take", "TakeN", "UDP") for listing in (0.3, 2.5)]
        cases.append(("TakeN", 2, 2.5))
        for how, target, listing in cases:
            with self.subTest(how=how, target=target, listing=listing):
                n = 3
                ch = Channel1(self, media=[("m%d" % i, 10.0) for i in range(n)],
                              bus_extra=["--default-asset=C:lower_third"])
                ch.lib_p.Fake_SetTemplateVars("lower_third", ["title"])
                ch.lib.script(LISTING, times=0, delay=listing)
                t0 = next_second(3 + scaled(2))
                ch.load([line(start=tc(t0), media="m0", dur=dur(10))] +
                        [line(media="m%d" % i, dur=dur(10)) for i in range(1, n)])
                self.assertTrue(ch.wait_present(n))
                ch.call("MivraBox.Run", 0, 1)
                self.assertTrue(ch.io[0].wait_calls(1, t0 + scaled(3) - time.time(), "MivraIO.Play"))
                self.assertTrue(ch.lib.wait_calls(2, 2, LISTING))
                sleep_until(ch.io_calls("MivraIO.Play")[0]["time"] + 0.1)
                taken = time.time()
                if how == "Take":
                    ch.call("MivraBox.Take", 0)
                elif how == "TakeN":
                    ch.call("MivraBox.TakeN", 0, target)
                else:
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                        sock.sendto(b"MivraBox.Take 0\0", ("127.0.0.1", ch.box.port))
                self.assertTrue(ch.io[0].wait_calls(2, scaled(3), "MivraIO.Play"),
                                ch.log()[-3000:])
                plays = [c["time"] for c in ch.io_calls("MivraIO.Play")]
                self.assertLess(plays[1] - taken, scaled(1.0), ch.log()[-3000:])
                # The target's own clip reached the player before the play, and aired.
                inserts = ch.io_calls("MivraIO.PlaylistInsertTemplate")
                clip = "m%d.mxf" % target
                self.assertEqual([c["args"][1] for c in inserts],
                                 ["m%d.mxf" % i for i in range(target + 1)])
                self.assertLess(inserts[-1]["time"], plays[1])
                self.assertEqual([c for _, _, c in ch.aired()], ["m0.mxf", clip])
                # A listing that could not answer in time is left out, not waited for.
                if listing > 1:
                    self.assertNotIn("title", inserts[-1]["args"][5])
                    ch.wait_line(late_cue("m1"))
                self.assertTrue(wait_for(lambda: ch.arl(), 2))
                self.assertEqual([x[1][6] for x in ch.arl()], ["m0"])
                # Only an event the take passed over did not air; its line came before the play
                # of the target, which cleans the player's list once it is sent.
                log = ch.wait_line("bus_async_play_proc[0] playlist cleaning done", 2)
                self.assertEqual(len(logs.matching(log, not_aired())), target - 1, log[-3000:])
                ch.stop_fakes()

    def test_library_names_cannot_forge_log_lines(self):
        # Texts a library sends: an item name, a change entry and template variables, with line
        # feeds, DEL and a C1 escape (XML carries no C0 byte but tab, line feed and return).
        name = "evil" + FORGED + " item\x7f\u009b31m.mxf"
        tvars = ["v" + FORGED + " var\u009b", "w\x7f"] + ["x%d" % i for i in range(3000)]
        for daemon in ("MivraBox1", "MivraBox2"):
            with self.subTest(daemon=daemon):
                if daemon == "MivraBox1":
                    ch = Channel1(self, bus_extra=["--default-asset=C:logo"])
                    ch.lib_p.Fake_SetTemplateVars("logo", tvars)
                else:
                    ch = Channel(self)
                with ch.lib_p.lock:
                    ch.lib_p.add_item("media/" + name, {"id": "evil", "duration": 2.0})
                    ch.lib_p.amend("+gone" + FORGED + " change\x7f")
                t0 = next_second(2)
                ch.load([line(start=tc(t0), media="evil", dur=dur(2))])
                self.assertTrue(ch.wait_present(1))
                ch.call("MivraBox.Run", 0, 1)
                self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, t0 + 5 - time.time()),
                                ch.log()[-3000:])
                # The names did reach the log, escaped: the item's in the media lines and the cue,
                # the change entry in the change lines.
                shown = "evil\\x0a! [2026-01-01 00:00:00.000] FORGED item\\x7f\\xc2\\x9b31m.mxf"
                ch.wait_line("bus_lib_proc_queue[0] CHECKED object={evil}, origin={%s}, dur={"
                             % shown)
                ch.wait_line("bus_lib_proc_state[0] {+gone\\x0a! [2026-01-01 00:00:00.000] FORGED "
                             "change\\x7f}")
                if daemon == "MivraBox1":
                    ch.wait_line("bus_async_cue_func[0] evil (%s) cued, r=" % shown)
                    ch.wait_line("bus_async_cue_func[0] [0] [v\\x0a! [2026-01-01 00:00:00.000] "
                                 "FORGED var\\xc2\\x9b]=>[")
                    # A cue's variables: the first few and a count, whatever the template lists.
                    ch.wait_line("bus_async_cue_func[0] and 2993 more variables")
                else:
                    ch.wait_line("bus_io_cue[0]: %s{evil} cued (" % shown)
                ch.wait_line(PAUSED)
                with open(ch.box.log, "rb") as f:
                    log = f.read().decode()  # well-formed UTF-8 throughout
                lines = log.splitlines()
                self.assertEqual([x for x in lines if not LOG_LINE.match(x)], [])
                self.assertEqual([x for x in lines if RAW_CONTROL.search(x)], [])
                if daemon == "MivraBox1":
                    self.assertLess(len(lines), 400)
                ch.stop_fakes()


if __name__ == "__main__":
    unittest.main()
