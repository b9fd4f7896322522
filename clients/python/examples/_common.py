"""Command-line options the examples share."""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import pulsaverde_client as pv  # noqa: E402


def interface_parser(description: str) -> argparse.ArgumentParser:
    """Where the program's interface is: its port and token file."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--port", type=int, default=pv.DEFAULT_PORT, help="interface port (7464)")
    p.add_argument("--token-file", help="token file (default: the program's runtime folder)")
    return p


def parser(description: str) -> argparse.ArgumentParser:
    """The same, for the examples that drive the program's one board."""
    p = interface_parser(description)
    p.add_argument("--board", help="connect the program to this serial port first, e.g. SIM1")
    return p


async def open_client(args):
    client = await pv.connect(port=args.port, token_path=args.token_file)
    if getattr(args, "board", None):
        await client.connect_port(args.board)
    return client
