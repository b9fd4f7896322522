#!/usr/bin/env python3
"""The lab network end to end: a Mosquitto broker (TLS, passwords, ACL) made
and started here, headless programs as nodes on simulated boards, MQTT 5
clients as the people in the lab. What a node publishes, what the broker
keeps for it, what it refuses, and what it sends after a while without the
broker.

Usage: test_lab_network.py <pulsaverde program> <pulsaverde-sim program>
"""

import collections
import json
import os
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lab_rig import ROOT, Broker, Client, Node  # noqa: E402
from paho.mqtt.packettypes import PacketTypes  # noqa: E402
from paho.mqtt.properties import Properties  # noqa: E402

PROGRAM = None
SIM = None
KEEPALIVE = 5  # seconds; the client library's floor

folder = None
broker = None
node = None  # n1 with the board "rig", joined for the whole run


def setUpModule():
    global folder, broker, node
    folder = tempfile.TemporaryDirectory()
    broker = Broker(folder.name)
    broker.start()
    node = Node(PROGRAM, SIM, broker, "n1", extra=("--lab-operators", "alice"))
    if not node.wait_error("joined", timeout=15):
        raise RuntimeError(f"the node did not join: {node.errors}")


def tearDownModule():
    if node:
        node.stop()
    if broker:
        broker.stop()
    if folder:
        folder.cleanup()


def payload(message):
    return json.loads(message.payload)


