#!/usr/bin/env python3
"""The Python client and its examples against the interface over a fake board.

Usage: test_python_client.py <api_testserver program>
"""

import asyncio
import csv
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "..", "clients", "python")
sys.path.insert(0, CLIENT)

import pulsaverde_client as pv  # noqa: E402
import websockets  # noqa: E402

SERVER = None  # set from the command line


class Server:
    """The test server in its own runtime folder, stopped by closing its input."""

    def __init__(self, *extra):
        self.runtime = tempfile.TemporaryDirectory()
        os.chmod(self.runtime.name, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime.name)
        self.process = subprocess.Popen([SERVER, *extra], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=self.env, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.process.kill()
            raise RuntimeError(f"test server did not start: {line!r}")
        self.port = int(line.split()[1])
        self.token_path = os.path.join(self.runtime.name, "pulsaverde", "api-token")

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.runtime.cleanup()
        return self.process.returncode

    def client(self, **kwargs):
        return pv.connect(port=self.port, token_path=self.token_path, **kwargs)

    def example(self, name, *args, timeout=60):
        return subprocess.run(
            [sys.executable, os.path.join(CLIENT, "examples", name), "--port", str(self.port),
             "--token-file", self.token_path, *args],
            capture_output=True, text=True, timeout=timeout, env=self.env)


class ClientTest(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.server = Server()

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)

    async def test_token_file_and_default_path(self):
        mode = stat.S_IMODE(os.stat(self.server.token_path).st_mode)
        self.assertEqual(mode, 0o600)
        old = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = self.server.runtime.name
        try:
            self.assertEqual(pv.default_token_path(), self.server.token_path)
            async with pv.connect(port=self.server.port) as client:
                self.assertEqual(await client.list_ports(), ["SIM1", "SIM2"])
        finally:
            if old is None:
                del os.environ["XDG_RUNTIME_DIR"]
            else:
                os.environ["XDG_RUNTIME_DIR"] = old

    async def test_wrong_token_is_refused_and_closed(self):
        with self.assertRaises(pv.AuthenticationError) as caught:
            await pv.connect(port=self.server.port, token="0" * 64)
        self.assertEqual(caught.exception.code, pv.NOT_AUTHENTICATED)

    async def test_methods_and_their_errors(self):
        async with self.server.client() as c:
            with self.assertRaises(pv.NoBoardError):
                await c.set_amplitude(1, 100)
            with self.assertRaises(pv.BadArgumentError):
                await c.connect_port("COM99")
            await c.connect_port("SIM1")
            await c.set_amplitude(1, 120)
            await c.set_frequency(1, 400)
            await c.set_channel(1, True)
            await c.set_shape(1, 2)
            await c.set_valve(2, True)
            await c.set_fluid("ipa")
            await c.select_regulation("lowDirect")
            await c.set_regulation_target(300)
            await c.start_regulation()
            state = await c.get_state()
            self.assertEqual(state["port"], "SIM1")
            self.assertEqual(state["channels"][0], {"channel": 1, "on": True, "amplitude": 120})
            self.assertEqual(state["frequencies"][0], 400)
            self.assertEqual(state["shapes"][0], 2)
            self.assertEqual(state["valves"], [False, True])
            self.assertEqual(state["fluid"], "ipa")
            self.assertEqual(state["regulation"],
                             {"type": "lowDirect", "target": 300, "running": True})
            await c.stop_regulation()
            await c.all_off()
            self.assertFalse((await c.get_state())["channels"][0]["on"])

            with self.assertRaises(pv.LimitError) as limit:
                await c.set_amplitude(1, 251)
            self.assertEqual(limit.exception.code, pv.LIMIT)
            self.assertEqual(limit.exception.data, {"reason": "limit"})
            with self.assertRaises(pv.InvalidParamsError) as params:
                await c.set_channel(9, True)
            self.assertEqual(params.exception.field, "channel")
            with self.assertRaises(pv.PulsaverdeError) as unknown:
                await c.call("fly")
            self.assertEqual(unknown.exception.code, pv.METHOD_NOT_FOUND)

            echo = await c.calibrate(2, frequency=300, points=5, min_amplitude=40,
                                     max_amplitude=200, settle_window_ms=500,
                                     settle_timeout_ms=9000, settle_tolerance=0.05,
                                     settle_floor=1.5, save=False)
            self.assertEqual(echo, {"channel": 2, "frequency": 300, "points": 5,
                                    "minAmplitude": 40, "maxAmplitude": 200,
                                    "settleWindowMs": 500, "settleTimeoutMs": 9000,
                                    "settleTolerance": 0.05, "settleFloor": 1.5,
                                    "saved": False})
            defaults = await c.calibrate(6)
            self.assertEqual((defaults["channel"], defaults["points"], defaults["saved"]),
                             (6, 8, True))
            with self.assertRaises(pv.InvalidParamsError) as bad:
                await c.calibrate(1, points=2)
            self.assertEqual(bad.exception.field, "points")

            await c.start_logging("run.csv", seconds=5)
            self.assertEqual((await c.get_state())["logging"], {"active": True, "file": "run.csv"})
            await c.stop_logging()
            await c.disconnect_port()
            self.assertFalse((await c.get_state())["connected"])

    async def test_subscribe_iterates_values_with_time_stamps(self):
        async with self.server.client() as c:
            await c.connect_port("SIM1")
            await c.set_amplitude(1, 100)
            await c.set_frequency(1, 200)
            await c.set_channel(1, True)
            await c.stream_on("flow")
            notes = []
            async with c.subscribe(["values"], max_rate=50) as values:
                async for note in values:
                    notes.append(note)
                    if len(notes) == 5:
                        break
            self.assertEqual([n.method for n in notes], ["values"] * 5)
            self.assertEqual(notes[-1].values["flow"], 200.0)
            self.assertRegex(notes[0].time, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertLess(notes[0].monotonic, notes[-1].monotonic)
            # Leaving the block unsubscribed: nothing more comes.
            self.assertEqual(c._subscriptions, [])
            state = await c.get_state()
            self.assertEqual(state["values"]["flow"]["unit"], "ul/min")

    async def test_run_protocol_and_wait(self):
        async with self.server.client() as c:
            await c.connect_port("SIM1")
            async with c.subscribe(["protocol"]) as notes:
                await c.run_protocol(file="prime.pvp")
                states = []
                while not states or states[-1] != "finished":
                    states.append((await notes.next(timeout=10)).params["state"])
            self.assertEqual(states, ["running", "finished"])
            with self.assertRaises(pv.PulsaverdeError) as failed:
                await c.run_protocol(file="missing.pvp")
            self.assertEqual(failed.exception.code, pv.FAILED)

    async def test_an_unproven_server_is_told_nothing(self):
        """A program that holds a port in the interface's place, answering the
        challenge with a made-up proof or relaying the real program's: the
        client gives up before it sends anything that would let it in."""
        token = open(self.server.token_path).read().strip()
        for mode in ("liar", "relay"):
            with self.subTest(mode=mode):
                heard = []

                async def squatter(ws, *_):
                    async for text in ws:
                        heard.append(text)
                        request = json.loads(text)
                        if mode == "liar":
                            result = {"nonce": "1" * 64, "proof": "2" * 64}
                        else:
                            async with websockets.connect(
                                    f"ws://127.0.0.1:{self.server.port}/") as real:
                                await real.send(text)
                                result = json.loads(await real.recv())["result"]
                        await ws.send(json.dumps({"jsonrpc": "2.0", "id": request["id"],
                                                  "result": result}))

                async with websockets.serve(squatter, "127.0.0.1", 0) as listening:
                    port = listening.sockets[0].getsockname()[1]
                    with self.assertRaises(pv.AuthenticationError) as caught:
                        await pv.connect(port=port, token=token)
                self.assertIn("could not prove", caught.exception.message)
                self.assertEqual([json.loads(t)["method"] for t in heard], ["challenge"])
                self.assertFalse(any(token in t for t in heard))

    async def test_the_plain_token_still_authenticates(self):
        # Scripts written before the challenge keep working.
        token = open(self.server.token_path).read().strip()
        async with websockets.connect(f"ws://127.0.0.1:{self.server.port}/") as ws:
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "authenticate",
                                      "params": {"token": token}}))
            self.assertEqual(json.loads(await ws.recv())["result"], True)

    async def test_closed_connection_fails_calls(self):
        c = await self.server.client()
        await c.close()
        with self.assertRaises(pv.PulsaverdeError):
            await c.get_state()


