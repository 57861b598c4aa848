"""Both daemons on air when the player refuses a cue (an error answer or a fault) or leaves it
unanswered past the call bound, and MivraBox1 when the player refuses a play: that event is not
played over what the player held, it has its "did not air" line and no as-run line, and the next
event airs on time. Every as-run line names a clip that a player was told to play."""
import re
import time
import unittest

from harness import scaled
from helpers import logs
from helpers.box1_util import Channel1
from helpers.box2_air_util import PAUSED, Channel, dur, next_second, not_aired, tc
from helpers.box2_util import line, wait_for
from helpers.onair import check_play, played



class CueFaultTest(unittest.TestCase):
    def test_event_whose_cue_or_play_fails_does_not_air(self):
        # (daemon, the call that fails for m2, how, event length). MivraBox2 cues m2 on io-b, the
        # player of m0; m3, cued once m2's cue failed (an unanswered one at the call bound, 3 s:
        # its events are longer) and m1 left the air, goes to io-a, which took its last cue.
        cases = [
            ("MivraBox1", "MivraIO.PlaylistInsertTemplate", {"reply": {"result": -5}}, 2),
            ("MivraBox1", "MivraIO.PlaylistInsertTemplate", {"fault": [-1, "broken"]}, 2),
            ("MivraBox1", "MivraIO.PlaylistInsertTemplate", {"hang": True}, 2),
            ("MivraBox1", "MivraIO.Play", {"reply": {"result": -5}}, 2),
            ("MivraBox2", "MivraIO.PlaylistInsert", {"reply": {"result": -5}}, 2),
            ("MivraBox2", "MivraIO.PlaylistInsert", {"fault": [-1, "broken"]}, 2),
            ("MivraBox2", "MivraIO.PlaylistInsert", {"hang": True}, 3),
        ]
        n = 4
        for daemon, method, how, length in cases:
            with self.subTest(daemon=daemon, method=method, how=how):
                media = [("m%d" % i, float(length)) for i in range(n)]
                box1 = daemon == "MivraBox1"
                ch = Channel1(self, media=media) if box1 else Channel(self, media=media)
                io = ch.io[0 if box1 else 1]
                if method == "MivraIO.Play":
                    for _ in range(2):
                        io.script(method)
                    io.script(method, **how)
                else:
                    io.script(method, args=[0, "m2.mxf"], **how)
                t0 = next_second(scaled(3))
                ch.load([line(start=tc(t0), media="m0", dur=dur(length))] +
                        [line(media="m%d" % i, dur=dur(length)) for i in range(1, n)])
                self.assertTrue(ch.wait_present(n))
                ch.call("MivraBox.Run", 0, 1)
                self.assertTrue(wait_for(lambda: ch.state()["count"] == 0,
                                         t0 + n * length + scaled(3) - time.time()),
                                ch.log()[-3000:])
                # The bus pauses once the last event left: every line of one that did not air
                # is there.
                log = ch.wait_line(PAUSED)
                # What the players aired: every event's own clip, apart from m2's.
                aired = [clip for _, _, clip in ch.aired()]
                self.assertEqual(aired, ["m0.mxf", "m1.mxf", "m3.mxf"], log[-3000:])
                if box1:
                    self.assertEqual(len(ch.io_calls("MivraIO.Play")),
                                     4 if method == "MivraIO.Play" else 3)
                else:
                    self.assertEqual([k for k, _ in ch.all_plays()], [1, 0, 0])
                check_play(self, played(ch)[-1][1], t0 + 3 * length, "m3")
                lost = logs.matching(log, not_aired())
                self.assertEqual(len(lost), 1, log[-3000:])
                self.assertRegex(lost[0], r": \{m2\} \[\] sys_id=\d+ at %s did not air: "
                                 % re.escape(tc(t0 + 2 * length)))
                self.assertEqual([x[1][6] + ".mxf" for x in ch.arl()], aired)
                ch.stop_fakes()


if __name__ == "__main__":
    unittest.main()
