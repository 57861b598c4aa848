"""Both daemons on air with TC_MODE=ntsc_df, whose frames last 1001/30000 s: a chain of short
follow events keeps its exact starts, fixed times keep their frame through saves, reloads,
UpdateEvent and a restart, and a gap filler fills the gap before a fixed-time event. Each case
runs on MivraBox2 and MivraBox1 at the same time."""
import math
import signal
import time
import unittest
import xmlrpc.client
import zlib

from harness import scaled
from helpers.box1_util import Box1, Channel1
from helpers.box2_air_util import DROPPED, PAUSED, Channel, next_second
from helpers.box2_util import Box, I8, line, wait_for
from helpers.onair import NTSC, check_air, played

FPS = NTSC


class NtscBox(Box):
    tc_mode = "ntsc_df"


class NtscBox1(Box1):
    tc_mode = "ntsc_df"


class Ntsc2(Channel):
    box_class = NtscBox


class Ntsc1(Channel1):
    box_class = NtscBox1


def text(t):
    """The daemons' text of an instant: local time of day, frames of the second floored."""
    sec = math.floor(t)
    lt = time.localtime(sec)
    return "%02d:%02d:%02d:%02d" % (lt.tm_hour, lt.tm_min, lt.tm_sec, int((t - sec) * FPS + 0.01))


def at_frame(sec, f):
    """(text, instant) of frame f of the whole second sec."""
    return text(sec)[:-2] + "%02d" % f, sec + f / FPS


