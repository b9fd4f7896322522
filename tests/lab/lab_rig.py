"""What the lab network's tests start and stop themselves: a Mosquitto broker
on a free loopback port with TLS (certificates made by openssl), a password
file made by mosquitto_passwd and an ACL, all made in a temporary folder;
simulated boards; headless nodes; MQTT 5 clients (paho).
"""

import json
import os
import queue
import signal
import socket
import ssl
import sqlite3
import subprocess
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

ROOT = "pulsaverde/v1"

# Each node's user is its node name; each person sends requests only under
# their own name and reads only the answers sent to them. (Mosquitto's
# "topic" lines before any "user" line are for anonymous clients only: every
# rule here is a pattern, for every user.)
ACL = """\
pattern write pulsaverde/v1/%u/#
pattern read pulsaverde/v1/%u/+/cmd/+
pattern write pulsaverde/v1/+/+/cmd/%u
pattern read pulsaverde/v1/+/reply/%u/#
pattern read pulsaverde/v1/+/status
pattern read pulsaverde/v1/+/+/state
pattern read pulsaverde/v1/+/+/values
pattern read pulsaverde/v1/+/+/events
pattern read pulsaverde/v1/+/+/backlog
"""

USERS = {"n1": "node-one-pw", "n2": "node-two-pw", "n3": "node-three-pw",
         "n4": "node-four-pw", "n5": "node-five-pw", "alice": "alice-pw", "carol": "carol-pw"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*args, **kwargs):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   **kwargs)


def make_ca(folder, name):
    key, pem = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=" + name)
    return key, pem


def make_certificate(folder, name, ca_key, ca_pem, alt_names):
    key = os.path.join(folder, name + ".key")
    csr = os.path.join(folder, name + ".csr")
    pem = os.path.join(folder, name + ".pem")
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + alt_names + "\n")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
        "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
    return key, pem


class Broker:
    """Mosquitto, TLS only, users and ACL as above."""

    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.ca_key, self.ca = make_ca(folder, "lab-ca")
        _, self.other_ca = make_ca(folder, "other-ca")
        self.key, self.cert = make_certificate(folder, "broker", self.ca_key, self.ca,
                                               "DNS:localhost,IP:127.0.0.1")
        self.passwords = os.path.join(folder, "passwd")
        for i, (user, password) in enumerate(USERS.items()):
            run("mosquitto_passwd", *(["-c"] if i == 0 else []), "-b", self.passwords, user,
                password)
        self.acl = os.path.join(folder, "acl")
        with open(self.acl, "w") as f:
            f.write(ACL)
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Started as root it would drop to the user mosquitto, who cannot
            # read this folder.
            if os.geteuid() == 0:
                f.write("user root\n")
            # Persistent, so a test's own subscriber misses nothing while the
            # broker is stopped and started again.
            f.write(f"""persistence true
persistence_location {folder}/
allow_anonymous false
password_file {self.passwords}
acl_file {self.acl}
listener {self.port} 127.0.0.1
cafile {self.ca}
certfile {self.cert}
keyfile {self.key}
tls_version tlsv1.2
log_dest file {os.path.join(folder, "broker.log")}
log_type error
log_type warning
log_type notice
""")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the broker did not start")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process = None


