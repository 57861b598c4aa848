"""A file whose name holds control bytes and line breaks, dropped into a watched folder, is handled
as any other, and its name stands in the log on one line, escaped: it can neither break a line,
forge one nor drive the terminal of whoever follows the log. The command-line readers quote a
schedule's own texts on standard error the same way."""
import os
import re
import signal
import subprocess
import unittest

import test_plyconv
import test_sgtreader
from helpers.box1_util import Box1
from helpers.box2_util import Box, line, plain, wait_for

# ESC and a colour, CR LF, then a line shaped as the daemons' own, dated by the dropper.
NAME = "nm7q\x1b[31m\r\n  [2001-01-01 00:00:00.000] main: FORGED\nend"
SHOWN = r"nm7q\x1b[31m\x0d\x0a  [2001-01-01 00:00:00.000] main: FORGED\x0aend"
HEAD = re.compile(rb"^(?:[ !?] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] |"
                  rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)")


def read_bytes(path):
    # Raw: text mode would take the CR of a broken line for a line end.
    with open(path, "rb") as f:
        return f.read()


class DropNamesTest(unittest.TestCase):
    # The converter's folders and start, and a folder to write into and move from.
    P = test_plyconv.PlyConv
    setUp, tearDown, path, write, log_text = P.setUp, P.tearDown, P.path, P.write, P.log_text
    start, stop = P.start, P.stop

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

    def box_case(self, cls, folder):
        os.mkdir(self.path(folder))
        box = cls(self, bus_extra=["--auto-append=%s" % self.path(folder)])
        self.write(os.path.join(folder, NAME + ".ply"), line(media="clip7") + "\n")

        def media():
            r = plain(box.call("MivraBox.GetEvents", 0, 0, 10))
            return [e["event"].split("\t")[6] for e in r["events"]]
        # Appended as any playlist, and removed from the folder.
        self.assertTrue(wait_for(lambda: media() == ["clip7"], 10), box.log_text()[-2000:])
        self.assertTrue(wait_for(lambda: os.listdir(self.path(folder)) == [], 10))
        box.signal(signal.SIGTERM)
        self.assertEqual(box.wait(20), 0)
        return read_bytes(box.log)

    def plyconv_case(self):
        self.start("abcvs")
        self.write("src/" + NAME + ".cvs", test_plyconv.HEADER + "\r\n" + test_plyconv.ROW + "\r\n")
        # Converted as any schedule, under the same name, and the source taken away.
        self.assertTrue(wait_for(lambda: os.listdir(self.path("dst")) == [NAME + ".ply"], 20),
                        os.listdir(self.path("dst")))
        self.assertTrue(wait_for(lambda: os.listdir(self.path("src")) == [], 10))
        with open(self.path("dst", NAME + ".ply"), encoding="utf-8") as f:
            self.assertTrue(f.read().startswith("06:30:00:12\tM\t"))
        self.stop()  # a clean exit, its log ending in "Bye!"
        return read_bytes(self.log)

    def test_dropped_name_stays_on_one_line(self):
        cases = [("MivraBox2", lambda: self.box_case(Box, "drop2")),
                 ("MivraBox1", lambda: self.box_case(Box1, "drop1")),
                 ("MivraBoxPlyConv", self.plyconv_case)]
        for what, run in cases:
            with self.subTest(program=what):
                self.check_log(what, run())

    def test_reader_quotes_stay_on_one_line(self):
        # CR LF and a forged line in the texts the reader traces: channel, name and title.
        forged = "x&#13;&#10;  [2001-01-01 00:00:00.000] main: FORGED&#10;end"
        shown = rb"x\x0d\x0a  [2001-01-01 00:00:00.000] main: FORGED\x0aend"
        clip = test_sgtreader.CLIP.replace("JINGLES NOEL", forged)
        self.write("s.xml", test_sgtreader.envelope(clip, name=forged, channel=forged))
        r = subprocess.run([test_sgtreader.BINARY, self.path("s.xml")], capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Converted as before: the title's breaks are blanks in the playlist's field.
        self.assertEqual(r.stdout.split(b"\t")[7],
                         b"x    [2001-01-01 00:00:00.000] main: FORGED end")
        lines = r.stderr.split(b"\n")
        self.assertEqual(lines[-1], b"")
        for ln in lines[:-1]:
            self.assertFalse(re.search(rb"[\x00-\x08\x0a-\x1f\x7f]", ln), ln)
            self.assertEqual(ln.count(b"FORGED"), ln.count(shown), ln)
        self.assertIn(b"cb_startdate: date=20240301_000000, name=[%s], channel=[%s]\n"
                      % (shown, shown), r.stderr)
        self.assertIn(b"sgt_parse_node_Lines: <Title>=[%s]\n" % shown, r.stderr)


if __name__ == "__main__":
    unittest.main()
