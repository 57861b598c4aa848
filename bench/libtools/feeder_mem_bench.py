#!/usr/bin/env python3
"""Peak resident memory of MivraBoxLibFeeder reading a day's absent list of BENCH_MEDIA (100,000)
media from one daemon, per MB of the daemon's reply, beside the reply's size measured in the same
run; and what the feeder still holds after the cycle beyond what it held before it. The feeder
reads the list as it streams and keeps one compact record per media, so its peak should stay
under 4 times the reply and nothing of the reply should stay after the cycle (what stays is the
absent list the feeder keeps by design).

    MIVRA_BUILD=build/default python3 bench/libtools/feeder_mem_bench.py
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import xmlrpc.client

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "bench"))
sys.path.insert(0, os.path.join(SRC, "tests", "fakes"))
from summary import summary  # noqa: E402
from box_fake import BoxFake  # noqa: E402
from fake_base import FakeService  # noqa: E402

BUILD = os.path.abspath(os.environ.get("MIVRA_BUILD", "build/default"))
MEDIA = int(os.environ.get("BENCH_MEDIA", "100000"))


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def wait_log(path, text, count, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if f.read().count(text) >= count:
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def main():
    box = BoxFake()
    box.lines = ["\t".join(["10:00:00:00", " ", "", "", "00:00:10:00", "C",
                            "DAY_%06d_PROGRAMME.mxf" % i] + [""] * 8) for i in range(MEDIA)]
    box.flags = [128] * MEDIA
    reply = len(xmlrpc.client.dumps((box.ErrorFlagList(0, 128),), methodresponse=True))
    reply_mb = reply / (1024 * 1024)
    svc = FakeService([box]).start()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "feeder.log")
            conf = os.path.join(tmp, "feeder.opts")
            with open(conf, "w") as f:
                f.write("--box=%s\n--bus=0\n--absent-list=%s\n--log-file-name=%s\n"
                        % (svc.hostport, os.path.join(tmp, "absent.txt"), log))
            binary = os.path.join(BUILD, "src", "libtools", "MivraBoxLibFeeder")
            proc = subprocess.Popen([binary, conf], cwd=tmp, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The first cycle starts after a 3 s sleep; it ends when the second sleep begins.
            wait_log(log, "watch_run: Sleeping...", 1, 30)
            before = status_kb(proc.pid, "VmRSS")
            t = time.monotonic()
            done = wait_log(log, "watch_run: Sleeping...", 2, 600)
            secs = time.monotonic() - t - 3
            after = status_kb(proc.pid, "VmRSS")
            # Read here: the peak that wait4 reports also counts this process's pages, which
            # the child shared until its exec.
            peak = status_kb(proc.pid, "VmHWM")
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(60)
    finally:
        svc.stop()
    peak_mb = peak / 1024
    kept_mb = max(after - before, 0) / 1024
    print("feeder: %d absent media, reply %.1f MB, peak RSS %.1f MB (%.2f MB per MB), "
          "RSS %.1f MB before the cycle and %.1f MB after, cycle %.1f s, exit %d"
          % (MEDIA, reply_mb, peak_mb, peak_mb / reply_mb, before / 1024, after / 1024, secs,
             code), flush=True)
    summary("feeder peak RSS, absent list of %d" % MEDIA, "%.0f MB" % peak_mb,
            "%.0f MB (reply size)" % reply_mb, peak_mb / reply_mb, "lower (memory)")
    summary("feeder RSS kept after the cycle", "%.1f MB" % kept_mb,
            "%.0f MB (reply size)" % reply_mb, kept_mb / reply_mb, "lower (memory)")
    return 0 if done and code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
