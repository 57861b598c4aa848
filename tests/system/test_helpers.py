"""The shared helpers and the playout engine fake checked on their own: the typed reply reader
the MivraBox2 tests rely on, the log assertions, and the engine fake's player state."""
import re
import socket
import threading
import time
import unittest
import unittest.mock
import xml.etree.ElementTree as ET
import xmlrpc.client

from helpers import logs
from helpers.box2_util import I8, _typed, plain, wait_for
from helpers.box2_air_util import FakeService, IOEngine
import fake_base  # noqa: E402  (path set by helpers.box2_air_util)


class TypedReplyTest(unittest.TestCase):
    """The typed reader that the MivraBox2 tests rely on for wire types."""

    def test_types(self):
        body = xmlrpc.client.dumps(({"a": I8(5), "b": 3, "c": ["x"]},), methodresponse=True)
        v = _typed(ET.fromstring(body).find("params/param/value"))
        self.assertEqual(v, ("struct", {"a": ("i8", 5), "b": ("i4", 3),
                                        "c": ("array", [("string", "x")])}))
        self.assertEqual(plain(v), {"a": 5, "b": 3, "c": ["x"]})


class LogsTest(unittest.TestCase):
    """A line on its way is waited for; a missing line, or one that should be absent, fails."""

    def test_wait_line_and_check_absent(self):
        lines = ["a: one [x]\n"]

        def read():
            return "".join(lines)

        def later(*more):  # as a log writer's next batch
            t = threading.Timer(0.2, lines.extend, [more])
            t.start()
            self.addCleanup(t.join)

        later("b: two [y]\n", "b: two [z]\n")
        text = logs.wait_line(self, read, "b: two [", 2)
        self.assertEqual(logs.matching(text, "b: two ["), ["b: two [y]", "b: two [z]"])
        # A string is found within one line, never across a line's end; too few lines fail too.
        for pattern, count, seen in (("[x]\nb: two", 1, 0), ("b: two [", 3, 2)):
            with self.assertRaises(AssertionError) as cm:
                logs.wait_line(self, read, pattern, count, timeout=0.1)
            self.assertIn("%r: %d of %d line(s)" % (pattern, seen, count), str(cm.exception))
            self.assertTrue(str(cm.exception).endswith(read()), "the log's tail")
        logs.check_absent(self, read, [re.compile(r"^c:"), "a: one [y]"], ("b: two [", 2))
        # The absent line comes with the later one: only a check after that one sees it.
        later("c: three\n", "d: four\n")
        with self.assertRaises(AssertionError) as cm:
            logs.check_absent(self, read, "c: three", "d: four")
        self.assertIn("'c: three' logged before 'd: four'", str(cm.exception))


class IOFakeStateTest(unittest.TestCase):
    """The engine fake follows the cue calls and the fast play datagram."""

    def test_player_state(self):
        io = FakeService([IOEngine()]).start()
        self.addCleanup(io.stop)
        p = io.personalities["MivraIO"]
        p.Stop()
        p.PlaylistLoop(0)
        p.PlaylistInsert(0, "a.mxf", 0, 49, "", "", "")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"MivraIO.Play\0", ("127.0.0.1", io.port))
        self.assertEqual(io.wait_datagrams(1, 5), 1)
        self.assertTrue(wait_for(lambda: p.status == 1, 5))
        self.assertEqual([h[1:] for h in p.Fake_History()],
                         [["stop", ""], ["loop 0", ""], ["insert", "a.mxf"], ["play", "a.mxf"]])
        self.assertEqual(p.Fake_State()["playlist"][0]["dur"], 49)


class FakeHoldTest(unittest.TestCase):
    """MIVRA_FAKE_HOLD: the player fake takes the held share of its calls 20-100 ms late, the
    same sequence for the same seed."""

    def held(self, seed):
        # As the first fake of a process.
        with unittest.mock.patch.multiple(fake_base, HOLD=(0.5, seed), _held_services=0):
            io = FakeService([IOEngine()]).start()
        self.addCleanup(io.stop)
        rpc = xmlrpc.client.ServerProxy(io.url)
        out = []
        for _ in range(40):
            t = time.time()
            rpc.MivraIO.GetStatus()
            call = io.calls()[-1]
            out.append((call["held"], call["time"] - t))
        return out

    def test_share_and_span(self):
        a, b = self.held(7), self.held(7)
        held = [h for h, _ in a if h]
        self.assertTrue(5 <= len(held) <= 35, a)
        self.assertTrue(all(0.02 <= h <= 0.1 for h in held), a)
        # A held call is logged that late at least (a busy machine may add to any call).
        self.assertTrue(all(late >= h for h, late in a), a)
        self.assertEqual([h for h, _ in a], [h for h, _ in b])
