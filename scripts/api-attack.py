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
            is up (at most 20000 connections).
half-open   opens COUNT connections, half of them sending only "GET / HTTP/1.1",
            half nothing, and holds them; as another account (nobody) when run
            as root, as an attacker on the same computer would. Meanwhile a
            script of the program's own account tries to connect, twice a second.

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


def established(port):
    """Connections to the port the kernel holds established (the accept queue too)."""
    count = 0
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
                count += 1
    return count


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
    while time.monotonic() < deadline and connections <= 20000:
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


def hold_half_open(port, count, seconds, ready):
    """In a child: COUNT connections held for SECONDS, then it ends."""
    if os.getuid() == 0:
        os.setgid(65534)
        os.setuid(65534)
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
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
    os.write(ready, b"r")
    time.sleep(seconds + 2)
    os._exit(0)


def half_open(p, count, seconds):
    pid = p.program.pid
    before = descriptors(pid)
    ready, tell = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(ready)
        hold_half_open(p.port, count, seconds, tell)
    os.close(tell)
    os.read(ready, 1)
    most = before
    samples = []
    links = []
    tries = got_in = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        n = descriptors(pid)
        most = max(most, n)
        samples.append(n)
        links.append(established(p.port))
        tries += 1
        got_in += 1 if asyncio.run(try_client(p)) else 0
        time.sleep(0.5)
    os.kill(child, 9)
    os.waitpid(child, 0)
    account = "nobody" if os.getuid() == 0 else "this account"
    print(f"{count} half-open connections ({account}) for {seconds:g} s: program descriptors "
          f"{before} before, at most {most}, {samples[-1]} at the end; a script got in "
          f"{got_in} times of {tries}")
    print("program's descriptors every 0.5 s: " + " ".join(str(n) for n in samples))
    print("connections the kernel holds established to the port (accept queue included): " +
          " ".join(str(n) for n in links))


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
