#!/usr/bin/env python3
"""Attacks on the automation interface from this machine, with the figures they
leave: the program's resident memory and open descriptors while it goes on.

    scripts/api-attack.py PROGRAM SIM ping-flood [--seconds 10]
    scripts/api-attack.py PROGRAM SIM half-open [--count 1000] [--seconds 12]

Starts the simulated board and the program without a window (--headless
--api, descriptor limit 1024 as usual), connected to the board, in a
temporary runtime folder, then:

ping-flood  opens a WebSocket, never reads, and sends 125-byte pings as fast as
            it can; when the program closes it, it opens another, until the time
            is up (at most 2000 connections).
half-open   opens COUNT connections, half of them sending only "GET / HTTP/1.1",
            half nothing, and holds them; meanwhile a script tries to connect.

Everything goes to 127.0.0.1 only, and stops by itself.
"""

import argparse
import asyncio
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "clients", "python"))

import pulsaverde_client as pv  # noqa: E402

HANDSHAKE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
             b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             b"Sec-WebSocket-Version: 13\r\n\r\n")
# A masked ping with 125 bytes (mask zero: the payload as it is).
PING = bytes([0x89, 0x80 | 125, 0, 0, 0, 0]) + b"p" * 125


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))


class Program:
    def __init__(self, program, sim):
        self.root = tempfile.TemporaryDirectory()
        os.chmod(self.root.name, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.root.name,
                        XDG_CONFIG_HOME=os.path.join(self.root.name, "config"),
                        XDG_DATA_HOME=os.path.join(self.root.name, "data"))
        self.sim = subprocess.Popen([sim, "--name", "SIM1"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.sim.stdout.readline()
        self.program = subprocess.Popen(
            [program, "--headless", "--api", "--api-port", "0", "--port", "SIM1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True,
            preexec_fn=limit_descriptors)
        line = self.program.stdout.readline()
        if not line.startswith("API PORT "):
            self.stop()
            raise SystemExit(f"the program did not start: {line!r}")
        self.port = int(line.split()[2])
        self.token_path = os.path.join(self.root.name, "pulsaverde", "api-token")
        time.sleep(1.0)  # connected to the board, settled

    def stop(self):
        self.program.terminate()
        self.program.wait(timeout=20)
        self.sim.terminate()
        self.sim.wait(timeout=10)
        self.root.cleanup()


def open_websocket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.connect(("127.0.0.1", port))
    s.sendall(HANDSHAKE)
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("the program closed the handshake")
        reply += chunk
    return s


def ping_flood(p, seconds):
    pid = p.program.pid
    start_rss = rss_mb(pid)
    most = start_rss
    connections = 0
    sent = 0
    s = None
    deadline = time.monotonic() + seconds
    next_sample = 0.0
    samples = []
    while time.monotonic() < deadline and connections <= 2000:
        if s is None:
            s = open_websocket(p.port)
            connections += 1
        try:
            s.settimeout(0.5)
            s.sendall(PING * 64)
            sent += len(PING) * 64
        except socket.timeout:
            pass
        except OSError:  # closed by the program
            s.close()
            s = None
        now = time.monotonic()
        if now >= next_sample:
            rss = rss_mb(pid)
            most = max(most, rss)
            samples.append(rss)
            next_sample = now + 0.5
    if s is not None:
        s.close()
    time.sleep(1.0)
    after = rss_mb(pid)
    print(f"ping flood for {seconds:g} s: {sent / 1e6:.1f} MB of pings on {connections} "
          f"connection(s); program RSS {start_rss:.1f} MB at the start, at most {most:.1f} MB, "
          f"{after:.1f} MB a second after the end")
    print("RSS every 0.5 s (MB): " + " ".join(f"{r:.0f}" for r in samples))


def half_open(p, count, seconds):
    pid = p.program.pid
    before = descriptors(pid)
    sockets = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", p.port))
        except BlockingIOError:
            pass
        sockets.append(s)
    time.sleep(0.2)
    for i, s in enumerate(sockets):
        if i % 2 == 0:
            try:
                s.send(b"GET / HTTP/1.1\r\n")
            except OSError:
                pass
    most = before
    samples = []
    got_in = None
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        n = descriptors(pid)
        most = max(most, n)
        samples.append(n)
        if got_in is None and time.monotonic() - start > 1.0:
            got_in = asyncio.run(try_client(p))
        time.sleep(0.5)
    still = 0
    for s in sockets:
        try:
            still += 1 if s.recv(1, socket.MSG_PEEK) else 0
        except BlockingIOError:
            still += 1  # open, nothing to read
        except OSError:
            pass
        s.close()
    print(f"{count} half-open connections for {seconds:g} s: program descriptors {before} "
          f"before, at most {most}, {samples[-1]} at the end; {still} of ours still open at "
          f"the end; a script {'got in' if got_in else 'could not get in'} meanwhile")
    print("descriptors every 0.5 s: " + " ".join(str(n) for n in samples))


async def try_client(p):
    try:
        c = await asyncio.wait_for(pv.connect(port=p.port, token_path=p.token_path), 5)
        await c.get_state()
        await c.close()
        return True
    except Exception:  # noqa: BLE001 (any failure is the answer)
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("sim")
    parser.add_argument("attack", choices=["ping-flood", "half-open"])
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--count", type=int, default=1000)
    args = parser.parse_args()
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    p = Program(args.program, args.sim)
    try:
        if args.attack == "ping-flood":
            ping_flood(p, min(args.seconds or 10, 60))
        else:
            half_open(p, min(args.count, 2000), min(args.seconds or 12, 60))
    finally:
        p.stop()


if __name__ == "__main__":
    main()
