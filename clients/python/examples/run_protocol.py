#!/usr/bin/env python3
"""Runs a protocol file and waits until it has finished; Ctrl+C aborts it."""

import asyncio
import sys

from _common import open_client, parser, pv

ENDS = {"finished", "aborted", "failed"}


async def main() -> int:
    p = parser(__doc__)
    p.add_argument("file", help="protocol file name in the program's protocols folder")
    p.add_argument("--timeout", type=float, default=None, help="abort after this many seconds")
    args = p.parse_args()

    client = await open_client(args)
    state = None
    try:
        async with client.subscribe(["protocol", "alarms"]) as notes:
            await client.run_protocol(file=args.file)
            print(f"{args.file}: running", flush=True)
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
                print(f"{note.time} {state}", flush=True)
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
