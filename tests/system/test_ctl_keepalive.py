"""Control connections kept open between calls: several calls answered on one connection by both
daemons, and when a connection stays open or ends (the client's HTTP version and Connection field,
the calls one connection carries, pipelined, continued and refused requests)."""
import http.client
import socket
import unittest
import xmlrpc.client

from helpers.box1_util import Box1
from helpers.box2_util import Box

GET_STATE = xmlrpc.client.dumps((0,), "MivraBox.GetState").encode()


def request(head="POST /RPC2 HTTP/1.1", *fields):
    lines = [head, "Host: x", *fields, "Content-Length: %d" % len(GET_STATE), "", ""]
    return "\r\n".join(lines).encode() + GET_STATE


def next_reply(f):
    """(status, Connection field, body) of the next reply on the stream, None once it closed."""
    line = f.readline()
    if not line:
        return None
    fields = {}
    for h in iter(lambda: f.readline().rstrip(b"\r\n").decode(), ""):
        k, v = h.split(":", 1)
        fields[k.lower()] = v.strip()
    body = f.read(int(fields.get("content-length", 0)))
    return int(line.split()[1]), fields.get("connection"), body


class KeepAliveTest(unittest.TestCase):
    def test_three_calls_on_one_connection(self):
        for name, box in (("MivraBox2", Box(self)), ("MivraBox1", Box1(self))):
            with self.subTest(daemon=name):
                c = http.client.HTTPConnection("127.0.0.1", box.port, timeout=10)
                self.addCleanup(c.close)
                socks = set()
                for bus in (0, 5, 0):
                    c.request("POST", "/RPC2", xmlrpc.client.dumps((bus,), "MivraBox.GetState"))
                    r = c.getresponse()
                    reply = xmlrpc.client.loads(r.read())[0][0]
                    self.assertEqual((reply["result"], "state" in reply),
                                     (0, True) if bus == 0 else (-22, False))
                    self.assertEqual((r.getheader("Connection"), r.getheader("Keep-Alive")),
                                     ("Keep-Alive", "timeout=5, max=30"))
                    socks.add((c.sock, c.sock.getsockname()))
                # http.client opens a new socket whenever the server closed the last one.
                self.assertEqual(len(socks), 1)

    def test_when_a_connection_stays_open(self):
        box = Box(self)
        ok, keep = request(), (200, "Keep-Alive")
        cases = [  # (case, bytes sent at once, (status, Connection) of the replies, then closed)
            ("pipelined", ok + ok, [keep, keep], False),
            ("HTTP/1.0", request("POST /RPC2 HTTP/1.0"), [(200, "close")], True),
            ("HTTP/1.0 keep-alive", request("POST /RPC2 HTTP/1.0", "Connection: keep-alive"),
             [keep], False),
            ("Connection: close", request("POST /RPC2 HTTP/1.1", "Connection: close"),
             [(200, "close")], True),
            ("the last call a connection carries", ok * 30, [keep] * 29 + [(200, "close")], True),
            # The body is sent once the server asked for it.
            ("Expect: 100-continue", request("POST /RPC2 HTTP/1.1", "Expect: 100-continue"),
             [(100, None), keep], False),
            ("GET", b"GET /RPC2 HTTP/1.1\r\n\r\n", [(405, "close")], True),
            ("another path", request("POST /x HTTP/1.1"), [(404, "close")], True),
            ("no length", b"POST /RPC2 HTTP/1.1\r\n\r\n", [(411, "close")], True),
        ]
        for case, data, want, closed in cases:
            with self.subTest(case=case):
                s = socket.create_connection(("127.0.0.1", box.port), timeout=10)
                self.addCleanup(s.close)
                split = data.index(b"\r\n\r\n") + 4 if want[0][0] == 100 else len(data)
                s.sendall(data[:split])
                f = s.makefile("rb")
                got = []
                for _ in want:
                    status, conn, body = next_reply(f)
                    got.append((status, conn))
                    if status == 100:
                        s.sendall(data[split:])
                    if status == 200:
                        self.assertEqual(xmlrpc.client.loads(body)[0][0]["result"], 0)
                self.assertEqual(got, want)
                if closed:
                    self.assertIsNone(next_reply(f))
                else:  # still answers on it
                    s.sendall(ok)
                    self.assertEqual(next_reply(f)[0], 200)


if __name__ == "__main__":
    unittest.main()
