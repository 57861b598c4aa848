"""A file whose name holds control bytes and line breaks, dropped into a watched folder, is handled
as any other, and its name stands in the log on one line, escaped: it can neither break a line,
forge one nor drive the terminal of whoever follows the log."""
import os
import re
import signal
import subprocess
import tempfile
import unittest

from harness import TIME_SCALE

from helpers.box1_util import Box1
from helpers.box2_util import BUILD, Box, line, plain, wait_for

PLYCONV = os.path.join(BUILD, "src", "plyconv", "MivraBoxPlyConv")

# ESC and a colour, CR LF, then a line shaped as the daemons' own, dated by the dropper.
NAME = "nm7q\x1b[31m\r\n  [2001-01-01 00:00:00.000] main: FORGED\nend"
SHOWN = r"nm7q\x1b[31m\x0d\x0a  [2001-01-01 00:00:00.000] main: FORGED\x0aend"
HEAD = re.compile(rb"^(?:[ !?] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] |"
                  rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)")
CVS = ("StartMode;Date;StartTime;VideoId;FileName;Reconciliation Key;Duration;Format;TcIn;"
       "EvsCount;Type_1;Scenario_1;offset_1;duration_1;ExtParams_1;Type_2;Scenario_2;offset_2;"
       "duration_2;ExtParams_2\r\n"
       "Manual;01/03/2024;06:30:00:12;News;NEWS.mxf;RK7;00:10:00:00;HD;10:00:00:00;1;N;LOGO;;;;;;;;"
       "\r\n")


def drop(folder, name, text):
    # Written beside the folder and moved in, as a transfer tool would.
    tmp = os.path.join(os.path.dirname(folder), "staging")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(tmp, os.path.join(folder, name))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class DropNamesTest(unittest.TestCase):
    def check_log(self, what, data):
        lines = data.split(b"\n")
        self.assertEqual(lines[-1], b"", "%s: the log ends in a line end" % what)
        shown = SHOWN.encode()
        for i, ln in enumerate(lines[:-1]):
            ctx = "%s, line %d: %r" % (what, i + 1, ln[:300])
            self.assertRegex(ln, HEAD, ctx)
            self.assertFalse(re.search(rb"[\x00-\x08\x0a-\x1f\x7f]", ln), ctx)
            # The dropper's text appears only inside the whole name.
            self.assertEqual(ln.count(b"FORGED"), ln.count(shown), ctx)
        self.assertIn(shown, data, what)

    def box_case(self, cls):
        folder = tempfile.TemporaryDirectory(prefix="drop-")
        self.addCleanup(folder.cleanup)
        box = cls(self, bus_extra=["--auto-append=%s" % folder.name])
        drop(folder.name, NAME + ".ply", line(media="clip7") + "\n")

        def media():
            r = plain(box.call("MivraBox.GetEvents", 0, 0, 10))
            return [e["event"].split("\t")[6] for e in r["events"]]
        # Appended as any playlist, and removed from the folder.
        self.assertTrue(wait_for(lambda: media() == ["clip7"], 10), box.log_text()[-2000:])
        self.assertTrue(wait_for(lambda: os.listdir(folder.name) == [], 10))
        box.signal(signal.SIGTERM)
        self.assertEqual(box.wait(20), 0)
        return read_bytes(box.log)

    def plyconv_case(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        d = {k: os.path.join(tmp.name, k) for k in ("src", "dst", "err")}
        for p in d.values():
            os.mkdir(p)
        log = os.path.join(tmp.name, "plyconv.log")
        opts = os.path.join(tmp.name, "plyconv.conf")
        with open(opts, "w") as f:
            f.write("--abcvs\n--src=%s\n--dst=%s\n--error=%s\n--log-file-name=%s\n"
                    % (d["src"], d["dst"], d["err"], log))
        proc = subprocess.Popen([PLYCONV, opts], cwd=tmp.name, env=dict(os.environ, TZ="UTC0"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(wait_for(lambda: os.path.exists(log) and
                                 b"watch_run: watching [" in read_bytes(log), 10))
        drop(d["src"], NAME + ".cvs", CVS)
        # Converted as any schedule, under the same name, and the source taken away.
        self.assertTrue(wait_for(lambda: os.listdir(d["dst"]) == [NAME + ".ply"], 20),
                        os.listdir(d["dst"]))
        self.assertTrue(wait_for(lambda: os.listdir(d["src"]) == [], 10))
        with open(os.path.join(d["dst"], NAME + ".ply"), encoding="utf-8") as f:
            self.assertTrue(f.read().startswith("06:30:00:12\tM\t"))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=20 * TIME_SCALE), 0)
        return read_bytes(log)

    def test_dropped_name_stays_on_one_line(self):
        cases = [("MivraBox2", lambda: self.box_case(Box)),
                 ("MivraBox1", lambda: self.box_case(Box1)),
                 ("MivraBoxPlyConv", self.plyconv_case)]
        for what, run in cases:
            with self.subTest(program=what):
                self.check_log(what, run())


if __name__ == "__main__":
    unittest.main()
