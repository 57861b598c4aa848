"""MivraBox1 on air against the fakes: cues with templates and variables, live sources, the play
and remove sequence, range checks, as-run lines, the drop-folder filter, options, the clock
advance and the digest of the autosave."""
import hashlib
import os
import subprocess
import tempfile
import time
import unittest

from helpers.box1_util import BOX1, Channel1, wait_for
from helpers.box2_air_util import PAUSED, dur, next_second, tc
from helpers.box2_util import line
from helpers.onair import check_play, played

FIXED = ('curr.ply.duration=string:"%s",next.ply.duration=string:"%s",'
         'curr.ply.type=string:"%s",next.ply.type=string:"%s",')


def inserts(ch):
    return [c["sig"] for c in ch.io_calls("MivraIO.PlaylistInsertTemplate")]


class Box1AirTest(unittest.TestCase):
    def test_cue_templates_live_sources_plays_and_as_run(self):
        # a has no in point: its duration becomes the media's length.
        ch = Channel1(self, media=[("a", 1.0), ("b", 2.0)],
                      bus_extra=["--default-asset=C:logo", "--live-1=SDI-1"])
        # The library's variables of a template come first, resolved like the fixed names.
        ch.lib_p.Fake_SetTemplateVars("logo", ["current.meta.k", "logo.file"])
        t0 = next_second(2.5)
        ch.load([line(start=tc(t0), media="a", dur=dur(1), assets="+clock", etype="C"),
                 line(media="b", mark_in="00:00:00:10", dur=dur(1), assets="clock", etype="C"),
                 line(media="#LIVE1", dur=dur(1), etype="L"),
                 line(media="#LIVE-NDI", title="cam1", dur=dur(1), etype="L",
                      meta="k\\tv")])
        ch.call("MivraBox.Run", 0, 1)
        self.assertTrue(wait_for(lambda: len(ch.io_calls("MivraIO.Play")) >= 4,
                                 t0 + 8 - time.time()), ch.log()[-3000:])
        # Cue: the default assets extended or replaced, the live sources, in and out points.
        want = [('"a.mxf",i4:0,i4:24,array[string:"logo",string:"clock"]', ("00:00:01:00",) * 2 + ("C", "C")),
                ('"b.mxf",i4:10,i4:34,array[string:"clock"]', ("00:00:01:00",) * 2 + ("C", "L")),
                ('"SDI-1",i4:0,i4:24,array[]', ("00:00:01:00",) * 2 + ("L", "L")),
                ('"#freerun:ndi:cam1",i4:0,i4:24,array[]', ("00:00:01:00", "", "L", ""))]
        got = inserts(ch)
        self.assertEqual(len(got), 4, got)
        for sig, (args, fixed) in zip(got, want):
            self.assertTrue(sig.startswith("MivraIO.PlaylistInsertTemplate(i4:0,string:" + args + ","),
                            sig)
            self.assertIn(FIXED % fixed, sig)
        self.assertIn('current.meta.k=string:"v"', got[3])
        self.assertIn('struct{current.meta.k=string:"",logo.file=string:"",curr.ply.duration', got[0])
        # Each play puts its event on air at its start (their lateness under load is measured by
        # the benchmark, not here).
        for (_, t), want_t in zip(played(ch), [t0, t0 + 1, t0 + 2, t0 + 3]):
            check_play(self, t, want_t)
        # The lone last event is retired 40 ms after its end; every event is in the as-run log.
        self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, t0 + 6 - time.time()))
        # Each cue: loop off, then the insert; each play: seek, play, the player's list cleaned.
        sigs = [c["sig"] for c in ch.io_calls()]
        self.assertEqual(sigs[:2], ["MivraIO.PlaylistLoop(i4:0)", got[0]])
        play = ["MivraIO.PlaylistSeekTo(i4:0,i4:0)", "MivraIO.Play()", "MivraIO.PlaylistRemove(i4:1)"]
        for k in range(4):
            at = sigs.index("MivraIO.Play()", sigs.index(got[k]))
            self.assertEqual(sigs[at - 1:at + 2], play)
        arl = ch.arl()
        self.assertTrue(all(len(x[1]) == 15 for x in arl), arl)
        self.assertEqual([x[1][6] for x in arl], ["a", "b", "#LIVE1", "#LIVE-NDI"])
        self.assertEqual({x[0] for x in arl}, {time.strftime("%Y-%m-%d.arl", time.localtime(t0))})
        ch.wait_line(PAUSED, 1, 3)

    def test_range_checks_state_fields_and_digest(self):
        ch = Channel1(self, media=[("r", 4.0), ("s", 4.0)], bus_extra=["--current=current.ply"])
        ch.add_media("v", 4.0, publish=False, timecode_at_mark_in="10:00:00:00")
        t0 = time.time() + 3600
        lines = [line(start=tc(t0), media="r", mark_in="00:00:03:15", dur="00:00:00:20"),
                 line(media="r", mark_in="00:00:00:00", mark_out="00:00:04:05"),
                 line(media="s", mark_in="00:00:00:00", mark_out="00:00:00:24", etype="L"),
                 line(media="s", mark_in="00:00:01:01", mark_out="00:00:01:24"),
                 line(media="gone", dur=dur(1)),
                 line(media="v", mark_in="10:00:01:00", mark_out="10:00:01:24", meta="IDStartVITC\\t1"),
                 line(mode="F", start=tc(t0 + 1800), media="s", etype="X")]
        ch.load(lines)
        ch.call("MivraBox.Run", 0, 1)
        self.assertTrue(wait_for(lambda: ch.state()["lib_absent_count"] == 1, 5), ch.log()[-2000:])
        flags = [e["state"]["er"][0] for e in ch.call("MivraBox.GetEvents", 0, 0, 10)["events"]]
        self.assertEqual([f & 0x100 for f in flags[:4]], [0x100, 0x100, 0, 0])
        self.assertEqual([bool(f & 0x400) for f in flags[2:4]], [True, True])
        self.assertEqual(flags[3] & 0x2000000, 0x2000000)  # 00:00:01:01 does not follow 00:00:00:24
        self.assertEqual(flags[4] & 0x80, 0x80)
        # In and out counted from the media's first timecode are moved to the file's frames, once
        # its lookup answered (it may come after that of the absent one).
        def vitc():
            return ch.call("MivraBox.GetEvent", 0, 5)["event"].split("\t")
        wait_for(lambda: vitc()[2] != "10:00:01:00", 5)
        vitc = vitc()
        self.assertEqual((vitc[2], vitc[3], vitc[11]), ("00:00:01:00", "00:00:01:24",
                                                         "IDStartVITC\\t10:00:00:00"))
        # Their lines are logged as the flags are set.
        for text in ("bus_ply_range_item: [r.mxf], r=5, msg=[IN[00:00:03:15] + DUR[00:00:00:20]"
                     " - 1 = [00:00:04:09] >= LEN[00:00:04:00]]",
                     "bus_ply_range_item: [r.mxf], r=4, msg=[OUT[00:00:04:05] >= LEN[00:00:04:00]]",
                     "bus_ply_continuous_item: B discontinues A"):
            ch.wait_line(text)
        st = ch.state()
        self.assertEqual(st["curr_remain"][:6], " 00:59")  # the first event is cued: a space, not '+'
        for key in ("absent_remain", "type_L_remain", "fixed_time_remain"):
            self.assertRegex(st[key], r"^\d\d:\d\d:\d\d:\d\d$", key)
        self.assertRegex(st["type_C_remain"], r"^(00:59|01:00):")
        self.assertEqual(st["last_playlist"], "show.ply")
        # The digest is the MD5 of the saved lines joined without their line ends.
        path = os.path.join(ch.path, "current.ply")
        self.assertTrue(wait_for(lambda: ch.state()["ply_hash"] != "" and os.path.exists(path), 5))
        self.assertTrue(wait_for(lambda: self._md5(path) == ch.state()["ply_hash"], 5),
                        (self._md5(path), ch.state()["ply_hash"]))
        ch.wait_line("bus_save_proc[0] saving done (%s)" % ch.state()["ply_hash"])
        ch.write("more.ply", [line(media="s", dur=dur(1))])
        self.assertEqual(ch.call("MivraBox.AppendPlaylist", 0, "more")["result"], 7)
        self.assertEqual(ch.state()["last_playlist"], "more.ply > show.ply")

    @staticmethod
    def _md5(path):
        with open(path, "rb") as f:
            return hashlib.md5(f.read().replace(b"\n", b"")).hexdigest().upper()

    def test_options_exits_and_clock_advance(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        bad = os.path.join(tmp.name, "bad.conf")
        with open(bad, "w") as f:
            f.write("--add-bus\n--default-asset=Llogo\n")
        for args, status, text in (
                (["-h"], 255, "Usage:\n    MivraBox1 [args]"),
                (["--bogus"], 255, "ERROR: Incorrect argument! [--bogus]"),
                (["--add-bus", "--default-asset=Llogo"], 1, "ERROR! wrong format for --default-asset."),
                (["--add-bus", "--default-asset="], 1, "ERROR! wrong format for --default-asset."),
                ([bad], 1, "ERROR! wrong format for --default-asset.")):
            p = subprocess.run([BOX1] + args, capture_output=True, text=True, timeout=10, cwd=tmp.name)
            self.assertEqual(p.returncode, status, args)
            self.assertIn(text, p.stderr, args)
        # Half a second behind the wall clock (plus the bus clock's own millisecond).
        ch = Channel1(self, extra=["--default-asset=L:ignored", "--gettimeofday-advance=-500000"])
        def tod(t):
            lt = time.localtime(t)
            return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + t % 1

        for _ in range(3):
            before = time.time()
            h, m, s, f = map(int, ch.state()["time"].split(":"))
            after = time.time()
            got = h * 3600 + m * 60 + s + f * 0.04
            # Between the wall clock before and after the call, less the half second (frames
            # are whole 40 ms).
            self.assertLessEqual((got - (tod(before) - 0.55)) % 86400, after - before + 0.1)

    def test_drop_folder_keyword_and_day_filter(self):
        drop = tempfile.TemporaryDirectory()
        self.addCleanup(drop.cleanup)
        ch = Channel1(self, media=[("a", 2.0)],
                      bus_extra=["--auto-append=%s" % drop.name,
                                 "--auto-append-filter-keyword=CH1", "--auto-append-filter-today"])
        today = time.strftime("%Y-%m-%d")
        tomorrow = time.strftime("%Y-%m-%d", time.localtime(time.time() + 86400))
        later = line(start=tc(time.time() + 3600), media="a", dur=dur(1))
        cases = [("%s_CH2.ply" % today, False), ("%s_CH1.ply" % tomorrow, False),
                 ("%s_CH1.ply" % today, True)]
        for name, taken in cases:
            ch.write(".tmp", [later], folder=drop.name)
            os.rename(os.path.join(drop.name, ".tmp"), os.path.join(drop.name, name))
            self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(drop.name, name)), 5))
            kept = os.path.exists(os.path.join(drop.name, "failed", name))
            self.assertEqual(kept, not taken, name)
            if not taken:
                refused = "bus_append_file_allowed[0] append [%s] does not match proposed filter" % name
                ch.wait_line(refused, 1, 3, name)
        self.assertEqual(ch.state()["count"], 1)
        self.assertEqual(ch.state()["last_playlist"], "%s_CH1.ply" % today)


if __name__ == "__main__":
    unittest.main()
