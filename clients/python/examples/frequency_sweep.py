#!/usr/bin/env python3
"""Sweeps a pump's frequency and prints the mean flow at each step (CSV)."""

import asyncio
import statistics
import sys

from _common import open_client, parser, pv


async def mean_flow(values: pv.Subscription, seconds: float) -> float:
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    samples = []
    while (left := end - loop.time()) > 0:
        try:
            note = await values.next(timeout=left)
        except asyncio.TimeoutError:
            break
        if "flow" in note.values:
            samples.append(note.values["flow"])
    return statistics.fmean(samples) if samples else float("nan")


async def main() -> int:
    p = parser(__doc__)
    p.add_argument("--channel", type=int, default=1, help="pump channel 1..6")
    p.add_argument("--amplitude", type=int, default=100)
    p.add_argument("--start", type=int, default=50, help="first frequency in Hz")
    p.add_argument("--stop", type=int, default=800, help="last frequency in Hz")
    p.add_argument("--step", type=int, default=50)
    p.add_argument("--dwell", type=float, default=2.0, help="seconds at each step")
    args = p.parse_args()
    group = 1 if args.channel <= 4 else args.channel - 3

    client = await open_client(args)
    try:
        await client.stream_on("flow")
        await client.set_amplitude(args.channel, args.amplitude)
        await client.set_frequency(group, args.start)
        await client.set_channel(args.channel, True)
        print("frequency,flow")
        async with client.subscribe(["values"]) as values:
            for f in range(args.start, args.stop + 1, args.step):
                await client.set_frequency(group, f)
                await mean_flow(values, args.dwell / 2)  # let the flow settle
                print(f"{f},{await mean_flow(values, args.dwell / 2):.3f}", flush=True)
    except pv.LimitError as e:
        print(f"stopped: {e.message}", file=sys.stderr)
        return 1
    except pv.PulsaverdeError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    finally:
        if client.is_open:
            try:
                await client.set_channel(args.channel, False)
            except pv.PulsaverdeError as e:
                print(f"could not switch the channel off: {e}", file=sys.stderr)
        await client.close()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
