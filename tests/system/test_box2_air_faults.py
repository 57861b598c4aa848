"""MivraBox2 on air while the playout engine fails: stopped and restarted, answering a cue
after its event fell due; and killed during control edits. The daemon keeps its schedule, plays
an event only from its own cued clip and writes every event that went to air once to the as-run
log."""
import os
import random
import re
import signal
import threading
import time
import unittest

from harness import scaled
from helpers.box2_air_util import PAUSED, Channel, dur, next_second, not_aired, tc
from helpers.box2_util import Box, I8, line, plain, wait_for
from helpers.onair import check_play

from fake_base import FakeService  # noqa: E402  (path set by helpers.box2_air_util)
from io_fake import IOEngine  # noqa: E402



class EngineFaultTest(unittest.TestCase):
    def run_channel(self, ch, n, seconds, t0, lost=()):
        """Loads n clips m0.. of the given length from t0 and waits for the last to retire: the
        events of lost did not air, the others did."""
        ch.load([line(start=tc(t0), media="m%d" % i, dur=dur(seconds)) if i == 0 else
                 line(media="m%d" % i, dur=dur(seconds)) for i in range(n)])
        ch.call("MivraBox.Run", 0, 1)
        end = t0 + n * seconds
        self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, end + 3 - time.time()),
                        ch.log()[-3000:])
        aired = ["m%d" % i for i in range(n) if i not in lost]
        self.assertEqual([x[1][6] for x in ch.arl()], aired, ch.log()[-3000:])
        for i in lost:
            ch.wait_line(not_aired("m%d" % i))

    def test_engine_stopped_and_restarted(self):
        media = [("m%d" % i, 2.0) for i in range(6)]
        ch = Channel(self, media=media)
        t0 = next_second(1.5)
        port = ch.io[0].port

        def outage():
            time.sleep(max(0, t0 + 1.0 - time.time()))
            ch.io[0].kill()
            time.sleep(max(0, t0 + 5.2 - time.time()))
            ch.io[0] = FakeService([IOEngine()], port=port, reuse_address=True).start()
        th = threading.Thread(target=outage)
        th.start()
        # m3's cue finds io-a down: it does not air, and m4 is cued there once it is back.
        self.run_channel(ch, 6, 2.0, t0, lost=[3])
        th.join()
        # The players played each clip that aired (m1's play went to io-a while it was down).
        self.assertEqual([clip for _, _, clip in ch.aired()], ["m0.mxf", "m2.mxf", "m4.mxf",
                                                                "m5.mxf"])
        ch.wait_line(re.compile(r"bus_io_cue\[0\]: mivra_playlist_insert\(m3\.mxf\{m3\}, "
                                r"-?\d+, -?\d+\) failed, r="))
        self.assertGreaterEqual(len(ch.io[0].calls("MivraIO.PlaylistInsert")), 1)
        plays = [t for _, t in ch.all_plays()]
        for i, t in enumerate(plays[-2:]):
            check_play(self, t + 0.04, t0 + (4 + i) * 2.0, "m%d" % (4 + i))

    def test_cue_in_flight_when_its_event_is_due(self):
        # (event length, seconds the player takes to answer m2's insert). m2 is cued on io-b half
        # a second after m1 went to air. The last case deletes m1 on air and inserts an event
        # without start time in front of m2 while m2's cue runs (every insert taking 0.6 s): m2
        # then falls due at once.
        for seconds, answer in ((2.0, 1.6), (1.0, 1.2), (2.0, "deleted")):
            with self.subTest(seconds=seconds, answer=answer):
                n = 4
                ch = Channel(self, media=[("m%d" % i, seconds) for i in range(n)] + [("x", 1.0)])
                if answer == "deleted":
                    for io in ch.io:
                        io.script("MivraIO.PlaylistInsert", delay=0.6, times=0)
                else:
                    ch.io[1].script("MivraIO.PlaylistInsert", args=[0, "m2.mxf"], delay=answer)
                t0 = next_second(scaled(3))
                ch.load([line(start=tc(t0), media="m%d" % i, dur=dur(seconds)) if i == 0 else
                         line(media="m%d" % i, dur=dur(seconds)) for i in range(n)])
                self.assertTrue(ch.wait_present(n))
                ch.call("MivraBox.Run", 0, 1)
                if answer == "deleted":
                    self.assertTrue(ch.io[1].wait_calls(2, t0 + scaled(4) - time.time(),
                                                        "MivraIO.PlaylistInsert"))
                    sys_id = ch.call("MivraBox.GetEvent", 0, 0)["state"]["er"][1]
                    ch.call("MivraBox.DeleteEvents2", 0, [[I8(sys_id)]])
                    ch.call("MivraBox.InsertEvent", 0, line(start="", media="x", dur=dur(1)),
                            I8(0))
                self.assertTrue(wait_for(lambda: ch.state()["count"] == 0,
                                         t0 + n * seconds + scaled(3) - time.time()),
                                ch.log()[-3000:])
                log = ch.log()
                # Whatever airs is played from its own clip, once its cue was answered.
                aired = [clip for _, _, clip in ch.aired()]
                for t, k, clip in ch.aired():
                    slow = 0.6 if answer == "deleted" else answer if clip == "m2.mxf" else 0
                    cued = [c["time"] for c in ch.io[k].calls("MivraIO.PlaylistInsert")
                            if c["args"][1] == clip]
                    self.assertTrue(cued and cued[-1] + slow < t, clip)
                self.assertTrue(set(x[1][6] + ".mxf" for x in ch.arl()) <= set(aired))
                if answer == "deleted":
                    self.assertEqual(aired[:3], ["m0.mxf", "m1.mxf", "m2.mxf"], log[-3000:])
                elif seconds == 1.0:
                    # m2's cue outlasts m1: waiting for it would make m3 late, so m2 does not air
                    # and m3, cued behind it on the same player, airs at its time.
                    self.assertEqual(aired, ["m0.mxf", "m1.mxf", "m3.mxf"], log[-3000:])
                    ch.wait_line(not_aired("m2"))
                    check_play(self, ch.all_plays()[2][1] + 0.04, t0 + 3, "m3")
                else:
                    self.assertEqual(aired, ["m%d.mxf" % i for i in range(n)], log[-3000:])
                    # m3 left last: a line of one that did not air came before the pause.
                    ch.check_absent(not_aired(), after=PAUSED)
                ch.stop_fakes()


