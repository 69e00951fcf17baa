#!/usr/bin/python3
"""A stand-in for the experiment agent on the fake GPU host.

Runs as the `halvorin-agent` command (this file, installed under that name) or as `python3 -m halvorin.agent`:

    export --since CURSOR --format jsonl

It works from the folder named by HALVORIN_FAKE_GPU_STATE:
    journal.jsonl   the journal: one event per line, exported byte for byte; none yet when missing
    agent-cursors   each call's CURSOR is appended here as one line
It prints the journal lines after CURSOR, then the cursor line for the end of the journal. CURSOR is "0" (from the
start) or "journal:N" (after the first N lines); any other cursor, or one past the end, fails with status 2.
"""

import os
import re
import sys

USAGE = "usage: halvorin-agent export --since CURSOR --format jsonl"


def journal_lines(state):
    try:
        with open(os.path.join(state, "journal.jsonl"), "rb") as journal:
            data = journal.read()
    except FileNotFoundError:
        return []
    lines = data.split(b"\n")
    return lines[:-1] if lines[-1] == b"" else lines


def position(cursor, length):
    if cursor == "0":
        return 0
    match = re.fullmatch(r"journal:([0-9]+)", cursor)
    if match is None or int(match.group(1)) > length:
        return None
    return int(match.group(1))


def main(arguments):
    if len(arguments) != 5 or arguments[:2] != ["export", "--since"] or arguments[3:] != ["--format", "jsonl"]:
        print(USAGE, file=sys.stderr)
        return 64
    cursor = arguments[2]
    state = os.environ.get("HALVORIN_FAKE_GPU_STATE", "")
    lines = []
    if state:
        with open(os.path.join(state, "agent-cursors"), "a", encoding="utf-8", errors="surrogateescape") as calls:
            calls.write(cursor + "\n")
        lines = journal_lines(state)
    start = position(cursor, len(lines))
    if start is None:
        print("halvorin-agent: no such cursor in the journal: " + cursor, file=sys.stderr)
        return 2
    out = sys.stdout.buffer
    for line in lines[start:]:
        out.write(line + b"\n")
    out.write(b'{"type":"export.cursor","cursor":"journal:%06d"}\n' % len(lines))
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
