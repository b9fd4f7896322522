#!/usr/bin/env python3
"""A board stand-in on a pty that reads at the line rate (115200 baud, 8N1,
11520 bytes/s), as a board behind a UART does, and writes every command it
received to a file, one a line. It answers the identification and the driver
report, nothing else. The pty link goes into the ports folder under the given
name, where the program lists it.

usage: line-rate-board.py PORTS_DIR NAME RECORD_FILE [BYTES_PER_SECOND]
Ends on SIGTERM or SIGINT."""

import os
import select
import signal
import sys
import time
import tty

ports_dir, name, record_path = sys.argv[1], sys.argv[2], sys.argv[3]
rate = float(sys.argv[4]) if len(sys.argv) > 4 else 11520.0

master, slave = os.openpty()
tty.setraw(slave)
os.makedirs(ports_dir, exist_ok=True)
link = os.path.join(ports_dir, name)
if os.path.lexists(link):
    os.unlink(link)
os.symlink(os.ttyname(slave), link)

stop = False


def on_signal(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)

pending = b""
chunk = 64  # bytes taken per read; the sleep after it keeps the rate
with open(record_path, "w", buffering=1) as record:
    while not stop:
        if not select.select([master], [], [], 0.1)[0]:
            continue
        try:
            data = os.read(master, chunk)
        except OSError:
            time.sleep(0.01)  # nobody holds the slave open
            continue
        time.sleep(len(data) / rate)
        pending += data
        while True:
            # A command ends with CR LF, then the zero byte.
            end = pending.find(b"\r\n")
            if end < 0:
                break
            command = pending[:end].lstrip(b"\0")
            pending = pending[end + 2:]
            record.write(command.decode("latin-1") + "\n")
            if command == b"V":
                os.write(master, b"Pulsaverde v1.20230317\r\n")
            elif command == b"":
                os.write(master, b"Driver: 4AT\r\n")
os.unlink(link)