def frames(n):
    return "00:%02d:%02d:%02d" % (n // 1800, n // 30 % 60, n % 30)


def clip(n):
    """A clip of n frames that plays as long as its event: an in point keeps the duration."""
    return dict(mark_in="00:00:00:00", dur=frames(n))


class NtscAirTest(unittest.TestCase):
    def channels(self, media):
        return {"MivraBox2": Ntsc2(self, media=media), "MivraBox1": Ntsc1(self, media=media)}

    def run_both(self, channels, lines):
        for ch in channels.values():
            ch.load(lines)
            ch.call("MivraBox.Run", 0, 1)

    def test_short_follow_events_keep_their_frames(self):
        # One fixed event, then 20 follow events of 1 s 5 frames: every start lies on its frame
        # of the exact chain, so none airs a frame short and MivraBox1 keeps its lead to each.
        n = 21
        names = ["m%d" % i for i in range(n)]
        channels = self.channels([(m, 60.0) for m in names])
        t0 = next_second(2 + scaled(2))
        lines = [line(start=text(t0), mode="F", media=names[0], **clip(35))]
        lines += [line(media=m, **clip(35)) for m in names[1:]]
        self.run_both(channels, lines)
        planned = [t0 + i * 35 / FPS for i in range(n)]
        for daemon, ch in channels.items():
            self.assertTrue(wait_for(lambda: ch.state()["count"] == 0,
                                     planned[-1] + 4 - time.time()),
                            "%s: %s" % (daemon, ch.log()[-3000:]))
            check_air(self, ch, list(zip(names, planned)), text, FPS, daemon)
            ch.check_absent(DROPPED, after=PAUSED, msg=daemon)

    def event_texts(self, ch):
        return [e["event"].split("\t")[0] for e in ch.call("MivraBox.GetEvents", 0, 0, 100)["events"]]

    def file_texts(self, ch, name):
        try:
            with open("%s/%s" % (ch.path, name)) as f:
                return [x.split("\t")[0] for x in f.read().splitlines()]
        except OSError:
            return []

    def restart(self, ch):
        ch.box.signal(signal.SIGTERM)
        self.assertEqual(ch.box.wait(10), 0)
        ch.box.err.close()
        ch.box.start()

    def test_fixed_frames_survive_saves_and_a_restart(self):
        # Fixed-time events with frames whose milliseconds, truncated, read back as the frame
        # before: their texts stay as written and each airs at its frame.
        names = ["f01", "f02", "f13", "f29"]
        channels = self.channels([(m, 60.0) for m in names])
        s0 = next_second(6 + scaled(6))
        fixed = [at_frame(s0 + i, f) for i, f in enumerate((1, 2, 13, 29))]
        texts = [x for x, _ in fixed]
        lines = [line(start=x, mode="F", media=m, **clip(10)) for m, (x, _) in zip(names, fixed)]
        for daemon, ch in channels.items():
            ch.load(lines)
            self.assertEqual(self.event_texts(ch), texts, daemon)
            # An event read and sent back unchanged stays where it was.
            for i in range(len(lines)):
                back = ch.call("MivraBox.GetEvent", 0, i)["event"]
                if daemon == "MivraBox1":
                    back = xmlrpc.client.Binary(zlib.compress(back.encode() + b"\0", 9))
                self.assertEqual(ch.call("MivraBox.UpdateEvent", 0, back, I8(i))["result"], 0)
            self.assertEqual(self.event_texts(ch), texts, daemon)
            self.assertEqual(ch.call("MivraBox.SavePlaylist", 0, "saved")["result"], len(lines))
            self.assertEqual(self.file_texts(ch, "saved.ply"), texts, daemon)
            self.assertEqual(ch.call("MivraBox.ClosePlaylist", 0)["result"], 0)
            self.assertEqual(ch.call("MivraBox.LoadPlaylist", 0, "saved")["result"], len(lines))
            self.assertEqual(self.event_texts(ch), texts, daemon)
            # The save thread's current playlist, loaded at the restart, which runs the bus.
            self.assertTrue(wait_for(lambda: self.file_texts(ch, "current.ply") == texts, 5),
                            "%s: %s" % (daemon, self.file_texts(ch, "current.ply")))
            self.restart(ch)
            self.assertEqual(self.event_texts(ch), texts, daemon)
        self.assertLess(time.time(), fixed[0][1] - 1, "set up too late for the first event")
        for daemon, ch in channels.items():
            self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, fixed[-1][1] + scaled(4) - time.time()),
                            "%s: %s" % (daemon, ch.log()[-3000:]))
            check_air(self, ch, [(m, t) for m, (_, t) in zip(names, fixed)], text, FPS, daemon)

    def test_gap_filler_fills_the_gap(self):
        # A 1 s filler directly before a fixed-time event 6.7 s later airs seven times, each
        # repeat in place before the one on air ends; the fixed-time event cuts the last one.
        channels = self.channels([("g", 60.0), ("f", 60.0)])
        t0 = next_second(2 + scaled(2))
        f_text, f_at = at_frame(t0 + 6, 20)
        lines = [line(start=text(t0), mode="G", media="g", **clip(30)),
                 line(start=f_text, mode="F", media="f", **clip(15))]
        self.run_both(channels, lines)
        want = [("g", t0 + k * 30 / FPS) for k in range(7)] + [("f", f_at)]
        for daemon, ch in channels.items():
            self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, f_at + scaled(4) - time.time()),
                            "%s: %s" % (daemon, ch.log()[-3000:]))
            check_air(self, ch, want, text, FPS, daemon)
            ch.check_absent(DROPPED, after=PAUSED, msg=daemon)

    def test_take_leaves_the_filler_loop(self):
        # A take while a filler is on air goes to the event after its repeats, at once.
        channels = self.channels([("g", 60.0), ("f", 60.0)])
        t0 = next_second(2 + scaled(2))
        f_text, f_at = at_frame(t0 + 8, 0)
        lines = [line(start=text(t0), mode="G", media="g", **clip(30)),
                 line(start=f_text, mode="F", media="f", **clip(15))]
        self.run_both(channels, lines)
        for daemon, ch in channels.items():
            self.assertTrue(wait_for(lambda: len(played(ch)) >= 2, t0 + 4 - time.time()), daemon)
        taken, before = time.time(), {}
        for daemon, ch in channels.items():
            before[daemon] = len(played(ch))
            self.assertEqual(ch.call("MivraBox.Take", 0)["result"], 0)
        for daemon, ch in channels.items():
            self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, f_at - time.time()),
                            "%s: %s" % (daemon, ch.log()[-3000:]))
            got = played(ch)
            self.assertEqual(got[-1][0], "f.mxf", daemon)
            self.assertEqual([m for m, _ in got[before[daemon]:]], ["f.mxf"], daemon)
            self.assertLess(got[-1][1], taken + scaled(1), daemon)


if __name__ == "__main__":
    unittest.main()
