"""Both daemons on air across a change of the local offset, on the real clock: the zone is a POSIX
rule whose change falls seconds after the test starts. Fixed-time events air at the instant the
wall clock shows their time of day, follow events follow the end before them in elapsed time, and
the as-run holds one line per airing."""
import os
import subprocess
import time
import unittest

from harness import scaled
from helpers.box1_util import Channel1
from helpers.box2_air_util import DROPPED, PAUSED, Channel, dur, tc
from helpers.box2_util import line, wait_for
from helpers.onair import check_play, played



def posix_offset(name, east):
    """A zone name with its offset in POSIX form (west of UTC is positive)."""
    a = abs(east)
    return "%s%s%02d:%02d:%02d" % (name, "-" if east > 0 else "+", a // 3600, a // 60 % 60, a % 60)


def rule_zone(change, spring):
    """TZ text of a zone XST with summer time XDT one hour ahead, whose change at the instant change
    (whole seconds) is the spring one (XST 02:00:20 becomes XDT 03:00:20) or the autumn one (XDT
    02:00:20 becomes XST 01:00:20). Rule days are zero-based days of the year."""
    # The offset of the side left makes the change at 02:00:20; within 12 hours of UTC.
    std = (7220 - change % 86400 - (0 if spring else 3600) + 43200) % 86400 - 43200
    day = time.gmtime(change + std + (0 if spring else 3600)).tm_yday - 1
    other = (day + (180 if spring else -180)) % 365
    start, end = ((day, "02:00:20"), (other, "02:00:00")) if spring else \
        ((other, "02:00:00"), (day, "02:00:20"))
    return "%s%s,%d/%s,%d/%s" % (posix_offset("XST", std), posix_offset("XDT", std + 3600),
                                 start[0], start[1], end[0], end[1])


class DaylightSavingAirTest(unittest.TestCase):
    def on_air_across(self, spring, events, want):
        """Both daemons play events across the change: (media, seconds, and for the first and the
        fixed-time ones the offset of their time of day from the change). Each plays once at its
        instant in want (offsets from the change) and is in the as-run once."""
        old = os.environ.get("TZ")
        self.addCleanup(lambda: (os.environ.__setitem__("TZ", old) if old is not None
                                 else os.environ.pop("TZ", None), time.tzset()))
        change = int(time.time() + 4 + scaled(4)) + 1
        zone = rule_zone(change, spring)
        os.environ["TZ"] = zone
        time.tzset()
        # The C library reads the rule as meant: the local times on both sides of the change.
        sides = ["02:00:19 XST", "03:00:20 XDT"] if spring else ["02:00:19 XDT", "01:00:20 XST"]
        for t, want_side in zip((change - 1, change), sides):
            got = subprocess.run(["date", "-d", "@%d" % t, "+%H:%M:%S %Z"], capture_output=True,
                                 text=True, check=True).stdout.strip()
            self.assertEqual(got, want_side, zone)
        # Media as long as their events: MivraBox1 gives an event without an in point its
        # media's length.
        media = [(m, float(n)) for m, n, *_ in events]
        channels = {"MivraBox2": Channel(self, media=media),
                    "MivraBox1": Channel1(self, media=media)}
        lines = [line(media=m, dur=dur(n)) if not at else
                 line(media=m, dur=dur(n), start=tc(change + at[0]), mode=" " if i == 0 else "F")
                 for i, (m, n, *at) in enumerate(events)]
        for ch in channels.values():
            ch.load(lines)
            ch.call("MivraBox.Run", 0, 1)
        self.assertLess(time.time(), change + want[0] - 1, "loaded too late for the first event")
        names = [x.split("\t")[6] for x in lines]
        for daemon, ch in channels.items():
            # Every event aired and was retired after its end.
            self.assertTrue(wait_for(lambda: ch.state()["count"] == 0,
                                     change + want[-1] + 8 - time.time()),
                            "%s: %s" % (daemon, ch.log()[-3000:]))
            plays = played(ch)
            self.assertEqual([clip for clip, _ in plays], [m + ".mxf" for m in names], daemon)
            for (_, t), at in zip(plays, want):
                check_play(self, t, change + at, daemon)
            self.assertTrue(wait_for(lambda: len(ch.arl()) >= len(names), 3), daemon)
            self.assertEqual([x[1][6] for x in ch.arl()], names, daemon)
            # Once the last event left the bus pauses: any drop came before.
            ch.check_absent(DROPPED, after=PAUSED, msg=daemon)

    def test_spring_change(self):
        # A fixed-time event after events that end before the change airs at its time of day,
        # 2 s after the last of them, not an hour later.
        self.on_air_across(True, [("a", 2, -4), ("b", 1), ("f", 2, 1), ("g", 1)], [-4, -2, 1, 3])

    def test_autumn_change(self):
        # The first event, loaded shortly before the wall clock goes back an hour, airs at the
        # first occurrence of its time of day; follow events run across the change in elapsed
        # time; a fixed-time event in the repeated hour takes the occurrence after them.
        self.on_air_across(False, [("a", 2, -4), ("b", 3), ("c", 1), ("f", 2, 4), ("d", 1)],
                           [-4, -2, 1, 4, 6])


if __name__ == "__main__":
    unittest.main()
