#!/usr/bin/env python3
"""Figures of the lab network, run by hand (not by CI):

- value to subscriber: from a value's arrival at the node (its "monotonic",
  the steady clock this machine shares) to an MQTT 5 subscriber, p50/p99;
- remote request to the wire: from publishing a request to the simulated
  board receiving the command, p50/p99 on loopback;
- the node's added CPU with N boards streaming every 10 ms: the headless
  program with and without --lab-broker;
- messages per second through the broker for that node;
- backlog catch-up: the broker away for a while, then the time from the
  node's return until the last backlog message.

Usage: lab_network.py <pulsaverde> <pulsaverde-sim> [--boards 16] [--seconds 20]
                      [--outage 60] [--requests 200]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))

from lab_rig import ROOT, USERS, Broker, Client  # noqa: E402


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


class Rig:
    def __init__(self, program, sim, boards, folder):
        self.program = program
        self.boards = boards
        self.root = folder
        self.env = dict(os.environ, XDG_RUNTIME_DIR=folder,
                        XDG_CONFIG_HOME=os.path.join(folder, "config"),
                        XDG_DATA_HOME=os.path.join(folder, "data"))
        self.wire = os.path.join(folder, "wire.txt")
        self.sim = subprocess.Popen(
            [sim, "--boards", str(boards), "--stream-all", "--period-ms", "10", "--record",
             self.wire], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env,
            text=True)
        for _ in range(boards):
            self.sim.stdout.readline()
        self.password = os.path.join(folder, "password")
        with open(self.password, "w") as f:
            f.write(USERS["n1"] + "\n")
        os.chmod(self.password, 0o600)
        self.node = None
        self.errors = []

    def start_node(self, broker=None, extra=()):
        args = [self.program, "--headless"]
        for i in range(1, self.boards + 1):
            args += ["--port", f"b{i}=SIM{i}"]
        if broker:
            args += ["--lab-broker", f"mqtts://localhost:{broker.port}", "--lab-ca", broker.ca,
                     "--lab-node", "n1", "--lab-user", "n1", "--lab-password-file",
                     self.password, "--lab-keepalive", "5", "--lab-operators", "alice", *extra]
        self.errors = []
        self.node = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=self.env, text=True)
        threading.Thread(target=self._read, args=(self.node,), daemon=True).start()

    def _read(self, process):
        for line in process.stderr:
            self.errors.append((time.monotonic(), line.rstrip()))

    def wait_for(self, text, timeout=30, after=0.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for t, line in list(self.errors):
                if t >= after and text in line:
                    return t
            time.sleep(0.02)
        return None

    def stop_node(self):
        if self.node and self.node.poll() is None:
            self.node.terminate()
            self.node.wait(timeout=20)
        self.node = None

    def stop(self):
        self.stop_node()
        self.sim.terminate()
        self.sim.wait(timeout=10)


def measure_cpu(rig, seconds):
    time.sleep(3.0)  # connected and streaming
    start_cpu, start = cpu_seconds(rig.node.pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(rig.node.pid) - start_cpu) / (time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("sim")
    parser.add_argument("--boards", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--outage", type=float, default=60)
    parser.add_argument("--requests", type=int, default=200)
    a = parser.parse_args()

    folder = tempfile.TemporaryDirectory()
    os.chmod(folder.name, 0o700)
    broker = Broker(os.path.join(folder.name))
    broker.start()
    rig = Rig(a.program, a.sim, a.boards, folder.name)
    figures = {}
    try:
        rig.start_node()
        alone = measure_cpu(rig, a.seconds)
        rig.stop_node()

        watcher = Client(broker, "carol", session="bench-watcher")
        watcher.wait_connected()
        latencies = []
        counts = {"messages": 0, "backlog": 0}
        last_backlog = [0.0]

        def on_message(client, userdata, m):
            now = time.monotonic()
            counts["messages"] += 1
            if m.topic.endswith("/values"):
                for v in json.loads(m.payload)["values"]:
                    latencies.append(now - v["monotonic"])
            elif m.topic.endswith("/backlog"):
                counts["backlog"] += 1
                last_backlog[0] = now

        watcher.client.on_message = on_message
        watcher.subscribe(f"{ROOT}/n1/+/values", f"{ROOT}/n1/+/backlog", f"{ROOT}/n1/+/events",
                          f"{ROOT}/n1/+/state")
        rig.start_node(broker)
        if rig.wait_for("joined") is None:
            raise RuntimeError(f"the node did not join: {rig.errors}")
        latencies.clear()
        counts["messages"] = 0
        start_cpu, start = cpu_seconds(rig.node.pid), time.monotonic()
        time.sleep(3.0 + a.seconds)
        joined = (cpu_seconds(rig.node.pid) - start_cpu) / (time.monotonic() - start)
        figures["messages per second through the broker"] = counts["messages"] / (
            time.monotonic() - start)
        figures["value to subscriber p50 ms"] = percentile(latencies, 50) * 1e3
        figures["value to subscriber p99 ms"] = percentile(latencies, 99) * 1e3
        figures["node CPU without the lab network (cores)"] = alone
        figures["node CPU with the lab network (cores)"] = joined
        figures["added CPU (cores)"] = joined - alone

        if a.requests > 0:
            figures.update(measure_requests(broker, rig, a.requests))

        lost_at = time.monotonic()
        broker.stop()
        time.sleep(a.outage)
        broker.start()
        back = rig.wait_for("joined", timeout=60, after=lost_at)
        if back is None:
            raise RuntimeError(f"the node did not come back: {rig.errors[-3:]}")
        while time.monotonic() - max(last_backlog[0], back) < 3.0:
            time.sleep(0.1)
        figures[f"backlog of {a.outage:.0f} s, {a.boards} boards: messages"] = counts["backlog"]
        figures[f"backlog of {a.outage:.0f} s, {a.boards} boards: catch-up s"] = (
            last_backlog[0] - back if last_backlog[0] > back else float("nan"))
        watcher.close()
    finally:
        rig.stop()
        broker.stop()
    for name, value in figures.items():
        print(f"{name}: {value:.3f}" if isinstance(value, float) else f"{name}: {value}")


def measure_requests(broker, rig, count):
    """Request to the wire: setChannel on and off, timed to the line in the
    simulated board's record of what it received."""
    operator = Client(broker, "alice")
    operator.wait_connected()
    reply = f"{ROOT}/n1/reply/alice/#"
    operator.subscribe(reply)
    times = []
    answers = []
    # Below the node's limit of ten a second per operator.
    spacing = 1.0 / 8
    for i in range(count):
        started = time.monotonic()
        on = i % 2 == 0
        with open(rig.wire, encoding="latin-1") as f:
            f.seek(0, os.SEEK_END)
            start = time.monotonic()
            answer = operator.request("n1", "b1", "setChannel", {"channel": 1, "on": on},
                                      request_id=i + 1, timeout=0.0001)
            seen = None
            buffered = ""
            while time.monotonic() - start < 2.0:
                buffered += f.read()
                # "SIM1<tab>P1V<amplitude>" on, "SIM1<tab>P1OFF" off
                if any(line.startswith("SIM1\tP1") for line in buffered.splitlines()):
                    seen = time.monotonic()
                    break
                time.sleep(0.0005)
        if seen is not None:
            times.append(seen - start)
        answers.append(answer)
        time.sleep(max(0.0, spacing - (time.monotonic() - started)))
    operator.close()
    return {"remote request to the wire p50 ms": percentile(times, 50) * 1e3,
            "remote request to the wire p99 ms": percentile(times, 99) * 1e3,
            "remote requests reaching the wire": float(len(times))}


if __name__ == "__main__":
    main()
