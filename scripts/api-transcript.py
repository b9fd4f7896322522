#!/usr/bin/python3
"""Prints a session with the automation interface as docs/api.md shows it:
starts the simulated board and the program without a window in a fresh
runtime folder, sends the requests below and writes every message each way,
exactly as sent and received (only the nonces and proofs are shortened).

Usage: scripts/api-transcript.py build/dev/src/programs/pulsaverde build/dev/sim/pulsaverde-sim
"""

import asyncio
import json
import re
import os
import secrets
import subprocess
import sys
import tempfile

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients",
                                "python"))
import pulsaverde_client as pv  # noqa: E402

PROTOCOL = {
    "name": "short pulse",
    "steps": [
        {"step": "set", "channel": "CH2", "amplitude": 90, "on": True},
        {"step": "wait", "duration": 2},
        {"step": "set", "channel": "CH2", "on": False},
    ],
}


class Transcript:
    def __init__(self, ws, token):
        self.ws = ws
        self.next_id = 0
        self.last = None

    def show(self, arrow, text):
        # The token, nonces and proofs: 64 hex digits each.
        text = re.sub(r"\b([0-9a-f]{4})[0-9a-f]{58}([0-9a-f]{2})\b", "\\1…\\2", text)
        print(f"{arrow} {text}")

    async def call(self, method, params=None, notes=0):
        """Sends one request; prints it, its answer and `notes` notifications
        that come before or after it, in the order they arrive."""
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        self.next_id += 1
        text = json.dumps(request, separators=(",", ":"), ensure_ascii=False)
        self.show("-->", text)
        await self.ws.send(text)
        answered = False
        while not answered or notes > 0:
            message = await asyncio.wait_for(self.ws.recv(), 10)
            self.show("<--", message)
            if json.loads(message).get("id") == request["id"]:
                answered = True
                self.last = json.loads(message).get("result")
            else:
                notes -= 1

    async def notes(self, count, until=None):
        """Prints notifications until `count` have come or one has event `until`."""
        while count > 0:
            message = await asyncio.wait_for(self.ws.recv(), 10)
            self.show("<--", message)
            count -= 1
            if until and json.loads(message).get("params", {}).get("event") == until:
                return


async def session(port, token):
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        t = Transcript(ws, token)
        nonce = secrets.token_hex(32)
        await t.call("challenge", {"nonce": nonce})
        proof = pv.proof(token, "client", port, nonce, t.last["nonce"])
        await t.call("authenticate", {"proof": proof})
        await t.call("listPorts")
        await t.call("connect", {"port": "SIM1"})
        await t.call("listBoards")
        await t.call("setAmplitude", {"channel": 6, "value": 200})
        await t.call("setAmplitude", {"channel": 1, "value": 300})
        await t.call("setChannel", {"channel": 9, "on": True})
        await t.call("setFrequency", {"group": 3, "value": 150})
        await t.call("setChannel", {"channel": 6, "on": True})
        await t.call("streamOn", {"kind": "flow"})
        await asyncio.sleep(1.5)  # the simulated flow follows the pump in a second or so
        await t.call("subscribe", {"topics": ["values"], "maxRate": 20})
        await t.notes(2)
        await t.call("unsubscribe")
        # Values sent before the unsubscribe may still be on their way.
        while True:
            try:
                message = await asyncio.wait_for(ws.recv(), 0.2)
            except asyncio.TimeoutError:
                break
            t.show("<--", message)
        await t.call("subscribe", {"topics": ["protocol"]})
        await t.call("runProtocol", {"protocol": {**PROTOCOL, "steps": [{"step": "ask",
                                                                         "text": "Tube in?"}]}})
        await t.call("runProtocol", {"protocol": PROTOCOL})
        await t.call("holdProtocol", notes=1)
        await t.call("getState")
        await t.call("resumeProtocol", notes=1)
        await t.notes(10, until="ended")
        await t.call("allOff")


def main():
    program, sim = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as root:
        os.chmod(root, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=root, XDG_CONFIG_HOME=os.path.join(root, "c"),
                   XDG_DATA_HOME=os.path.join(root, "d"))
        board = subprocess.Popen([sim, "--name", "SIM1", "--drivers", "4AST"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                 text=True)
        board.stdout.readline()
        headless = subprocess.Popen([program, "--headless", "--api", "--api-port", "0"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                    text=True)
        try:
            port = int(headless.stdout.readline().split()[2])
            with open(os.path.join(root, "pulsaverde", "api-token")) as f:
                token = f.read().strip()
            asyncio.run(session(port, token))
        finally:
            headless.terminate()
            headless.wait(timeout=10)
            board.terminate()
            board.wait(timeout=10)


if __name__ == "__main__":
    main()
