"""A playout engine fake in a process of its own, which a test can stop (SIGSTOP) like a hung
engine and continue."""
import os
import signal
import subprocess
import sys
import tempfile
import xmlrpc.client

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes")


class EngineProcess:
    """A playout engine fake in a process of its own, so that it can be stopped like a hung one."""

    def __init__(self, test):
        # Its answers to calls that gave up while it was stopped find the peer gone: the broken
        # pipes go to a file, shown only when the fake cannot be reached.
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(FAKES, "fake.py"), "--port", "0", "--watch-stdin", "io"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        test.addCleanup(self.close)
        self.port = int(self.proc.stdout.readline())
        self.hostport = "127.0.0.1:%d" % self.port
        self.rpc = xmlrpc.client.ServerProxy("http://%s/RPC2" % self.hostport,
                                             use_builtin_types=True)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def plays(self):
        """Kernel receive times of the play datagrams (right even for those that came while the
        process was stopped)."""
        try:
            return [d["ktime"] for d in self.rpc.Fake.Datagrams()]
        except OSError as e:
            self.err.seek(0)
            raise AssertionError("engine fake unreachable (%s), exit status %r, its errors:\n%s" % (
                e, self.proc.poll(), self.err.read()[-3000:].decode(errors="replace"))) from e

    def aired(self):
        """(time, clip) of every play it took: the clip at its current position when told to
        play."""
        return [(t, clip) for t, what, clip in self.rpc.Fake.History() if what == "play"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.err.close()

    def calls(self, which=""):
        """(method, time) of the calls it answered, in order; the time is when it read them."""
        return [(c["method"], c["time"]) for c in self.rpc.Fake.Log(which)]
