"""Asserting what a program logged.

Every program writes its log from a thread of its own, in batches: a line whose cause a test saw
through another channel (a control reply, a fake's call, a file, a state) may still be on its way,
milliseconds later on an idle machine, much later on a busy one or under the sanitizers. So a test
never asserts a line on a log read once: it waits for the line (wait_line), and it takes a line's
absence (check_absent) only once a later line of the same program is there, one that the absent
line would have come before.

A pattern is either the whole fixed part of one line (a string, found within the line) or a
compiled regular expression searched in each line; either way it matches the line meant and no
other line of that program."""
import re
import time

from harness import TIME_SCALE

# How long a line whose cause the test has seen may take to reach the log: far beyond a busy
# machine's batch, yet it costs nothing unless the line never comes.
LINE_WAIT = 5.0
TAIL = 3000


def matching(text, pattern):
    """The lines of text that pattern matches."""
    if isinstance(pattern, re.Pattern):
        return [x for x in text.splitlines() if pattern.search(x)]
    return [x for x in text.splitlines() if pattern in x]


def _what(pattern):
    return "/%s/" % pattern.pattern if isinstance(pattern, re.Pattern) else repr(pattern)


def wait_line(test, read, pattern, count=1, timeout=LINE_WAIT, msg=""):
    """Waits until read() holds at least count lines that pattern matches (timeout scaled by the
    time scale) and returns the log's text then; fails with what was missing and the log's tail."""
    deadline = time.monotonic() + timeout * TIME_SCALE
    while True:
        text = read()
        seen = len(matching(text, pattern))
        if seen >= count:
            return text
        if time.monotonic() > deadline:
            test.fail("%s%s: %d of %d line(s) logged within %.1f s; the log's tail:\n%s" % (
                msg + ": " if msg else "", _what(pattern), seen, count, timeout * TIME_SCALE,
                text[-TAIL:]))
        time.sleep(0.02)


def wait_lines(test, read, patterns, timeout=LINE_WAIT, msg=""):
    """wait_line for each pattern in turn; the log's text once all are there."""
    text = ""
    for p in patterns:
        text = wait_line(test, read, p, 1, timeout, msg)
    return text


def check_absent(test, read, absent, after, timeout=LINE_WAIT, msg=""):
    """Asserts that no line matches any pattern of absent, once the log holds after (a pattern, or
    a (pattern, count) pair): a later line of the same program that each absent one would have
    come before. Returns the log's text."""
    pattern, count = after if isinstance(after, tuple) else (after, 1)
    text = wait_line(test, read, pattern, count, timeout, msg)
    for p in [absent] if isinstance(absent, (str, re.Pattern)) else absent:
        found = matching(text, p)
        test.assertFalse(found, "%s%s logged before %s:\n%s" % (
            msg + ": " if msg else "", _what(p), _what(pattern), "\n".join(found[:5])))
    return text
