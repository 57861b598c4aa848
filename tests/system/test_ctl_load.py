"""LoadPlaylist on both daemons answers the number of events it loaded from the file, while
another client inserts events into the same bus."""
import threading
import time
import unittest

from harness import scaled
from helpers.box2_air_util import dur, tc
from helpers.box2_util import I8, line, plain
from test_asrun import DAEMONS


class LoadCountTest(unittest.TestCase):
    def test_load_answers_the_files_count_beside_inserts(self):
        n = 300
        for d in DAEMONS:
            with self.subTest(daemon=d.name):
                ch = d.channel(self, media=[])
                t0 = time.time() + 3600
                ch.write("big.ply", [line(start=tc(t0), media="m%d" % i, dur=dur(10))
                                     for i in range(n)])
                body = d.body(line(media="x", dur=dur(10)))
                inserted = []

                def insert(delay):
                    time.sleep(delay)
                    r = plain(ch.box.call("MivraBox.InsertEvent", 0, body, I8(-1)))
                    inserted.append(r["result"])

                answers = []
                # Each round empties the bus, then loads the file while another client inserts
                # an event a little later each round, so that inserts land before, during and
                # after the load (the sanitizer builds' slower daemons take longer to start it).
                # Each load needs an empty bus: an insert that comes before it makes it answer
                # -17, and the round is tried again.
                while len([a for a in answers if a != -17]) < 10 and len(answers) < 400:
                    ch.call("MivraBox.ClosePlaylist", 0)
                    th = threading.Thread(target=insert, args=(scaled(len(answers) % 20 * 0.0005),))
                    th.start()
                    answers.append(ch.call("MivraBox.LoadPlaylist", 0, "big")["result"])
                    th.join()
                loads = [a for a in answers if a != -17]
                self.assertEqual(loads, [n] * 10, answers)
                # Every round's insert went in, before, during or after its load.
                self.assertEqual(inserted, [0] * len(answers), answers)


if __name__ == "__main__":
    unittest.main()
