#!/usr/bin/env python3
"""The automation interface of the real program without a window, driving the
simulated board, which writes every command it receives to a file: what each
method puts on the wire, what is refused with nothing on it, the token and
origin rules, the values, logging, the Python client's examples, and the end
on SIGTERM.

Usage: test_headless.py <pulsaverde program> <pulsaverde-sim program>
"""

import asyncio
import csv
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "..", "clients", "python")
sys.path.insert(0, CLIENT)

import pulsaverde_client as pv  # noqa: E402
import websockets  # noqa: E402

PROGRAM = None  # set from the command line
SIM = None


class Session:
    """A simulated board and the headless program, each in the same fresh
    runtime, configuration and data folders."""

    def __init__(self, connect_at_start=False, period_ms=10, sim_args=("--drivers", "4AST")):
        self.root = tempfile.TemporaryDirectory()
        os.chmod(self.root.name, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.root.name,
                        XDG_CONFIG_HOME=os.path.join(self.root.name, "config"),
                        XDG_DATA_HOME=os.path.join(self.root.name, "data"))
        self.record = os.path.join(self.root.name, "wire.txt")
        self.sim = subprocess.Popen(
            [SIM, "--name", "SIM1", "--period-ms", str(period_ms), *sim_args,
             "--record", self.record],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        if not self.sim.stdout.readline().startswith("SIM1 "):
            self.sim.kill()
            raise RuntimeError("the simulated board did not start")
        extra = ["--port", "SIM1"] if connect_at_start else []
        self.program = subprocess.Popen(
            [PROGRAM, "--headless", "--api", "--api-port", "0", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, text=True)
        line = self.program.stdout.readline()
        if not line.startswith("API PORT "):
            self.program.kill()
            self.sim.kill()
            raise RuntimeError(f"the program did not start: {line!r} {self.program.stderr.read()}")
        self.port = int(line.split()[2])
        self.token_path = os.path.join(self.root.name, "pulsaverde", "api-token")
        self.log_folder = os.path.join(self.root.name, "data", "pulsaverde", "logs")
        self.seen = 0  # wire lines already looked at

    def wire(self):
        try:
            with open(self.record, encoding="latin-1") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def new_wire(self, until, timeout=3.0):
        """The wire lines after the last call, once the line `until` is among them."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.wire()[self.seen:]
            if until in lines:
                self.seen += lines.index(until) + 1
                return lines[:lines.index(until) + 1]
            if time.monotonic() > deadline:
                raise AssertionError(f"{until!r} not on the wire; got {lines}")
            time.sleep(0.01)

    def terminate(self, sig=signal.SIGTERM):
        self.program.send_signal(sig)
        try:
            return self.program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.program.kill()
            self.program.wait()
            return None

    def stop(self):
        if self.program.poll() is None:
            self.terminate()
        self.program.stdout.close()
        self.program.stderr.close()
        self.sim.terminate()
        self.sim.wait(timeout=10)
        self.sim.stdout.close()
        self.root.cleanup()

    def client(self, **kwargs):
        return pv.connect(port=self.port, token_path=self.token_path, **kwargs)

    def token(self):
        with open(self.token_path) as f:
            return f.read().strip()


class HeadlessTest(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.s = Session()

    def tearDown(self):
        self.s.stop()

    async def connected(self):
        c = await self.s.client()
        await c.connect_port("SIM1")
        self.s.new_wire("V")  # identification
        self.s.new_wire("")  # the driver report
        self.s.new_wire("V2OFF")  # every connect starts with all off
        return c

    async def sentinel(self, c):
        """An allowed command after the ones under test: everything before it has
        reached the wire when it has."""
        await c.set_fluid("water")
        return self.s.new_wire("L0")[:-1]

    async def test_each_command_on_the_wire(self):
        c = await self.connected()
        try:
            # (method, args, the lines it sends, ending with the one to wait for)
            cases = [
                ("set_frequency", (1, 400), ["F0=400"]),
                ("set_amplitude", (1, 120), None),  # kept until the channel goes on
                ("set_channel", (1, True), ["P1V120"]),
                ("set_amplitude", (1, 130), ["P1V130"]),
                ("set_channel", (1, False), ["P1OFF"]),
                ("set_shape", (2, 3), ["CS1=3"]),
                ("set_valve", (2, True), ["V2ON"]),
                ("set_valve", (2, False), ["V2OFF"]),
                ("set_fluid", ("ipa",), ["L1"]),
                ("stream_on", ("flow",), ["DFON"]),
                # the board regulates only with the flow streaming
                ("select_regulation", ("lowDirect",), ["RSLF"]),
                ("set_regulation_target", (300,), ["RT300"]),
                ("start_regulation", (), ["RR"]),
                ("stop_regulation", (), ["RP"]),
                ("stream_off", ("flow",), ["DFOFF"]),
                ("all_off", (), ["P1OFF", "P2OFF", "P3OFF", "P4OFF", "P5OFF", "P6OFF", "RP",
                                 "V1OFF", "V2OFF"]),
            ]
            for method, args, expected in cases:
                with self.subTest(method=method, args=args):
                    await getattr(c, method)(*args)
                    if expected is None:
                        self.assertEqual(await self.sentinel(c), [])
                    else:
                        self.assertEqual(self.s.new_wire(expected[-1]), expected)
            await c.disconnect_port()
            self.assertEqual(self.s.new_wire("POFF")[-1], "POFF")
            self.assertFalse((await c.get_state())["connected"])
        finally:
            await c.close()

    async def test_refused_commands_put_nothing_on_the_wire(self):
        async with self.s.client() as c:
            with self.assertRaises(pv.NoBoardError):
                await c.set_channel(1, True)
            with self.assertRaises(pv.BadArgumentError):
                await c.connect_port("NOPE9")
            await c.connect_port("SIM1")
            self.s.new_wire("")
            self.s.new_wire("V2OFF")  # every connect starts with all off
            cases = [
                # driver ranges of the simulated board's drivers
                ("set_amplitude", (1, 251), pv.LimitError),
                ("set_amplitude", (6, 50), pv.LimitError),
                ("set_frequency", (1, 801), pv.LimitError),
                ("set_frequency", (3, 201), pv.LimitError),
                ("set_channel", (9, True), pv.InvalidParamsError),
                ("set_fluid", ("oil",), pv.InvalidParamsError),
            ]
            for method, args, error in cases:
                with self.subTest(method=method, args=args):
                    with self.assertRaises(error):
                        await getattr(c, method)(*args)
            self.assertEqual(await self.sentinel(c), [])

    async def test_state_values_and_events_of_other_clients(self):
        async with self.s.client() as a, self.s.client() as b:
            await a.connect_port("SIM1")
            await a.set_frequency(1, 300)
            await a.set_amplitude(2, 100)
            await a.set_channel(2, True)
            await a.set_valve(1, True)
            await a.set_fluid("ipa")
            await a.set_shape(1, 2)
            await a.stream_on("flow")
            await a.select_regulation("lowDirect")
            await a.set_regulation_target(250)
            async with b.subscribe(["values", "events"], max_rate=1000) as notes:
                await a.set_amplitude(2, 110)
                event = values = None
                deadline = time.monotonic() + 5
                while (event is None or values is None) and time.monotonic() < deadline:
                    note = await notes.next(timeout=5)
                    if note.method == "event" and note.params.get("name") == "command":
                        if note.params["command"] == "CH2 amplitude 110":
                            event = note.params
                    elif note.method == "values" and "flow" in note.values:
                        values = note
                self.assertEqual(event["source"], "api")
                self.assertTrue(event["allowed"])
                self.assertIsNotNone(values)
                self.assertGreater(values.monotonic, 0)
            state = await b.get_state()
            self.assertTrue(state["connected"])
            self.assertEqual(state["port"], "SIM1")
            self.assertGreater(state["firmwareDate"], 20000000)
            self.assertEqual(state["channels"][1], {"channel": 2, "on": True, "amplitude": 110})
            self.assertEqual(state["frequencies"][0], 300)
            self.assertEqual(state["shapes"][0], 2)
            self.assertEqual(state["valves"], [True, False])
            self.assertEqual(state["fluid"], "ipa")
            self.assertEqual(state["regulation"],
                             {"type": "lowDirect", "target": 250, "running": False})
            self.assertEqual(state["streams"], ["flow"])
            self.assertEqual(state["values"]["flow"]["unit"], "ul/min")
            self.assertLess(state["values"]["flow"]["ageSeconds"], 1.0)
            self.assertNotIn("pressure", state["values"])  # never streamed: not reported
            # The script never keeps an output: the window can switch off what it switched on.
            self.assertEqual(set(state["owners"].values()), {"manual"})

    async def test_logging_writes_the_streamed_values(self):
        async with self.s.client() as c:
            with self.assertRaises(pv.NoBoardError):
                await c.start_logging("run.txt", seconds=1)
            await c.connect_port("SIM1")
            with self.assertRaises(pv.PulsaverdeError) as nothing:
                await c.start_logging("run.txt", seconds=1)
            self.assertIn("streamOn", nothing.exception.message)
            with self.assertRaises(pv.InvalidParamsError):
                await c.start_logging("../run.txt", seconds=1)
            await c.stream_on("pressure")
            async with c.subscribe(["events"]) as events:
                await c.start_logging("run.txt", seconds=2)
                self.assertEqual((await c.get_state())["logging"],
                                 {"active": True, "file": "run.txt"})
                while True:
                    note = await events.next(timeout=5)
                    if note.params.get("name") == "loggingStopped":
                        break
            self.assertEqual(note.params["rows"], 2)
            self.assertFalse((await c.get_state())["logging"]["active"])
            with self.assertRaises(pv.PulsaverdeError):
                await c.stop_logging()
        with open(os.path.join(self.s.log_folder, "run.txt"), "rb") as f:
            lines = f.read().split(b"\r\n")
        self.assertTrue(lines[0].startswith(b"Start time:"))
        header = [line for line in lines if line.startswith(b"Time")][0]
        self.assertIn(b"Pressure [mbar]", header)
        rows = [line.split(b"\t") for line in lines if line[:1].isdigit()]
        self.assertEqual([r[0] for r in rows], [b"1", b"2"])

    async def test_token_origin_and_address_rules(self):
        mode = stat.S_IMODE(os.stat(self.s.token_path).st_mode)
        self.assertEqual(mode, 0o600)
        self.assertGreaterEqual(len(self.s.token()), 32)
        uri = f"ws://127.0.0.1:{self.s.port}/"

        with self.assertRaises(pv.AuthenticationError):
            await pv.connect(port=self.s.port, token="0" * 64)

        # Anything before authenticate: refused and closed.
        async with websockets.connect(uri) as ws:
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "connect",
                                      "params": {"port": "SIM1"}}))
            answer = json.loads(await ws.recv())
            self.assertEqual(answer["error"]["code"], -32000)
            with self.assertRaises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 5)
        self.assertEqual(self.s.wire(), [])  # the board was never opened

        # A page of another web site never gets a connection; one of this machine does.
        for origin, allowed in [("http://evil.example", False), ("https://127.0.0.1.evil.example", False),
                                ("http://localhost:8080", True), ("null", False)]:
            with self.subTest(origin=origin):
                try:
                    async with websockets.connect(uri, origin=origin) as ws:
                        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1,
                                                  "method": "authenticate",
                                                  "params": {"token": self.s.token()}}))
                        answer = json.loads(await asyncio.wait_for(ws.recv(), 5))
                        opened = answer.get("result") is True
                except (websockets.InvalidHandshake, websockets.ConnectionClosed):
                    opened = False
                self.assertEqual(opened, allowed)

        # Listening on the loopback addresses only.
        listening = set()
        for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
            with open(table) as f:
                for row in f.readlines()[1:]:
                    fields = row.split()
                    address, port = fields[1].split(":")
                    if fields[3] == "0A" and int(port, 16) == self.s.port:
                        listening.add(address)
        self.assertEqual(listening, {"0100007F", "00000000000000000000000001000000"})
        with self.assertRaises(OSError):
            non_loopback = socket.gethostbyname(socket.gethostname())
            if non_loopback.startswith("127."):
                raise OSError("no other address to try")
            socket.create_connection((non_loopback, self.s.port), timeout=2).close()

    async def test_python_examples_against_the_program(self):
        out = os.path.join(self.s.root.name, "values.csv")
        common = ["--port", str(self.s.port), "--token-file", self.s.token_path, "--board", "SIM1"]

        def example(name, *args):
            return subprocess.run([sys.executable, os.path.join(CLIENT, "examples", name),
                                   *common, *args], capture_output=True, text=True, timeout=60,
                                  env=self.s.env)

        r = example("frequency_sweep.py", "--channel", "1", "--amplitude", "90", "--start",
                    "200", "--stop", "400", "--step", "100", "--dwell", "0.05")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.s.new_wire("P1OFF")  # the sweep switches its channel off at the end
        wire = self.s.wire()
        self.assertLess(wire.index("F0=200"), wire.index("F0=300"))
        self.assertLess(wire.index("F0=300"), wire.index("F0=400"))
        self.assertIn("P1V90", wire)

        r = example("values_to_csv.py", "--kinds", "flow,pressure", "--seconds", "0.5",
                    "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0][-2:], ["flow", "pressure"])
        self.assertGreater(len(rows), 3)


def protocol(*steps, name="test run"):
    return {"format": "pulsaverde-protocol", "version": 1, "name": name, "steps": list(steps)}


async def protocol_notes(sub, until="ended", timeout=10):
    """The protocol notifications up to the one whose event is `until`."""
    notes = []
    while True:
        note = await sub.next(timeout=timeout)
        if note.method != "protocol":
            continue
        notes.append(note.params)
        if note.params["event"] == until:
            return notes


class ProtocolTest(unittest.IsolatedAsyncioTestCase):
    """Protocols run through the interface on the program's runner, through the
    gate with the source "protocol"."""

    def setUp(self):
        self.s = Session()

    def tearDown(self):
        self.s.stop()

    async def test_a_run_sends_its_steps_and_tells_each_one(self):
        async with self.s.client() as c:
            await c.connect_port("SIM1")
            self.s.new_wire("")
            self.s.new_wire("V2OFF")  # every connect starts with all off
            run = protocol({"step": "set", "channel": "CH1", "amplitude": 100, "on": True},
                           {"step": "wait", "duration": 0.3},
                           {"step": "note", "text": "halfway"},
                           {"step": "set", "channel": "CH1", "on": False})
            async with c.subscribe(["protocol", "events"]) as sub:
                await c.run_protocol(protocol=run)
                notes = await protocol_notes(sub)
            self.assertEqual([n["event"] for n in notes],
                             ["started", "step", "step", "step", "step", "ended"])
            self.assertEqual([n["step"] for n in notes if n["event"] == "step"],
                             ["step 1 (set)", "step 2 (wait)", "step 3 (note)", "step 4 (set)"])
            self.assertEqual(notes[2]["path"], [2])
            self.assertAlmostEqual(notes[4]["plannedSeconds"], 0.3)
            self.assertGreaterEqual(notes[4]["elapsedSeconds"], 0.3)
            self.assertEqual((notes[-1]["state"], notes[-1]["outcome"]), ("finished", "completed"))
            self.assertTrue(all(n["name"] == "test run" for n in notes))
            # CH1-CH4's frequency, not told since the connect, goes with the switch-on.
            self.assertEqual(self.s.new_wire("P1OFF"), ["F0=100", "P1V100", "P1OFF"])
            state = await c.get_state()
            self.assertEqual(state["protocol"], {"state": "idle", "name": ""})
            self.assertEqual(set(state["owners"].values()), {"manual"})  # given back

    async def test_hold_resume_abort_and_one_run_at_a_time(self):
        async with self.s.client() as c, self.s.client() as other:
            await c.connect_port("SIM1")
            self.s.new_wire("")
            self.s.new_wire("V2OFF")  # every connect starts with all off
            for method in ("hold_protocol", "resume_protocol", "abort_protocol"):
                with self.subTest(idle=method):
                    with self.assertRaises(pv.PulsaverdeError) as caught:
                        await getattr(c, method)()
                    self.assertEqual(caught.exception.code, pv.FAILED)
            run = protocol({"step": "set", "channel": "CH2", "amplitude": 90, "on": True},
                           {"step": "wait", "duration": 60},
                           {"step": "set", "channel": "CH2", "on": False})
            async with c.subscribe(["protocol"]) as sub:
                await c.run_protocol(protocol=run)
                await protocol_notes(sub, until="step")
                self.s.new_wire("P2V90")
                with self.assertRaises(pv.PulsaverdeError) as second:
                    await other.run_protocol(protocol=run)
                self.assertIn("abortProtocol", second.exception.message)
                # The protocol owns its outputs: another script cannot take them.
                with self.assertRaises(pv.OwnerError):
                    await other.set_channel(2, False)
                await c.hold_protocol()
                self.assertEqual((await protocol_notes(sub, until="held"))[-1]["state"], "held")
                self.assertEqual((await other.get_state())["protocol"],
                                 {"state": "held", "name": "test run"})
                await c.resume_protocol()
                self.assertEqual((await protocol_notes(sub, until="resumed"))[-1]["state"],
                                 "running")
                await other.abort_protocol()
                end = (await protocol_notes(sub))[-1]
            self.assertEqual((end["state"], end["outcome"]), ("aborted", "aborted"))
            self.assertIn("automation interface", end["reason"])
            self.assertIn("P2OFF", self.s.new_wire("P2OFF"))  # the all-off of an abort

    async def test_refused_protocols_name_the_step_and_send_nothing(self):
        folder = os.path.join(self.s.root.name, "data", "pulsaverde", "protocols")
        os.makedirs(folder)
        with open(os.path.join(folder, "broken.json"), "w") as f:
            f.write('{"format": "pulsaverde-protocol", "version": 1, "steps": [')
        async with self.s.client() as c:
            with self.assertRaises(pv.NoBoardError):
                await c.run_protocol(protocol=protocol({"step": "wait", "duration": 1}))
            await c.connect_port("SIM1")
            self.s.new_wire("")
            self.s.new_wire("V2OFF")  # every connect starts with all off
            on = {"step": "set", "channel": "CH1", "amplitude": 100, "on": True}
            cases = [
                # (protocol or file name, error class, words of the message)
                (protocol(on, {"step": "ask", "text": "Tube in?"}), pv.BadArgumentError,
                 "step 2 (ask)"),
                (protocol(on, {"step": "set", "channel": "CH1", "amplitude": 999}),
                 pv.BadArgumentError, "step 2 (set)"),
                (protocol({"step": "waitUntil", "quantity": "flow", "above": 10,
                           "timeout": 5}), pv.BadArgumentError, "step 1"),
                (protocol({"step": "jump"}), pv.BadArgumentError, "jump"),
                (dict(protocol(on), version=99), pv.BadArgumentError, "99"),
                ("missing.json", pv.BadArgumentError, "missing.json"),
                ("broken.json", pv.BadArgumentError, "refused"),
                ("../broken.json", pv.InvalidParamsError, ""),
            ]
            for what, error, words in cases:
                with self.subTest(what=what):
                    with self.assertRaises(error) as caught:
                        if isinstance(what, str):
                            await c.run_protocol(file=what)
                        else:
                            await c.run_protocol(protocol=what)
                    self.assertIn(words, caught.exception.message)
            self.assertEqual(await self.sentinel_of(c), [])

    async def sentinel_of(self, c):
        await c.set_fluid("water")
        return self.s.new_wire("L0")[:-1]

    async def test_a_file_from_the_protocols_folder_and_the_example(self):
        folder = os.path.join(self.s.root.name, "data", "pulsaverde", "protocols")
        os.makedirs(folder)
        run = protocol({"step": "set", "valve": 1, "open": True},
                       {"step": "wait", "duration": 0.2},
                       {"step": "set", "valve": 1, "open": False}, name="valves")
        with open(os.path.join(folder, "valves.json"), "w") as f:
            json.dump(run, f)
        local = os.path.join(self.s.root.name, "local.json")
        with open(local, "w") as f:
            json.dump(dict(run, name="local"), f)
        common = ["--port", str(self.s.port), "--token-file", self.s.token_path, "--board", "SIM1"]
        for target in ("valves.json", local):
            with self.subTest(target=target):
                r = subprocess.run([sys.executable, os.path.join(CLIENT, "examples",
                                                                 "run_protocol.py"),
                                    *common, target], capture_output=True, text=True,
                                   timeout=60, env=self.s.env)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("step 2 (wait)", r.stdout)
                self.assertIn("finished (completed)", r.stdout)
                # After the connect's own all off (which closes valve 1 too).
                self.assertEqual(self.s.new_wire("V1ON")[-1], "V1ON")
                self.assertEqual(self.s.new_wire("V1OFF"), ["V1OFF"])
        # Refused: the example says why and fails.
        with open(local, "w") as f:
            json.dump(protocol({"step": "ask", "text": "?"}), f)
        r = subprocess.run([sys.executable, os.path.join(CLIENT, "examples", "run_protocol.py"),
                            *common, local], capture_output=True, text=True, timeout=60,
                           env=self.s.env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("step 1 (ask)", r.stderr)


class BoardRefusalTest(unittest.IsolatedAsyncioTestCase):
    async def test_the_boards_refusal_is_an_error_not_done(self):
        # No kv-Salva driver, and no flow sensor on the board.
        s = Session(sim_args=("--drivers", "4AT", "--error-answers"))
        try:
            async with s.client() as c:
                await c.connect_port("SIM1")
                for method, arg in (("stream_on", "flow"), ("select_regulation", "lowDirect")):
                    with self.subTest(method=method):
                        with self.assertRaises(pv.BadArgumentError) as caught:
                            await getattr(c, method)(arg)
                        self.assertIn("board", caught.exception.message)
                state = await c.get_state()
                self.assertEqual(state["streams"], [])
                self.assertEqual(state["regulation"]["type"], "none")
                await c.stream_on("analog1")  # the board has no complaint about this one
                self.assertEqual((await c.get_state())["streams"], ["analog1"])
        finally:
            s.stop()


class WindowTest(unittest.IsolatedAsyncioTestCase):
    async def test_the_window_serves_the_interface_with_api(self):
        s = Session()  # for the board and the folders; its headless program is not used
        s.terminate()
        env = dict(s.env, QT_QPA_PLATFORM="offscreen")
        window = subprocess.Popen([PROGRAM, "--api", "--api-port", "0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, text=True)
        try:
            line = window.stdout.readline()
            while line and not line.startswith("API PORT "):
                line = window.stdout.readline()
            self.assertTrue(line.startswith("API PORT "), "the window started no interface")
            async with pv.connect(port=int(line.split()[2]), token_path=s.token_path) as c:
                await c.connect_port("SIM1")
                await c.set_amplitude(2, 140)
                await c.set_channel(2, True)
                self.assertEqual(s.new_wire("P2V140")[-1], "P2V140")
                self.assertTrue((await c.get_state())["channels"][1]["on"])
                # A protocol runs on the window's runner, through the same gate.
                async with c.subscribe(["protocol"]) as sub:
                    await c.run_protocol(protocol=protocol(
                        {"step": "set", "channel": "CH3", "amplitude": 80, "on": True},
                        {"step": "wait", "duration": 0.2},
                        {"step": "set", "channel": "CH3", "on": False}))
                    end = (await protocol_notes(sub))[-1]
                self.assertEqual(end["outcome"], "completed")
                self.assertEqual(s.new_wire("P3OFF")[-2:], ["P3V80", "P3OFF"])
                # The window has someone to answer a question: such a run starts
                # and waits there, and a script may abort it.
                async with c.subscribe(["protocol"]) as sub:
                    await c.run_protocol(protocol=protocol(
                        {"step": "ask", "text": "Tube in?"}, name="asking"))
                    await protocol_notes(sub, until="step")
                    self.assertEqual((await c.get_state())["protocol"],
                                     {"state": "running", "name": "asking"})
                    await c.abort_protocol()
                    end = (await protocol_notes(sub))[-1]
                self.assertEqual(end["outcome"], "aborted")
        finally:
            window.kill()
            window.wait()
            window.stdout.close()
            s.stop()


class SwitchTest(unittest.TestCase):
    """The interface is off by default and then loads nothing of it; the
    setting turns it on as --api does."""

    def start(self, root, *args, setting=None):
        env = dict(os.environ, XDG_RUNTIME_DIR=root, XDG_CONFIG_HOME=os.path.join(root, "c"),
                   XDG_DATA_HOME=os.path.join(root, "d"))
        if setting is not None:
            os.makedirs(os.path.join(root, "c", "Qeto"), exist_ok=True)
            with open(os.path.join(root, "c", "Qeto", "Pulsaverde.conf"), "w") as f:
                f.write(f"[Automation]\nEnabled={setting}\n")
        return subprocess.Popen([PROGRAM, "--headless", "--api-port", "0", *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)

    def loaded(self, program):
        """The program's mapped files once it runs its loop (its token file is
        written by then, or it has had a second and a half: far beyond its start)."""
        time.sleep(1.5)
        with open(f"/proc/{program.pid}/maps") as f:
            return f.read()

    def test_off_by_default_and_on_with_the_setting(self):
        # (setting, --api given, interface expected)
        cases = [(None, False, False), (0, False, False), (1, False, True), (0, True, True)]
        for setting, api, expected in cases:
            with self.subTest(setting=setting, api=api):
                root = tempfile.TemporaryDirectory()
                program = self.start(root.name, *(["--api"] if api else []), setting=setting)
                try:
                    if expected:
                        line = program.stdout.readline()
                        self.assertTrue(line.startswith("API PORT "), line)
                        self.assertTrue(os.path.exists(
                            os.path.join(root.name, "pulsaverde", "api-token")))
                    maps = self.loaded(program)
                    self.assertIsNone(program.poll())
                    for library in ("libpulsaverde-api", "libQt6Network"):
                        self.assertEqual(library in maps, expected, library)
                finally:
                    program.terminate()
                    self.assertEqual(program.wait(timeout=10), 0)
                    program.stdout.close()
                    program.stderr.close()
                    root.cleanup()


class StartTest(unittest.TestCase):
    """The interface starts only on a port it holds on both loopback addresses,
    and a program that cannot start it leaves the running one's token alone."""

    def run_program(self, env, port):
        return subprocess.run([PROGRAM, "--headless", "--api", "--api-port", str(port)],
                              capture_output=True, text=True, timeout=20, env=env)

    def test_a_port_taken_on_either_loopback_keeps_the_interface_off(self):
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(address=address):
                try:
                    squatter = socket.socket(family, socket.SOCK_STREAM)
                    squatter.bind((address, 0))
                except OSError:
                    self.skipTest(f"no {address} on this machine")
                squatter.listen()
                root = tempfile.TemporaryDirectory()
                try:
                    env = dict(os.environ, XDG_RUNTIME_DIR=root.name,
                               XDG_CONFIG_HOME=os.path.join(root.name, "c"))
                    r = self.run_program(env, squatter.getsockname()[1])
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(address, r.stderr)
                    self.assertIn("--api-port", r.stderr)
                    self.assertNotIn("API PORT", r.stdout)
                    self.assertFalse(os.path.exists(
                        os.path.join(root.name, "pulsaverde", "api-token")))
                finally:
                    squatter.close()
                    root.cleanup()

    def test_a_second_instance_leaves_the_first_ones_token(self):
        s = Session()
        try:
            before = s.token()
            r = self.run_program(s.env, s.port)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual(s.token(), before)

            async def still_reachable():
                async with s.client() as c:
                    return (await c.get_state())["connected"]
            self.assertFalse(asyncio.run(still_reachable()))
        finally:
            s.stop()


class Boards:
    """Several simulated boards, each recording its own wire, and the headless
    program with one --port name=port for each."""

    def __init__(self, boards, extra=()):
        """boards: (name, port, sim options) for each."""
        self.root = tempfile.TemporaryDirectory()
        os.chmod(self.root.name, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.root.name,
                        XDG_CONFIG_HOME=os.path.join(self.root.name, "config"),
                        XDG_DATA_HOME=os.path.join(self.root.name, "data"))
        self.sims = {}
        self.seen = {}
        for name, port, options in boards:
            self.start_sim(port, options)
        given = [f"--port={name}={port}" for name, port, _ in boards]
        self.program = subprocess.Popen(
            [PROGRAM, "--headless", "--api", "--api-port", "0", *given, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, text=True)
        self.port = None
        line = self.program.stdout.readline()
        if line.startswith("API PORT "):
            self.port = int(line.split()[2])
        self.token_path = os.path.join(self.root.name, "pulsaverde", "api-token")

    def start_sim(self, port, options=()):
        record = os.path.join(self.root.name, f"{port}.txt")
        sim = subprocess.Popen([SIM, "--name", port, "--period-ms", "20", "--record", record,
                                *options], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=self.env, text=True)
        if not sim.stdout.readline().startswith(port + " "):
            sim.kill()
            raise RuntimeError(f"the simulated board {port} did not start")
        self.sims[port] = sim
        self.seen.setdefault(port, 0)

    def stop_sim(self, port):
        sim = self.sims.pop(port)
        sim.terminate()
        sim.wait(timeout=10)
        sim.stdout.close()

    def wire(self, port):
        try:
            with open(os.path.join(self.root.name, f"{port}.txt"), encoding="latin-1") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def new_wire(self, port, until, timeout=5.0):
        """The port's wire lines after the last call, once the line `until` is among them."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.wire(port)[self.seen[port]:]
            if until in lines:
                self.seen[port] += lines.index(until) + 1
                return lines[:lines.index(until) + 1]
            if time.monotonic() > deadline:
                raise AssertionError(f"{until!r} not on {port}'s wire; got {lines}")
            time.sleep(0.01)

    def client(self):
        return pv.connect(port=self.port, token_path=self.token_path)

    def terminate(self, sig=signal.SIGTERM):
        self.program.send_signal(sig)
        return self.program.wait(timeout=10)

    def stop(self):
        if self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        self.program.stdout.close()
        self.program.stderr.close()
        for port in list(self.sims):
            self.stop_sim(port)
        self.root.cleanup()


async def boards_connected(c, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        boards = await c.list_boards()
        if len(boards) == count and all(b["link"] == "connected" for b in boards):
            return boards
        if time.monotonic() > deadline:
            raise AssertionError(f"not every board connected: {boards}")
        await asyncio.sleep(0.02)


class TwoBoardsTest(unittest.IsolatedAsyncioTestCase):
    """The program without a window with two named --ports: a board each."""

    def setUp(self):
        self.b = Boards([("left", "SIM1", ()), ("right", "SIM2", ())])
        if self.b.port is None:
            self.b.stop()
            self.fail("the program did not start its interface")

    def tearDown(self):
        self.b.stop()

    async def test_each_command_reaches_its_own_board(self):
        async with self.b.client() as c:
            boards = await boards_connected(c, 2)
            self.assertEqual([(b["name"], b["port"]) for b in boards],
                             [("left", "SIM1"), ("right", "SIM2")])
            for port in ("SIM1", "SIM2"):
                self.b.new_wire(port, "V2OFF")  # the connect's own all off
            with self.assertRaises(pv.InvalidParamsError) as which:
                await c.set_channel(1, True)
            self.assertIn("left, right", which.exception.message)
            left, right = c.board("left"), c.board("right")
            await right.set_frequency(3, 150)
            await right.set_channel(6, True)
            await left.set_valve(2, True)
            self.assertEqual(self.b.new_wire("SIM2", "P6V250"), ["F2=150", "P6V250"])
            self.assertEqual(self.b.new_wire("SIM1", "V2ON"), ["V2ON"])
            # All off without a board: both boards.
            await c.all_off()
            self.assertIn("P6OFF", self.b.new_wire("SIM2", "V2OFF"))
            self.assertIn("P6OFF", self.b.new_wire("SIM1", "V2OFF"))
            await right.set_fluid("ipa")
            self.assertEqual(self.b.new_wire("SIM2", "L1"), ["L1"])
            self.assertEqual(self.b.wire("SIM1")[self.b.seen["SIM1"]:], [])

    async def test_a_board_lost_never_stops_the_other(self):
        async with self.b.client() as c:
            await boards_connected(c, 2)
            async with c.subscribe(["events"]) as events:
                self.b.stop_sim("SIM1")
                while True:
                    note = await events.next(timeout=10)
                    if note.params.get("name") == "portLost":
                        break
            self.assertEqual(note.board, "left")
            self.assertEqual([b["link"] for b in await c.list_boards()], ["lost", "connected"])
            self.b.new_wire("SIM2", "V2OFF")
            await c.board("right").set_valve(1, True)
            self.assertEqual(self.b.new_wire("SIM2", "V1ON"), ["V1ON"])
            self.assertIsNone(self.b.program.poll())
            # Back as the same device: the core connects it again by itself.
            self.b.start_sim("SIM1")
            await boards_connected(c, 2, timeout=10)

    def test_signals_switch_every_board_off(self):
        async def drive():
            async with self.b.client() as c:
                await boards_connected(c, 2)
                for name, channel in (("left", 3), ("right", 5)):
                    await c.board(name).set_amplitude(channel, 100)
                    await c.board(name).set_channel(channel, True)
        asyncio.run(drive())
        self.b.new_wire("SIM1", "P3V100")
        self.b.new_wire("SIM2", "P5V100")
        self.assertEqual(self.b.terminate(), 0)
        for port, channel in (("SIM1", "P3OFF"), ("SIM2", "P5OFF")):
            after = self.b.wire(port)[self.b.seen[port]:]
            self.assertIn(channel, after)
            self.assertEqual(after[-1], "POFF")
        self.assertFalse(os.path.exists(self.b.token_path))

    def test_the_two_board_example(self):
        r = subprocess.run(
            [sys.executable, os.path.join(CLIENT, "examples", "two_boards.py"), "--port",
             str(self.b.port), "--token-file", self.b.token_path, "--prime", "6",
             "--pressure", "20", "--timeout", "20", "--channel", "1", "--seconds", "0.2"],
            capture_output=True, text=True, timeout=60, env=self.b.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("right CH1 on", r.stdout)
        left, right = self.b.wire("SIM1"), self.b.wire("SIM2")
        self.assertIn("DPON", left)
        self.assertLess(left.index("DPON"), left.index("P6V250"))
        self.assertNotIn("P1V150", left)
        self.assertLess(right.index("P1V150"), len(right) - 1)
        self.assertIn("P1OFF", right[right.index("P1V150"):])
        self.assertNotIn("DPON", right)


class BoardStartTest(unittest.TestCase):
    """A port that is not there or a board that does not answer ends the
    program, as with one board, and what was connected is switched off."""

    def test_a_failing_board_ends_the_program(self):
        cases = [
            # (the second board's sim options or None for no sim, its port, words)
            (None, "NOPE9", "There is no port named \"NOPE9\""),
            (("--silent",), "SIM2", "No board answered on SIM2"),
        ]
        for options, port, words in cases:
            with self.subTest(port=port):
                boards = [("left", "SIM1", ())]
                if options is not None:
                    boards.append(("right", port, options))
                b = Boards(boards, extra=[f"--port=right={port}"] if options is None else [])
                try:
                    self.assertEqual(b.program.wait(timeout=20), 1)
                    self.assertIn(words, b.program.stderr.read())
                    if options is not None:
                        # Left was connected by then: switched off before the end.
                        self.assertEqual(b.wire("SIM1")[-1], "POFF")
                finally:
                    b.stop()

    def test_a_bad_port_option_is_a_wrong_command_line(self):
        root = tempfile.TemporaryDirectory()
        env = dict(os.environ, XDG_RUNTIME_DIR=root.name,
                   XDG_CONFIG_HOME=os.path.join(root.name, "c"))
        try:
            for args, words in ((["--port", "left=SIM1", "--port", "LEFT=SIM2"], "twice"),
                                (["--port", "a/b=SIM1"], "a/b"),
                                (["--port", "=SIM1"], "empty")):
                with self.subTest(args=args):
                    r = subprocess.run([PROGRAM, "--headless", *args], capture_output=True,
                                       text=True, timeout=20, env=env)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(words, r.stderr)
        finally:
            root.cleanup()


class EndTest(unittest.TestCase):
    def test_signals_switch_the_board_off_and_end(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                s = Session(connect_at_start=True)
                try:
                    async def drive():
                        async with s.client() as c:
                            deadline = time.monotonic() + 5
                            while not (await c.get_state())["connected"]:
                                self.assertLess(time.monotonic(), deadline)
                                await asyncio.sleep(0.02)
                            await c.set_amplitude(3, 100)
                            await c.set_channel(3, True)
                            await c.set_valve(1, True)
                    asyncio.run(drive())
                    s.new_wire("V1ON")
                    self.assertEqual(s.terminate(sig), 0)
                    after = s.wire()[s.seen:]
                    self.assertIn("P3OFF", after)
                    self.assertIn("V1OFF", after)
                    self.assertEqual(after[-1], "POFF")
                    self.assertFalse(os.path.exists(s.token_path))
                finally:
                    s.stop()

    def test_start_on_a_port_without_a_board_fails(self):
        root = tempfile.TemporaryDirectory()
        env = dict(os.environ, XDG_RUNTIME_DIR=root.name,
                   XDG_CONFIG_HOME=os.path.join(root.name, "c"))
        r = subprocess.run([PROGRAM, "--headless", "--port", "NOPE9"], capture_output=True,
                           text=True, timeout=20, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("NOPE9", r.stderr)
        root.cleanup()


if __name__ == "__main__":
    PROGRAM, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
