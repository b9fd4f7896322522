#!/usr/bin/env python3
"""Two boards in one program: waits until the left board's pressure reaches a
level, then switches a pump of the right board on for a while.

    pulsaverde --headless --api --port left=SIM1 --port right=SIM2
    two_boards.py --prime 6 --pressure 50 --channel 1 --seconds 5

Each call names its board (client.board("left")); what is not switched off
at the end is switched off by All off of that board.
"""

import asyncio
import sys

from _common import interface_parser, open_client, pv


async def wait_for_pressure(left: pv.Board, level: float, timeout: float) -> float:
    """The left board's first pressure value at or above level (mbar)."""
    async with left.subscribe(["values"], max_rate=20) as values:
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while (waited := end - loop.time()) > 0:
            note = await values.next(timeout=waited)
            pressure = note.values.get("pressure")
            if pressure is not None and pressure >= level:
                return pressure
    raise asyncio.TimeoutError


async def main() -> int:
    p = interface_parser(__doc__)
    p.add_argument("--left", default="left", help="the board whose pressure is watched")
    p.add_argument("--right", default="right", help="the board whose pump is switched")
    p.add_argument("--add", action="append", default=[], metavar="NAME=PORT",
                   help="add this board to the program first (repeatable)")
    p.add_argument("--prime", type=int, metavar="CH",
                   help="switch this channel of the left board on to build up the pressure")
    p.add_argument("--pressure", type=float, default=50.0, help="level to wait for, in mbar")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for it")
    p.add_argument("--channel", type=int, default=1, help="the right board's pump channel")
    p.add_argument("--amplitude", type=int, default=150)
    p.add_argument("--seconds", type=float, default=5.0, help="how long the pump runs")
    args = p.parse_args()

    client = await open_client(args)
    left, right = client.board(args.left), client.board(args.right)
    try:
        for given in args.add:
            name, _, port = given.partition("=")
            await client.add_board(port, name)
        await left.stream_on("pressure")
        if args.prime:
            await left.set_channel(args.prime, True)
        print(f"waiting for {args.left}'s pressure to reach {args.pressure:g} mbar", flush=True)
        reached = await wait_for_pressure(left, args.pressure, args.timeout)
        print(f"{args.left}: {reached:.1f} mbar; {args.right} CH{args.channel} on", flush=True)
        await right.set_amplitude(args.channel, args.amplitude)
        await right.set_channel(args.channel, True)
        await asyncio.sleep(args.seconds)
        await right.set_channel(args.channel, False)
        print(f"{args.right} CH{args.channel} off", flush=True)
        return 0
    except asyncio.TimeoutError:
        print(f"{args.left}'s pressure stayed below {args.pressure:g} mbar", file=sys.stderr)
        return 1
    except pv.PulsaverdeError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    finally:
        if client.is_open:
            for board in (left, right):
                try:
                    await board.all_off()
                except pv.PulsaverdeError as e:
                    print(f"could not switch {board.name} off: {e}", file=sys.stderr)
        await client.close()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
