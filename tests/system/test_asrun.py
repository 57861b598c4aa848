"""The as-run log of both daemons on air: one line per airing, however the event leaves the air
(played over, deleted, replaced, truncated, closed), each with the time its play put it on air;
every line names a clip that a player was told to play, at the time it was."""
import time
import unittest
import xmlrpc.client
import zlib

from harness import scaled
from helpers.box1_util import Channel1
from helpers.box2_air_util import PAUSED, Channel, dur, next_second, not_aired, tc
from helpers.box2_util import I8, line, wait_for
from helpers.onair import check_start, instant, played, start_ok


class Daemon:
    """How a test drives each daemon: its channel, its event bodies, and what its players were
    told to play."""

    def __init__(self, name):
        self.name = name
        self.one = name == "MivraBox1"  # one player, cued with templates
        self.insert = "MivraIO.PlaylistInsertTemplate" if self.one else "MivraIO.PlaylistInsert"

    def channel(self, test, media):
        return (Channel1 if self.one else Channel)(test, media=media)

    def body(self, text):
        return xmlrpc.client.Binary(zlib.compress(text.encode() + b"\0", 9)) if self.one else text

    def delay_cue(self, ch, clip, seconds):
        """The next cue of clip is answered that much later (MivraBox2: on the player that is not
        on air after the first play)."""
        ch.io[0].script(self.insert, args=[0, clip], delay=seconds)


DAEMONS = [Daemon("MivraBox1"), Daemon("MivraBox2")]


class AsRunTest(unittest.TestCase):
    def check_lines(self, ch, names):
        """The as-run names these media, and each line is one play of its clip, at the start the
        play put it on air at; no play has two lines."""
        arl = [x[1] for x in ch.arl()]
        self.assertEqual([x[6] for x in arl], names, ch.log()[-3000:])
        # A play in flight as its event left (a close) reaches the fake's log a moment later.
        plays = wait_for(lambda: len(played(ch)) >= len(arl) and played(ch), 5) or played(ch)
        used = set()
        for x in arl:
            hits = [k for k, (clip, t) in enumerate(plays)
                    if clip == x[6] + ".mxf" and start_ok(x[0], t)]
            self.assertEqual(len(hits), 1, (x[:7], plays))
            self.assertNotIn(hits[0], used, (x[:7], plays))
            used.add(hits[0])

    def on_air(self, ch, t0):
        """Waits until the first event is on air (its play answered)."""
        time.sleep(max(0, t0 + 0.5 - time.time()))
        self.assertTrue(wait_for(lambda: ch.events()[0][1] & 0x40, 2), ch.log()[-3000:])

    def test_on_air_event_leaves_by_control_call(self):
        # (daemon, how the event on air leaves, as-run media at the end). It keeps its one line,
        # written as it leaves, and the play of the event after it writes none for it again.
        def delete_events2(d, ch, sid):
            return ch.call("MivraBox.DeleteEvents2", 0, [[I8(sid)]])

        def delete_event(d, ch, sid):
            return ch.call("MivraBox.DeleteEvent", 0, I8(0))

        def truncate(d, ch, sid):
            nxt = ch.call("MivraBox.GetEvent", 0, 1)["state"]["er"][1]
            return ch.call("MivraBox.TruncatePlaylist", 0, I8(nxt), 0)

        def close(d, ch, sid):
            return ch.call("MivraBox.ClosePlaylist", 0)

        def update(d, ch, sid):
            # The event on air is replaced only while the bus is paused.
            self.assertEqual(ch.call("MivraBox.Run", 0, 0)["result"], 0)
            new = d.body(line(start=tc(self.t0 + 2), media="b", dur=dur(1)))
            return ch.call("MivraBox.UpdateEvent", 0, new, I8(0))

        cases = [(d, how, names) for d in DAEMONS for how, names in [
            (delete_events2, ["a", "b", "c"]), (delete_event, ["a", "b", "c"]), (close, ["a"]),
            (update, ["a", "b", "b", "c"])]] + [(DAEMONS[0], truncate, ["a", "b", "c"])]
        for d, how, names in cases:
            with self.subTest(daemon=d.name, how=how.__name__):
                ch = d.channel(self, media=[("a", 2.0), ("b", 1.0), ("c", 1.0)])
                self.t0 = t0 = next_second(scaled(2))
                ch.load([line(start=tc(t0), media="a", dur=dur(2)), line(media="b", dur=dur(1)),
                         line(media="c", dur=dur(1))])
                ch.call("MivraBox.Run", 0, 1)
                self.on_air(ch, t0)
                sid = ch.call("MivraBox.GetEvent", 0, 0)["state"]["er"][1]
                self.assertEqual(how(d, ch, sid)["result"], 0)
                # Written as it left, before the reply.
                self.assertEqual([x[1][6] for x in ch.arl()], ["a"], ch.log()[-3000:])
                if how is update:
                    ch.call("MivraBox.Run", 0, 1)
                end = t0 + len(names) + scaled(2)
                self.assertTrue(wait_for(lambda: ch.state()["count"] == 0, end - time.time()),
                                ch.log()[-3000:])
                self.check_lines(ch, names)
                # Once the last event left the bus pauses: any line of one that did not air came
                # before.
                ch.check_absent(not_aired(), after=PAUSED)

    def test_late_play_carries_its_real_start(self):
        # (daemon, seconds before its time the next event is inserted, delay of its cue's
        # answer). Its play follows its cue, late (MivraBox2 cues after a lead of 0.5 s), and its
        # line says when it went to air; the first event, played on time, keeps its planned start.
        for d, lead, delay in [(DAEMONS[0], 0.3, 0.5), (DAEMONS[1], 0.5, 0.4)]:
            with self.subTest(daemon=d.name):
                ch = d.channel(self, media=[("a", 3.0), ("b", 2.0), ("c", 2.0)])
                t0 = next_second(scaled(2))
                # b is far down the playlist: its media is known, it is not cued before the
                # inserted one.
                ch.load([line(start=tc(t0), media="a", dur=dur(3)), line(media="c", dur=dur(2)),
                         line(media="b", dur=dur(2))])
                d.delay_cue(ch, "b.mxf", delay)
                ch.call("MivraBox.Run", 0, 1)
                time.sleep(max(0, t0 + 3 - lead - time.time()))
                r = ch.call("MivraBox.InsertEvent", 0, d.body(line(media="b", dur=dur(2))), I8(1))
                self.assertEqual(r["result"], 0)
                self.assertTrue(wait_for(lambda: len(ch.arl()) >= 2, t0 + 5 + scaled(2) - time.time()),
                                ch.log()[-3000:])
                ch.call("MivraBox.ClosePlaylist", 0)
                self.check_lines(ch, ["a", "b", "c"])
                arl = [x[1] for x in ch.arl()]
                plays = played(ch)
                clip, aired = plays[1]
                self.assertEqual(clip, "b.mxf")
                self.assertGreater(aired, t0 + 3 + 0.1, "the play was not late")
                self.assertGreater(instant(arl[1][0], t0 + 3) - (t0 + 3), 0.1, arl[1][:7])
                # On time: the line it had before the real start was kept.
                check_start(self, arl[0][0], plays[0][1], planned=t0, planned_text=tc(t0))


if __name__ == "__main__":
    unittest.main()
