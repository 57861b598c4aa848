"""Both daemons under a low limit of open files: a start-up step that finds no descriptor ends the
daemon with exit 1 and a line naming it; on air, control connections past what the limit leaves
are refused while the channel airs on, and the control port answers again once they are gone;
connections kept open between calls hold their places until idle past the keep-alive time-out, and
a stop ends them at once."""
import http.client
import os
import re
import resource
import signal
import socket
import subprocess
import time
import unittest
import xmlrpc.client

from harness import TIME_SCALE, scaled
from helpers import logs
from helpers.box1_util import BOX1, Box1, Channel1
from helpers.box2_air_util import Channel, dur, next_second, tc
from helpers.box2_util import BOX2, Box, line, wait_for

# A stop that waited for idle connections would take the keep-alive time-out (5 s).
STOP_BOUND = scaled(2.0)

# The control server's lines: what the limit leaves, and an episode of refused connections.
CAP = re.compile(r"ctl_run: at most (\d+) control connections at once \(open files: \d+ in use, "
                 r"limit \d+\)$")
REFUSED = ("ctl_run: connections refused (at the most connections that the open files limit "
           "allows); the busses go on")
REFUSED_IN_ALL = re.compile(r"ctl_run: connections refused: (\d+) in all, over now$")


def number(text, pattern):
    """The number in the first line of text that pattern matches."""
    return int(pattern.search(logs.matching(text, pattern)[0]).group(1))


def answer(box):
    try:
        return box.call("MivraBox.GetState", 0)
    except OSError:
        return None


class StartUnderALowLimit(unittest.TestCase):
    def test_a_start_up_step_without_descriptors_ends_with_exit_1(self):
        cases = [
            # (daemon, open files limit, per-bus options, the line that names the failed step)
            (BOX2, 170, [], "leaves no descriptor for a control connection"),
            (BOX1, 170, [], "leaves no descriptor for a control connection"),
        ]
        for binary, limit, bus_extra, want in cases:
            with self.subTest(daemon=os.path.basename(binary), limit=limit, want=want):
                box = type("B", (Box,), {"binary": binary})(
                    self, bus_extra=["--lib=127.0.0.1:9"] + bus_extra, start=False)

                def cap(n=limit):
                    resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))

                env = dict(os.environ, TZ="UTC", TC_MODE="pal")
                p = subprocess.run([binary, box.conf], cwd=box.dir, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   preexec_fn=cap, timeout=60 * TIME_SCALE)
                log = box.log_text()
                self.assertEqual(p.returncode, 1, log[-3000:])
                self.assertIn(want, log)
                self.assertIn("Bye!", log[-500:])
                # The step's own line says why.
                self.assertRegex(log, r"open files limit %d leaves" % limit)


class ConnectionsPastTheLimit(unittest.TestCase):
    def test_the_channel_airs_on_and_the_port_answers_again(self):
        for cls in (Channel, Channel1):
            with self.subTest(daemon=cls.box_class.binary):
                self.one_daemon(cls)

    def one_daemon(self, cls):
        ch = cls(self, media=[("a", 1.0)], start=False)
        ch.box.nofile = 260
        ch.box.start()
        # The port listens before the server counts what the limit leaves.
        cap = number(ch.wait_line(CAP, timeout=10), CAP)
        self.assertLess(cap, 60)
        t0 = next_second(1.5)
        ch.load([line(start=tc(t0), media="a", dur=dur(1))] +
                [line(media="a", dur=dur(1)) for _ in range(40)])
        ch.call("MivraBox.Run", 0, 1)
        self.assertTrue(wait_for(lambda: len(ch.arl()) >= 1, 10), ch.log()[-3000:])
        # Idle connections, more than the limit leaves room for: the first ones are held until
        # the server's read time-out, the others refused at once.
        held = []
        try:
            for _ in range(cap + 60):
                held.append(socket.create_connection(("127.0.0.1", ch.box.port), timeout=5))
            aired = len(ch.arl())
            self.assertTrue(wait_for(lambda: len(ch.arl()) >= aired + 2, 10), ch.log()[-3000:])
            ch.wait_line(REFUSED, timeout=10)
        finally:
            for s in held:
                s.close()
        # Answers again, and says how many it refused.
        state = wait_for(lambda: self.answer(ch), 10)
        self.assertTrue(state, ch.log()[-3000:])
        n = number(ch.wait_line(REFUSED_IN_ALL, timeout=10), REFUSED_IN_ALL)
        self.assertGreaterEqual(n, 60)
        self.assertIsNone(ch.box.proc.poll())

    @staticmethod
    def answer(ch):
        return answer(ch.box)


class KeptConnectionsUnderTheLimit(unittest.TestCase):
    def test_kept_connections_hold_their_places_until_idle_and_a_stop_ends_them(self):
        for cls in (Box, Box1):
            with self.subTest(daemon=os.path.basename(cls.binary)):
                self.one_daemon(cls)

    def one_daemon(self, cls):
        box = cls(self, start=False)
        box.nofile = 260
        box.start()
        cap = number(box.wait_line(CAP, timeout=10), CAP)
        # Every place is taken by a connection kept open after its call: one more is refused.
        kept = [self.kept(box) for _ in range(cap)]
        self.assertIsNone(answer(box))
        box.wait_line(REFUSED)
        # Idle past the keep-alive time-out, the server closes them and answers anew.
        self.assertTrue(wait_for(lambda: answer(box), 15))
        for c in kept:
            self.assertEqual(c.sock.recv(1), b"")
            c.close()
        # A stop ends idle kept connections at once, and the daemon ends well.
        kept = [self.kept(box) for _ in range(5)]
        t = time.monotonic()
        box.signal(signal.SIGTERM)
        self.assertEqual(box.wait(10), 0, box.log_text()[-3000:])
        self.assertLess(time.monotonic() - t, STOP_BOUND)
        for c in kept:
            self.assertEqual(c.sock.recv(1), b"")
            c.close()

    @staticmethod
    def kept(box):
        c = http.client.HTTPConnection("127.0.0.1", box.port, timeout=10 * TIME_SCALE)
        c.request("POST", "/RPC2", xmlrpc.client.dumps((0,), "MivraBox.GetState"))
        r = c.getresponse()
        assert xmlrpc.client.loads(r.read())[0][0]["result"] == 0
        assert r.getheader("Connection") == "Keep-Alive"
        return c


if __name__ == "__main__":
    unittest.main()