class Client:
    """An MQTT 5 client that keeps every message it receives."""

    def __init__(self, broker, user, password=None, ca=None, session=None):
        self.messages = queue.Queue()
        self.connected = threading.Event()
        self.refused = None
        self.acks = {}
        # session: a client id whose subscriptions the broker keeps while
        # the client is away (across a restart of the broker, too).
        self.client = mqtt.Client(client_id=session or f"test-{user}-{time.monotonic_ns()}",
                                  protocol=mqtt.MQTTv5)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.tls_set_context(ssl.create_default_context(cafile=ca or broker.ca))
        self.client.username_pw_set(user, USERS.get(user, "wrong") if password is None
                                    else password)
        self.client.on_message = lambda c, u, m: self.messages.put(m)
        self.client.on_publish = lambda c, u, mid: None
        self.client.on_connect = self._on_connect
        self.user = user
        props = None
        if session:
            props = Properties(PacketTypes.CONNECT)
            props.SessionExpiryInterval = 600
        self.client.connect("localhost", broker.port, keepalive=30, clean_start=not session,
                            properties=props)
        self.client.loop_start()

    def _on_connect(self, client, userdata, flags, reason, properties):
        if reason == 0:
            self.connected.set()
        else:
            self.refused = reason
            self.connected.set()

    def wait_connected(self, timeout=5):
        if not self.connected.wait(timeout):
            raise AssertionError("no answer to the connect")
        return self.refused is None

    def subscribe(self, *topics):
        done = threading.Event()
        self.client.on_subscribe = lambda c, u, mid, codes, props: done.set()
        self.client.subscribe([(t, 1) for t in topics])
        if not done.wait(5):
            raise AssertionError("no answer to the subscription")

    def take(self, predicate=lambda m: True, timeout=5.0):
        """The first message (in arrival order) for which predicate holds;
        the others before it are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                m = self.messages.get(timeout=left)
            except queue.Empty:
                return None
            if predicate(m):
                return m

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.messages.get_nowait())
            except queue.Empty:
                return out

    def request(self, node, board, method, params=None, sent=None, expiry=None, as_user=None,
                request_id=1, timeout=5.0):
        """Sends a JSON-RPC request to a board; the answer, or None."""
        user = as_user or self.user
        reply = f"{ROOT}/{node}/reply/{self.user}/{request_id}"
        correlation = f"c{request_id}-{time.monotonic_ns()}".encode()
        body = {"jsonrpc": "2.0", "id": request_id, "method": method,
                "sent": int(time.time() * 1000) if sent is None else sent}
        if params is not None:
            body["params"] = params
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = reply
        props.CorrelationData = correlation
        if expiry is not None:
            props.MessageExpiryInterval = expiry
        self.client.publish(f"{ROOT}/{node}/{board}/cmd/{user}", json.dumps(body), qos=1,
                            properties=props)
        m = self.take(lambda m: m.topic == reply and
                      getattr(m.properties, "CorrelationData", None) == correlation, timeout)
        return json.loads(m.payload) if m else None

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Node:
    """A simulated board and a headless program that joins as a node."""

    def __init__(self, program, sim, broker, node, board="rig", extra=(), broker_url=None,
                 ca=None, password_mode=0o600, sim_args=("--stream-all",), period_ms=10,
                 settings=None):
        """settings: instead of --lab-* options, the values of the settings'
        Lab group ({"Enabled": 1, ...}, the broker's and files' filled in)."""
        self.root = tempfile.TemporaryDirectory()
        os.chmod(self.root.name, 0o700)
        self.node = node
        self.board = board
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.root.name,
                        XDG_CONFIG_HOME=os.path.join(self.root.name, "config"),
                        XDG_DATA_HOME=os.path.join(self.root.name, "data"),
                        QT_LOGGING_RULES="pulsaverde.lab.info=true")
        self.wire_file = os.path.join(self.root.name, "wire.txt")
        self.sim = subprocess.Popen(
            [sim, "--name", "SIM1", "--period-ms", str(period_ms), "--record", self.wire_file,
             *sim_args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        if not self.sim.stdout.readline().startswith("SIM1 "):
            self.sim.kill()
            raise RuntimeError("the simulated board did not start")
        self.password_file = os.path.join(self.root.name, "password")
        with open(self.password_file, "w") as f:
            f.write(USERS.get(node, "none") + "\n")
        os.chmod(self.password_file, password_mode)
        url = broker_url or f"mqtts://localhost:{broker.port}"
        self.errors = []
        self.args = [program, "--headless", "--port", f"{board}=SIM1"]
        if settings is None:
            self.args += ["--lab-broker", url, "--lab-node", node, "--lab-user", node,
                          "--lab-password-file", self.password_file, "--lab-keepalive", "5",
                          *extra]
            if url.startswith("mqtts"):
                self.args += ["--lab-ca", ca or broker.ca]
        else:
            values = dict(Broker=url, Node=node, User=node, PasswordFile=self.password_file,
                          CaFile=ca or broker.ca, KeepAliveSeconds=5)
            values.update(settings)
            folder = os.path.join(self.root.name, "config", "Qeto")
            os.makedirs(folder)
            with open(os.path.join(folder, "Pulsaverde.conf"), "w") as f:
                f.write("[Lab]\n" + "".join(f"{k}={v}\n" for k, v in values.items()))
            self.args += list(extra)
        self.program = subprocess.Popen(self.args, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=self.env, text=True)
        self.reader = threading.Thread(target=self._read_errors, daemon=True)
        self.reader.start()

    def _read_errors(self):
        for line in self.program.stderr:
            self.errors.append(line.rstrip("\n"))

    def wait_error(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in list(self.errors):
                if text in line:
                    return line
            if self.program.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.05)
        return None

    def wire(self):
        """What the simulated board received, a command a line."""
        try:
            with open(self.wire_file, encoding="latin-1") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def sessions(self):
        folder = os.path.join(self.root.name, "data", "pulsaverde", "sessions")
        return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                      if n.endswith(".pvsession"))

    def recorded_samples(self):
        """(quantity, mono_ns) of every value in the node's session records."""
        rows = []
        for path in self.sessions():
            db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
            try:
                rows += db.execute("SELECT quantity, mono_ns FROM samples").fetchall()
            finally:
                db.close()
        return rows

    def mapped(self):
        """The files the program has mapped (its libraries)."""
        with open(f"/proc/{self.program.pid}/maps") as f:
            return f.read()

    def kill(self):
        self.program.send_signal(signal.SIGKILL)
        self.program.wait(timeout=10)

    def stop(self):
        if self.program.poll() is None:
            self.program.terminate()
            try:
                self.program.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.program.kill()
                self.program.wait()
        self.reader.join(timeout=5)
        self.program.stderr.close()
        self.sim.terminate()
        self.sim.wait(timeout=10)
        self.sim.stdout.close()
        self.root.cleanup()