class LabNetworkTest(unittest.TestCase):
    def viewer(self, **kwargs):
        c = Client(broker, "carol", **kwargs)
        self.assertTrue(c.wait_connected())
        self.addCleanup(c.close)
        return c

    def test_birth_is_retained_with_the_boards(self):
        c = self.viewer()
        c.subscribe(f"{ROOT}/n1/status")
        m = c.take(timeout=5)
        self.assertIsNotNone(m, "no retained birth")
        self.assertTrue(m.retain)
        birth = payload(m)
        self.assertEqual(birth["status"], "online")
        self.assertEqual(birth["boards"], ["rig"])
        self.assertRegex(birth["version"], r"^\d+\.\d+\.\d+")
        self.assertRegex(birth["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_values_arrive_batched_with_their_times(self):
        c = self.viewer()
        c.subscribe(f"{ROOT}/n1/rig/values")
        first = c.take(timeout=5)
        self.assertIsNotNone(first, "no values")
        start = time.monotonic()
        time.sleep(2.0)
        batches = [first] + c.drain()
        seconds = time.monotonic() - start
        quantities = set()
        last = {}
        for m in batches:
            body = payload(m)
            self.assertEqual(body["board"], "rig")
            for v in body["values"]:
                quantities.add(v["quantity"])
                self.assertIsInstance(v["value"], (int, float))
                self.assertRegex(v["time"], r"Z$")
                # Each quantity in the order the board sent it (lines of one
                # read of the port share their time).
                self.assertGreaterEqual(v["monotonic"], last.get(v["quantity"], 0))
                last[v["quantity"]] = v["monotonic"]
        self.assertEqual(quantities, {"flow", "pressure", "conductivity", "analog1", "analog2",
                                      "analog3", "gasFlow"})
        # A sim streaming every 10 ms, at most ten messages a second.
        self.assertLessEqual(len(batches), 10 * seconds + 2)
        self.assertGreaterEqual(len(batches), 5 * seconds)

    def test_a_vanished_node_is_offline_within_one_and_a_half_keepalives(self):
        # Mosquitto 2.0 looks at its clients' keep-alives only every six
        # seconds: a frozen node's will may come that much later.
        broker_check = 6
        cases = [
            # (how it vanishes, the signal, the broker's own delay): killed,
            # its socket closes at once; frozen, the socket stays open and
            # only the keep-alive tells.
            ("killed", signal.SIGKILL, 0),
            ("frozen", signal.SIGSTOP, broker_check),
        ]
        for how, sig, delay in cases:
            with self.subTest(how=how):
                n2 = Node(PROGRAM, SIM, broker, "n2")
                try:
                    c = self.viewer()
                    c.subscribe(f"{ROOT}/n2/status")
                    online = c.take(lambda m: payload(m) != "offline", timeout=15)
                    self.assertIsNotNone(online, f"n2 did not join: {n2.errors}")
                    n2.program.send_signal(sig)
                    gone = time.monotonic()
                    bound = 1.5 * KEEPALIVE + delay + 1.5
                    offline = c.take(lambda m: payload(m) == "offline", timeout=bound + 2)
                    self.assertIsNotNone(offline, "no offline")
                    self.assertLess(time.monotonic() - gone, bound)
                    # Kept for whoever looks later.
                    later = self.viewer()
                    later.subscribe(f"{ROOT}/n2/status")
                    self.assertEqual(payload(later.take(timeout=5)), "offline")
                finally:
                    n2.program.send_signal(signal.SIGKILL)
                    n2.stop()

    def test_joins_only_when_turned_on(self):
        cases = [
            # (the setting, joined and the MQTT library loaded)
            ({"Enabled": 0}, False),
            ({"Enabled": 1}, True),
        ]
        for settings, joins in cases:
            with self.subTest(settings=settings):
                n = Node(PROGRAM, SIM, broker, "n5", settings=settings)
                try:
                    joined = n.wait_error("joined", timeout=10 if joins else 2)
                    self.assertEqual(joined is not None, joins, n.errors)
                    self.assertIsNone(n.program.poll())
                    maps = n.mapped()
                    for library in ("libpulsaverde-lab", "libmosquitto"):
                        self.assertEqual(library in maps, joins, library)
                finally:
                    n.stop()

    def test_refused_connections_say_why_and_send_nothing(self):
        cases = [
            # (node, how it connects, what it says)
            ("n3", dict(broker_url=f"mqtt://127.0.0.1:{broker.port}"),
             "closed the connection before accepting"),
            ("n4", dict(ca=broker.other_ca), "certificate verify failed"),
            # Joined, but under a name its broker user may not write.
            ("n5", dict(extra=("--lab-node", "n5x")),
             "refuses what the node publishes under pulsaverde/v1/n5x/#"),
        ]
        c = self.viewer()
        c.subscribe(f"{ROOT}/n3/#", f"{ROOT}/n4/#", f"{ROOT}/n5x/#")
        nodes = []
        for name, how, _ in cases:
            nodes.append(Node(PROGRAM, SIM, broker, name, **how))
            self.addCleanup(nodes[-1].stop)
        for (name, how, said), n in zip(cases, nodes):
            with self.subTest(node=name):
                self.assertIsNotNone(n.wait_error(said, timeout=10), n.errors)
                if "extra" not in how:
                    self.assertIsNone(n.wait_error("joined", timeout=0.1))
        time.sleep(1.0)
        self.assertEqual([m.topic for m in c.drain()], [])

    def test_options_that_would_expose_the_password_are_refused(self):
        cases = [
            # (what the node is given, what it says)
            (dict(broker_url="mqtt://192.0.2.1:1883"), "only to this computer"),
            (dict(broker_url="mqtts://n1:secret@localhost:8883"), "--lab-password-file"),
            (dict(password_mode=0o644), "chmod 600"),
        ]
        for how, said in cases:
            with self.subTest(how=how):
                n = Node(PROGRAM, SIM, broker, "n3", **how)
                try:
                    self.assertEqual(n.program.wait(timeout=10), 2)
                    self.assertIsNotNone(n.wait_error(said, timeout=1), n.errors)
                finally:
                    n.stop()

    def operator(self):
        c = Client(broker, "alice")
        self.assertTrue(c.wait_connected())
        self.addCleanup(c.close)
        c.subscribe(f"{ROOT}/n1/reply/alice/#")
        return c

    def wire_after(self, request, settle=0.5):
        """What reached the board's wire during request() and a moment after."""
        before = len(node.wire())
        answer = request()
        time.sleep(settle)
        return answer, node.wire()[before:]

    def test_the_board_state_is_retained(self):
        c = self.viewer()
        c.subscribe(f"{ROOT}/n1/rig/state")
        m = c.take(timeout=5)
        self.assertIsNotNone(m, "no retained state")
        self.assertTrue(m.retain)
        state = payload(m)
        self.assertEqual(state["board"], "rig")
        self.assertTrue(state["connected"])
        self.assertEqual(len(state["channels"]), 6)
        self.assertIsInstance(state["streams"], list)  # the ones the program asked for
        self.assertEqual(state["owners"]["ch1"], "manual")
        self.assertEqual(state["protocol"]["state"], "idle")
        self.assertIn("altis4", state["drivers"])
        self.assertNotIn("values", state)  # those change every 10 ms: on values

    def test_an_operator_drives_the_board_through_its_gate(self):
        alice = self.operator()
        watcher = self.viewer()
        watcher.subscribe(f"{ROOT}/n1/rig/events", f"{ROOT}/n1/rig/state")
        answer, wire = self.wire_after(lambda: alice.request(
            "n1", "rig", "setChannel", {"channel": 1, "on": True}, request_id=11))
        self.assertEqual(answer, {"jsonrpc": "2.0", "id": 11, "result": True})
        self.assertTrue(any(line.startswith("P1V") for line in wire), wire)
        # Who sent it, in the events, and what it did, in the state.
        time.sleep(1.0)
        seen = [(m.topic, payload(m)) for m in watcher.drain() if m.payload]
        self.assertTrue(any(t.endswith("/events") and any(
            e["source"] == "api:remote:alice" and e["verdict"] == "allowed" for e in p["events"])
            for t, p in seen), "the command is not among the events")
        self.assertTrue(any(t.endswith("/state") and p["channels"][0]["on"] for t, p in seen),
                        "the state does not show CH1 on")
        answer, wire = self.wire_after(lambda: alice.request("n1", "rig", "allOff", request_id=12))
        self.assertEqual(answer.get("result"), True)
        self.assertIn("P1OFF", wire)

    def test_refused_requests_reach_nothing(self):
        alice = self.operator()
        carol = self.viewer()
        carol.subscribe(f"{ROOT}/n1/reply/carol/#")
        now = int(time.time() * 1000)
        cases = [
            # (who, method, params, sent, expected code, word in the message or reason)
            (alice, "setChannel", {"channel": 1, "on": True}, now - 20_000, -32021, "expired"),
            (alice, "setChannel", {"channel": 1, "on": True}, now + 20_000, -32021, "future"),
            (carol, "setChannel", {"channel": 1, "on": True}, None, -32020, "viewer"),
            (carol, "allOff", None, None, -32020, "viewer"),
            # The gate: beyond the driver's range, with its reason in the answer.
            (alice, "setAmplitude", {"channel": 1, "value": 300}, None, -32001, "limit"),
            (alice, "setChannel", {"channel": 1, "on": True, "board": "other"}, None, -32602,
             "board"),
            (alice, "removeBoard", None, None, -32601, "notRemote"),
        ]
        for i, (who, method, params, sent, code, word) in enumerate(cases):
            with self.subTest(user=who.user, method=method, word=word):
                answer, wire = self.wire_after(lambda: who.request(
                    "n1", "rig", method, params, sent=sent, request_id=100 + i), settle=0.3)
                self.assertIsNotNone(answer, "no answer")
                self.assertEqual(answer["error"]["code"], code, answer)
                self.assertIn(word, json.dumps(answer["error"]))
                self.assertEqual([line for line in wire if line.startswith(("P", "V", "R"))],
                                 [])

    def test_floods_and_oversized_requests_are_bounded(self):
        alice = self.operator()
        reply = f"{ROOT}/n1/reply/alice/flood"
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = reply
        props.CorrelationData = b"flood"
        sent = int(time.time() * 1000)
        started = time.monotonic()
        for i in range(100):
            body = {"jsonrpc": "2.0", "id": 1000 + i, "method": "getState", "sent": sent}
            alice.client.publish(f"{ROOT}/n1/rig/cmd/alice", json.dumps(body), qos=0,
                                 properties=props)
        # Every request is answered, done or refused; a node under load may
        # take a while to answer them all.
        answers = []
        last = started
        while len(answers) < 100 and time.monotonic() - last < 1.5:
            time.sleep(0.1)
            more = [payload(m) for m in alice.drain() if m.topic == reply]
            if more:
                answers += more
                last = time.monotonic()
        elapsed = last - started  # until the last answer came
        done = [a for a in answers if "result" in a]
        # Refused by the rate, or by the bound on requests waiting for their
        # answers, whichever a node under load meets first.
        limited = [a for a in answers
                   if a.get("error", {}).get("data", {}).get("reason") in ("rate", "pending")]
        # The burst, and what the rate (10 a second) refilled meanwhile.
        self.assertLessEqual(len(done), 25 + 10 * elapsed, elapsed)
        self.assertGreater(len(limited), 100 - 25 - 10 * elapsed - 16,
                           [a.get("error") for a in answers if "error" in a][:5])
        # Too large for the node (64 kB), and too large for what it takes from
        # the broker at all (128 kB): the first is answered, the second dropped.
        for size, answered in ((80_000, True), (200_000, False)):
            body = {"jsonrpc": "2.0", "id": size, "method": "getState", "sent": sent,
                    "params": {"pad": "x" * size}}
            alice.client.publish(f"{ROOT}/n1/rig/cmd/alice", json.dumps(body), qos=1,
                                 properties=props)
            m = alice.take(lambda m: m.topic == reply, timeout=2)
            self.assertEqual(m is not None, answered, size)
            if m:
                self.assertEqual(payload(m)["error"]["data"]["reason"], "size")
        # And All off still passes at once.
        time.sleep(1.0)
        self.assertEqual(alice.request("n1", "rig", "allOff", request_id=5000).get("result"), True)

    def test_nobody_speaks_for_another_user(self):
        alice = self.operator()
        # The ACL lets alice publish only under her own name: sent as carol's,
        # it never reaches the node (and carol gets no answer either).
        carol = self.viewer()
        carol.subscribe(f"{ROOT}/n1/reply/carol/#")
        answer, wire = self.wire_after(lambda: alice.request(
            "n1", "rig", "setChannel", {"channel": 2, "on": True}, as_user="carol",
            request_id=200, timeout=1.5))
        self.assertIsNone(answer)
        self.assertEqual(carol.drain(), [])
        self.assertEqual([line for line in wire if line.startswith("P2")], [])
        # A user the broker does not know does not get in at all.
        mallory = Client(broker, "mallory")
        self.addCleanup(mallory.close)
        self.assertFalse(mallory.wait_connected())

    def test_an_output_a_protocol_owns_stays_its_own(self):
        alice = self.operator()
        protocol = {"name": "hold CH1", "steps": [
            {"step": "set", "channel": "CH1", "amplitude": 100, "on": True},
            {"step": "wait", "duration": 30}]}
        answer = alice.request("n1", "rig", "runProtocol", {"protocol": protocol},
                               request_id=300)
        self.assertEqual(answer.get("result"), True, answer)
        time.sleep(0.3)
        answer, wire = self.wire_after(lambda: alice.request(
            "n1", "rig", "setChannel", {"channel": 1, "on": False}, request_id=301))
        self.assertEqual(answer["error"]["code"], -32002, answer)  # owner
        self.assertNotIn("P1OFF", wire)
        answer, wire = self.wire_after(lambda: alice.request("n1", "rig", "abortProtocol",
                                                             request_id=302))
        self.assertEqual(answer.get("result"), True, answer)
        self.assertIn("P1OFF", wire)

    def test_z_broker_gone_for_a_while_leaves_no_gap(self):
        # Its own session survives the broker's restart, so the test misses
        # nothing of what the node sends while the test reconnects.
        c = self.viewer(session="gap-watcher")
        c.subscribe(f"{ROOT}/n1/rig/values", f"{ROOT}/n1/rig/backlog")
        self.assertIsNotNone(c.take(timeout=5), "no values")
        time.sleep(1.0)
        broker.stop()
        time.sleep(8.0)
        broker.start()
        # The node tries again at most a few seconds later; then the backlog,
        # until none has come for two seconds.
        received = c.drain()
        deadline = time.monotonic() + 30
        last_backlog = None
        while time.monotonic() < deadline:
            if last_backlog and time.monotonic() - last_backlog > 2.0:
                break
            m = c.take(timeout=0.2)
            if m is None:
                continue
            received.append(m)
            if m.topic.endswith("/backlog"):
                last_backlog = time.monotonic()
        self.assertIsNotNone(last_backlog, f"no backlog: {node.errors[-3:]}")
        seen = {}
        live_newest = 0
        for m in received:
            body = payload(m)
            for v in body.get("values", []):
                key = (v["quantity"], round(v["monotonic"] * 1e9))
                seen[key] = seen.get(key, 0) + 1
                if m.topic.endswith("/values"):
                    live_newest = max(live_newest, key[1])
        self.assertGreater(live_newest, 0, "no live values after the restart")
        # Everything the record holds from before the stop to the newest
        # live value came, live or as backlog.
        time.sleep(0.6)  # the record commits every 250 ms
        oldest = min(k[1] for k in seen)
        recorded = collections.Counter(
            (q, t) for q, t in node.recorded_samples() if oldest <= t <= live_newest)
        missing = [key for key, count in recorded.items() if seen.get(key, 0) < count]
        total = sum(recorded.values())
        self.assertGreater(total, 7 * 100 * 8, "the record holds less than the outage")
        self.assertEqual(missing[:5], [], f"{len(missing)} of {total} values missing")


if __name__ == "__main__":
    PROGRAM, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
