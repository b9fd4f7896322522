#!/usr/bin/env python3
"""Runs a protocol and waits until it has ended, printing each step as it
starts; Ctrl+C (or --timeout) aborts it. FILE is a protocol file on this
machine (sent to the program as it is), or the plain name of one in the
program's protocols folder. Exit code 0 when the protocol completed."""

import asyncio
import json
import os
import sys

from _common import open_client, parser, pv

ENDS = {"finished", "aborted", "failed"}


def describe(note: pv.Notification) -> str:
    p = note.params
    event = p.get("event")
    if event == "step":
        return f"[{p.get('elapsedSeconds', 0):9.3f} s] {p.get('step')}: {p.get('summary')}"
    if event == "ended":
        return f"{p.get('state')} ({p.get('outcome')}): {p.get('reason') or 'done'}"
    return f"{p.get('state')}"


async def main() -> int:
    p = parser(__doc__)
    p.add_argument("file", help="protocol file, or a name in the program's protocols folder")
    p.add_argument("--timeout", type=float, default=None, help="abort after this many seconds")
    args = p.parse_args()

    inline = None
    if os.path.isfile(args.file):
        with open(args.file, encoding="utf-8") as f:
            inline = json.load(f)

    client = await open_client(args)
    state = None
    try:
        async with client.subscribe(["protocol", "alarms"]) as notes:
            if inline is not None:
                await client.run_protocol(protocol=inline)
            else:
                await client.run_protocol(file=args.file)
            loop = asyncio.get_running_loop()
            end = None if args.timeout is None else loop.time() + args.timeout
            while state not in ENDS:
                left = None if end is None else end - loop.time()
                if left is not None and left <= 0:
                    raise asyncio.TimeoutError
                note = await notes.next(timeout=left)
                if note.method == "alarm":
                    print(f"{note.time} alarm {note.params.get('name')}: "
                          f"{note.params.get('text')}", flush=True)
                    continue
                state = note.params.get("state")
                print(describe(note), flush=True)
    except (asyncio.TimeoutError, asyncio.CancelledError, KeyboardInterrupt):
        print("aborting the protocol", file=sys.stderr)
        try:
            await client.abort_protocol()
        except pv.PulsaverdeError as e:
            print(f"abort: {e}", file=sys.stderr)
        return 2
    except pv.PulsaverdeError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    finally:
        await client.close()
    return 0 if state == "finished" else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
