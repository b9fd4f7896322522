#!/usr/bin/env python3
"""Streams quantities and writes them to a CSV file: time, monotonic seconds, one column each."""

import asyncio
import csv
import sys

from _common import open_client, parser, pv


async def main() -> int:
    p = parser(__doc__)
    p.add_argument("--kinds", default="flow,pressure", help="comma-separated quantities")
    p.add_argument("--seconds", type=float, default=10.0, help="how long to record")
    p.add_argument("--rate", type=float, default=100.0, help="at most this many rows a second")
    p.add_argument("--out", default="-", help="CSV file ('-': standard output)")
    args = p.parse_args()
    kinds = [k for k in args.kinds.split(",") if k]

    client = await open_client(args)
    out = sys.stdout if args.out == "-" else open(args.out, "w", newline="", encoding="utf-8")
    rows = 0
    try:
        for kind in kinds:
            await client.stream_on(kind)
        writer = csv.writer(out)
        writer.writerow(["time", "monotonic"] + kinds)
        loop = asyncio.get_running_loop()
        end = loop.time() + args.seconds
        async with client.subscribe(["values"], max_rate=args.rate) as values:
            while (left := end - loop.time()) > 0:
                try:
                    note = await values.next(timeout=left)
                except asyncio.TimeoutError:
                    break
                writer.writerow([note.time, f"{note.monotonic:.3f}"] +
                                [note.values.get(k, "") for k in kinds])
                rows += 1
            if values.dropped:
                print(f"{values.dropped} rows lost: the file could not keep up", file=sys.stderr)
    except pv.PulsaverdeError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    finally:
        if out is not sys.stdout:
            out.close()
        await client.close()
    print(f"{rows} rows", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
