"""A file system that fills and empties under the daemons and MivraBoxPlyConv: appended records
stay whole lines, the autosave says once that it fails and once that it works again, and a
schedule whose output found no room is converted later instead of being set aside."""
import errno
import os
import re
import signal
import subprocess
import time
import unittest

import test_plyconv
from helpers import logs
from helpers.box1_util import Channel1
from helpers.box2_air_util import Channel, next_second, tc
from helpers.box2_util import line, wait_for

TITLE = "T" * 2000  # two as-run lines fill a page: a short write comes soon after the disk fills
# The autosave's lines when a save fails, and when one works after failures.
SAVE_FAILED = re.compile(r"bus_save_proc\[0\] saving \[.*\] failed, r=-?\d+ \(.*\): the file is "
                         r"behind the playlist until a save works$")
SAVE_AGAIN = re.compile(r"bus_save_proc\[0\] saving \[.*\] works again after \d+ failed attempts$")


def mount_tmpfs(test, path, size):
    """Mounts a tmpfs of size on path for the test, or skips the test saying why it cannot."""
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path],
                       capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        test.skipTest("mounting a tmpfs is not permitted here: " + (r.stderr or r.stdout).strip())


def umount(path):
    if os.path.ismount(path):
        subprocess.run(["umount", "-l", path], capture_output=True, timeout=20)


def fill(folder):
    """Writes a file until the file system has no byte left; its path."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for size in (1 << 16, 4096, 1):
            while True:
                try:
                    os.write(fd, b"\0" * size)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    finally:
        os.close(fd)
    return path


class DaemonsOnAFillingDisk(unittest.TestCase):
    def test_as_run_and_autosave_while_the_disk_fills_and_empties(self):
        for cls in (Channel, Channel1):
            with self.subTest(daemon=cls.box_class.binary):
                self.one_daemon(cls)

    def one_daemon(self, cls):
        ch = cls(self, media=[("a", 0.6), ("b", 60.0)], start=False)
        mount_tmpfs(self, ch.path, "1m")

        def down():
            # The daemon stops before its file system goes, and that before the folder does.
            if ch.box.proc and ch.box.proc.poll() is None:
                ch.box.signal(signal.SIGTERM)
                ch.box.wait(20)
            umount(ch.path)

        self.addCleanup(down)
        ch.box.start()
        t0 = next_second(1.5)
        # Short events for many as-run lines, a long tail that keeps every save several pages
        # large (a page freed by a rolled-back as-run line must not let one through).
        lines = [line(start=tc(t0), media="a", dur="00:00:00:15", title=TITLE)]
        lines += [line(media="a", dur="00:00:00:15", title=TITLE) for _ in range(39)]
        lines += [line(media="b", dur="00:01:00:00", title=TITLE) for _ in range(30)]
        ch.load(lines)
        ch.call("MivraBox.Run", 0, 1)
        self.assertTrue(wait_for(lambda: len(ch.arl()) >= 3, 20), ch.log()[-3000:])
        filler = fill(ch.path)
        ch.wait_line("bus_ply_item2arl: failed to append to file [", timeout=20)
        ch.wait_line(SAVE_FAILED, timeout=20)
        aired = len(ch.arl())
        os.unlink(filler)
        ch.wait_line(SAVE_AGAIN, timeout=20)
        self.assertTrue(wait_for(lambda: len(ch.arl()) >= aired + 2, 20), ch.log()[-3000:])
        # Read once the save worked again: a failure said on every pass would come before.
        log = ch.log()
        for name in os.listdir(ch.path):
            if name.endswith(".arl"):
                with open(os.path.join(ch.path, name)) as f:
                    text = f.read()
                self.assertTrue(text.endswith("\n"), name)
                fields = [len(x.split("\t")) for x in text.splitlines()]
                self.assertEqual(set(fields), {15}, name)
        failed, again = logs.matching(log, SAVE_FAILED), logs.matching(log, SAVE_AGAIN)
        self.assertEqual(len(failed), 1, failed)
        self.assertTrue(failed[0].startswith("!"), failed[0])
        self.assertIn("r=-28", failed[0])
        self.assertEqual(len(again), 1, again)
        # The file caught up with the playlist once there was room.
        with open(os.path.join(ch.path, "current.ply")) as f:
            saved = f.read().splitlines()
        self.assertTrue(all(len(x.split("\t")) == 15 for x in saved))


class PlyConvOnAFullDisk(unittest.TestCase):
    P = test_plyconv.PlyConv
    setUp, path, write, log_text, start, stop = P.setUp, P.path, P.write, P.log_text, P.start, P.stop

    def tearDown(self):
        umount(self.path("dst"))
        self.P.tearDown(self)

    def test_full_output_folder_keeps_the_source_until_there_is_room(self):
        dst = self.path("dst")
        mount_tmpfs(self, dst, "256k")
        filler = fill(dst)
        self.start("abcvs")
        self.write("src/day.cvs", test_plyconv.HEADER + "\r\n" + test_plyconv.ROW + "\r\n")
        logs.wait_line(self, self.log_text, "watch_run: no room in the output folder [%s] for "
                       "[day.cvs] (" % dst, timeout=20)
        self.assertTrue(os.path.exists(self.path("src", "day.cvs")))
        self.assertEqual(os.listdir(self.path("err")), [])
        os.unlink(filler)
        self.assertTrue(test_plyconv.wait_for(lambda: os.path.exists(self.path("dst", "day.ply"))),
                        self.log_text()[-2000:])
        self.assertTrue(test_plyconv.wait_for(lambda: not os.path.exists(self.path("src", "day.cvs"))))
        self.assertEqual(os.listdir(self.path("err")), [])
        text = self.stop()
        self.assertEqual(text.count("no room in the output folder"), 1)
        self.assertIn("ply_conv_abcvs: [day.cvs]=>[%s], r=-28" % self.path("dst", "day.ply"), text)


if __name__ == "__main__":
    unittest.main()