class KillDuringEditsTest(unittest.TestCase):
    def test_sigkill_keeps_current_playlist_whole(self):
        box = Box(self, start=False)
        current = os.path.join(box.paths[0], "current.ply")
        rnd = random.Random(8)
        for rounds in range(100):
            box.start()
            stop = threading.Event()

            def edits():
                n = 0
                while not stop.is_set():
                    try:
                        if rnd.random() < 0.7:
                            box.call("MivraBox.InsertEvent", 0,
                                     line(media="m%d" % n, title="t" * rnd.randint(0, 3000)),
                                     I8(rnd.randint(-1, 5)))
                        else:
                            box.call("MivraBox.DeleteEvent", 0, I8(rnd.randint(0, 5)))
                    except Exception:  # noqa: BLE001 - the daemon was killed mid-call
                        return
                    n += 1
            th = threading.Thread(target=edits)
            th.start()
            time.sleep(rnd.uniform(0.0, 0.8))
            box.proc.send_signal(signal.SIGKILL)
            box.proc.wait()
            stop.set()
            th.join()
            box.err.close()
            box.proc = None
            if os.path.exists(current):
                with open(current, "rb") as f:
                    data = f.read()
                self.assertTrue(data == b"" or data.endswith(b"\n"), rounds)
                lines = data.decode().splitlines()
                for x in lines:
                    self.assertEqual(len(x.split("\t")), 15, (rounds, x[:80]))
                # Loads back whole at the next start.
                box.start()
                self.assertEqual(plain(box.call("MivraBox.GetState", 0))["state"]["count"],
                                 len(lines), rounds)
                box.proc.send_signal(signal.SIGKILL)
                box.proc.wait()
                box.err.close()
                box.proc = None
            leftovers = [n for n in os.listdir(box.paths[0]) if n.startswith(".")]
            for n in leftovers:  # temporary files of killed saves
                os.unlink(os.path.join(box.paths[0], n))


if __name__ == "__main__":
    unittest.main()