class BoardsTest(unittest.IsolatedAsyncioTestCase):
    """Several boards in one program: client.board(name) names its board in
    every call; without a name the client's calls are refused, but all_off."""

    def setUp(self):
        self.server = Server("--boards", "left,right", "--connected")

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)

    async def test_list_boards_and_a_board_by_name(self):
        async with self.server.client() as c:
            boards = await c.list_boards()
            self.assertEqual([(b["name"], b["port"], b["link"]) for b in boards],
                             [("left", "SIM1", "connected"), ("right", "SIM2", "connected")])
            self.assertEqual(boards[0]["protocol"], None)
            with self.assertRaises(pv.InvalidParamsError) as which:
                await c.set_channel(1, True)
            self.assertEqual(which.exception.field, "board")
            self.assertIn("2 boards", which.exception.message)
            self.assertIn("left, right", which.exception.message)
            with self.assertRaises(pv.InvalidParamsError) as unknown:
                await c.board("middle").get_state()
            self.assertIn("left, right", unknown.exception.message)

            left, right = c.board("left"), c.board("RIGHT")
            await left.set_amplitude(1, 120)
            await left.set_channel(1, True)
            await right.set_valve(2, True)
            left_state, right_state = await left.get_state(), await right.get_state()
            self.assertEqual((left_state["board"], right_state["board"]), ("left", "right"))
            self.assertEqual(left_state["channels"][0],
                             {"channel": 1, "on": True, "amplitude": 120})
            self.assertFalse(right_state["channels"][0]["on"])
            self.assertEqual((left_state["valves"], right_state["valves"]),
                             ([False, False], [False, True]))
            # By identity, as listBoards tells it.
            self.assertEqual((await c.board(boards[1]["identity"]).get_state())["board"], "right")
            # The same methods as the client, the program's own ones included.
            self.assertEqual(await right.list_ports(), await c.list_ports())
            self.assertEqual(len(await right.list_boards()), 2)

            # All off without a board: every board; a board's own: that one only.
            await right.set_channel(6, True)
            await left.all_off()
            self.assertFalse((await left.get_state())["channels"][0]["on"])
            self.assertTrue((await right.get_state())["channels"][5]["on"])
            await left.set_channel(1, True)
            await c.all_off()
            self.assertFalse((await left.get_state())["channels"][0]["on"])
            self.assertFalse((await right.get_state())["channels"][5]["on"])

    async def test_notifications_expose_the_board(self):
        async with self.server.client() as c:
            left, right = c.board("left"), c.board("right")
            for board, channel in ((left, 1), (right, 5)):
                await board.set_amplitude(channel, 100)
                await board.set_frequency(1 if channel == 1 else 2, 200)
                await board.set_channel(channel, True)
            await left.stream_on("flow")
            await right.stream_on("pressure")
            async with c.subscribe(["values"]) as every, right.subscribe(["values"]) as own:
                seen = set()
                while seen != {"left", "right"}:
                    seen.add((await every.next(timeout=5)).board)
                notes = [await own.next(timeout=5) for _ in range(5)]
            self.assertEqual({n.board for n in notes}, {"right"})
            self.assertEqual({k for n in notes for k in n.values}, {"pressure"})
            # A board renamed follows: its calls and its notifications.
            async with right.subscribe(["protocol", "events"]) as own:
                await right.rename_board("pump rig")
                self.assertEqual(right.name, "pump rig")
                await right.run_protocol(file="prime.pvp")
                while True:
                    note = await own.next(timeout=5)
                    if note.method == "protocol":
                        break
            self.assertEqual(note.board, "pump rig")
            self.assertEqual(note.params["state"], "running")

    async def test_boards_added_and_removed(self):
        async with self.server.client() as c:
            with self.assertRaises(pv.BadArgumentError):
                await c.add_board("COM99", "back")
            back = await c.add_board("SIM3", "back")
            self.assertEqual(back.name, "back")
            self.assertEqual([b["name"] for b in await c.list_boards()], ["left", "right", "back"])
            await back.set_valve(1, True)
            self.assertTrue((await back.get_state())["valves"][0])
            await c.board("left").remove_board()
            await back.remove_board()
            # One board left: today's calls without a board work again.
            self.assertEqual((await c.get_state())["board"], "right")


class ExamplesTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)

    def test_values_to_csv(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "values.csv")
            r = self.server.example("values_to_csv.py", "--board", "SIM1", "--seconds", "0.5",
                                    "--kinds", "flow,pressure", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out, newline="") as f:
                rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["time", "monotonic", "flow", "pressure"])
        self.assertGreater(len(rows), 5)
        self.assertEqual(len(rows[1]), 4)
        float(rows[1][1])
        float(rows[1][2])

    def test_frequency_sweep(self):
        r = self.server.example("frequency_sweep.py", "--board", "SIM1", "--channel", "1",
                                "--amplitude", "100", "--start", "100", "--stop", "300",
                                "--step", "100", "--dwell", "0.4")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split()
        self.assertEqual(lines[0], "frequency,flow")
        self.assertEqual([line.split(",")[0] for line in lines[1:]], ["100", "200", "300"])
        flows = [float(line.split(",")[1]) for line in lines[1:]]
        self.assertEqual(flows, [100.0, 200.0, 300.0])

    def test_frequency_sweep_stops_at_the_limit(self):
        r = self.server.example("frequency_sweep.py", "--board", "SIM1", "--start", "700",
                                "--stop", "900", "--step", "100", "--dwell", "0.2")
        self.assertEqual(r.returncode, 1)
        self.assertIn("stopped", r.stderr)

    def test_run_protocol(self):
        r = self.server.example("run_protocol.py", "--board", "SIM1", "prime.pvp")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("finished", r.stdout)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
