"""What an on-air test may expect of each play and of its as-run line.

A busy machine now and then delays a play on its way to the player, or the fake's turn to take
it, by a tenth of a second (the fakes' hold, MIVRA_FAKE_HOLD, does so at will). A daemon writes
the planned start of a play that put its event on air within a frame of it, and otherwise the
start it put it on air at. So a test takes what it expects from the play that aired: the planned
text for a play on time, else the time of that play, from when the daemon may have sent it to
when it reached the player."""
import time
import unittest.mock

import fake_base
from harness import scaled
from helpers.box1_util import Channel1
from helpers.box2_util import wait_for

PAL = 25.0
NTSC = 30000 / 1001
# How late a play may reach its player: a busy machine's delay, the fakes' hold of the call
# before it (MivraBox1 seeks first); far from what the tests look for (an event missed or a second
# off). A frame's faults show in the as-run and in plays that come early.
PLAY_LATE = scaled(0.5)
# How early a play may go to air: each daemon sends it ahead by the player's I/O delay and spins
# the last milliseconds, ending within a fraction of one.
PLAY_EARLY = 0.003
# How much earlier than a fake logged a call the daemon may have sent it: the fakes' hold (0.1 s at
# most) and a busy machine's delay on the way (60 ms seen), scaled. A second stays far outside.
LAG = 0.1 + scaled(0.15)


def played(ch):
    """(clip, instant it went on air) of every play the channel's players took, in time order:
    the clip the player's last cue before the play inserted, and the play's arrival plus the
    daemon's I/O delay. MivraBox2's plays are datagrams stamped by the kernel as they came in,
    MivraBox1's are calls logged by the fake."""
    one = isinstance(ch, Channel1)
    insert = "MivraIO.PlaylistInsertTemplate" if one else "MivraIO.PlaylistInsert"
    out = []
    for k in range(len(ch.io)):
        cues = [(c["time"], c["args"][1]) for c in ch.io[k].calls(insert)]
        plays = ([c["time"] for c in ch.io[k].calls("MivraIO.Play")] if one else
                 [t for _, t in ch.plays(k)])
        for t in plays:
            before = [clip for ct, clip in cues if ct < t]
            out.append((before[-1] if before else None, t + ch.io_delay / 1000.0))
    return sorted(out, key=lambda x: x[1])


def instant(text, near, fps=PAL):
    """The instant nearest to near whose local time of day is text ("hh:mm:ss:ff")."""
    h, m, s, f = map(int, text.split(":"))
    lt = time.localtime(int(near))
    off = h * 3600 + m * 60 + s + f / fps - (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec +
                                             near - int(near))
    return near + (off + 43200) % 86400 - 43200


def start_ok(text, aired, fps=PAL, planned=None, planned_text=None):
    """Whether an as-run start may stand for a play that went on air at aired. Given the plan: a
    play within a frame of its planned instant keeps the planned text. Otherwise the text lies
    between when the daemon may have sent the play (LAG before its arrival, the text's frame
    floored, a frame more for a start inside one) and its arrival, a frame either way."""
    frame = 1.0 / fps
    if planned is not None and aired - planned < frame - 0.002:
        return text == planned_text
    at = instant(text, aired, fps)
    return aired - LAG - 2 * frame < at < aired + frame


def check_start(test, text, aired, fps=PAL, planned=None, planned_text=None, msg=""):
    test.assertTrue(start_ok(text, aired, fps, planned, planned_text),
                    "%s: as-run start %s for a play on air at %s%s (planned %s)" % (
                        msg, text, time.strftime("%H:%M:%S", time.localtime(aired)),
                        ("%.3f" % (aired % 1))[1:], planned_text))


def on_time(aired, planned):
    """Whether a play went to air at its planned instant: never early, late only by what a busy
    machine adds."""
    return planned - PLAY_EARLY < aired < planned + PLAY_LATE


def check_play(test, aired, planned, msg=""):
    test.assertTrue(on_time(aired, planned), "%s: on air %.4f s after its planned instant" % (
        msg, aired - planned))


def without_hold(test_function):
    """For a test that checks a bound of the daemon itself, which a held call would move: the
    fakes it starts take every call at once whatever MIVRA_FAKE_HOLD says."""
    return unittest.mock.patch.object(fake_base, "HOLD", None)(test_function)


def check_air(test, ch, want, text, fps=PAL, msg=""):
    """Each (media, planned instant) of want aired once, in order, on time, from its own clip, and
    has one as-run line whose start is as start_ok allows; text(instant) is a planned start's
    text."""
    test.assertTrue(wait_for(lambda: len(ch.arl()) >= len(want), 5), msg)
    plays = played(ch)
    test.assertEqual([clip for clip, _ in plays], [m + ".mxf" for m, _ in want],
                     "%s: %s" % (msg, ch.log()[-3000:]))
    arl = [x[1] for x in ch.arl()]
    test.assertEqual([x[6] for x in arl], [m for m, _ in want], msg)
    for x, (_, aired), (m, planned) in zip(arl, plays, want):
        check_play(test, aired, planned, "%s %s" % (msg, m))
        check_start(test, x[0], aired, fps, planned, text(planned), "%s %s" % (msg, m))
