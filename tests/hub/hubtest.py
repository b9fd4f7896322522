"""What the hub's Python tests share: each test starts its own broker, hub
and nodes in a temporary folder, on loopback, with a configuration made here,
and stops them. Debian's mosquitto, openssl and the built pulsaverde-hub."""
import atexit
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for(check, timeout, what, step=0.05):
    """Polls until check() is true. A check that fails (a page element drawn
    anew meanwhile) is tried again too."""
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 - reported if it lasts
            last = e
        time.sleep(step)
    raise AssertionError('timed out waiting for %s%s' % (what, ' (%s)' % last if last else ''))


def wait_port(port, timeout=10):
    def up():
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=0.2):
                return True
        except OSError:
            return False
    wait_for(up, timeout, 'port %d' % port)


class Lab:
    """A broker, a hub and what the test adds, in one folder."""

    def __init__(self, hub_binary, name='lab'):
        self.hub_binary = hub_binary
        self.dir = tempfile.mkdtemp(prefix='pvhub-%s-' % name)
        self.processes = []
        self.broker = None
        self.hub = None
        self.cert, self.key = self.make_cert('localhost')
        self.spki = self.spki_hash(self.cert)
        self.users = os.path.join(self.dir, 'users.json')
        self.db = os.path.join(self.dir, 'hub.db')
        self.config_file = os.path.join(self.dir, 'hub.json')
        self.config = {}
        # A set-up that fails half-way leaves nothing running either.
        atexit.register(self.close)

    def path(self, name):
        return os.path.join(self.dir, name)

    def make_cert(self, cn):
        cert, key = self.path(cn + '.crt'), self.path(cn + '.key')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt',
                        'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', key, '-out', cert,
                        '-days', '2', '-subj', '/CN=' + cn, '-addext',
                        'subjectAltName=DNS:localhost,IP:127.0.0.1'],
                       check=True, capture_output=True)
        return cert, key

    @staticmethod
    def spki_hash(cert):
        pub = subprocess.run(['openssl', 'x509', '-in', cert, '-pubkey', '-noout'], check=True,
                             capture_output=True).stdout
        der = subprocess.run(['openssl', 'pkey', '-pubin', '-outform', 'der'], input=pub,
                             check=True, capture_output=True).stdout
        import hashlib
        return base64.b64encode(hashlib.sha256(der).digest()).decode()

    def start_broker(self, port=None, extra=''):
        self.broker_port = port or free_port()
        conf = self.path('mosquitto.conf')
        with open(conf, 'w') as f:
            f.write('per_listener_settings false\npersistence false\nlog_dest file %s\n' %
                    self.path('mosquitto.log'))
            if os.geteuid() == 0:
                # Dropping to "mosquitto" it could not read this folder.
                f.write('user root\n')
            f.write('listener %d 127.0.0.1\n' % self.broker_port)
            f.write(extra or 'allow_anonymous true\n')
        self.broker = subprocess.Popen(['mosquitto', '-c', conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.processes.append(self.broker)
        wait_port(self.broker_port)

    def lab_acl_broker(self, accounts):
        """The broker as a lab runs it: every account with a password, the
        lab's ACL, and the hub's account reading all and writing requests."""
        passwd = self.path('broker.passwd')
        with open(passwd, 'w') as f:
            for name, password in accounts.items():
                f.write('%s:%s\n' % (name, password))
        os.chmod(passwd, 0o600)
        subprocess.run(['mosquitto_passwd', '-U', passwd], check=True, capture_output=True)
        acl = self.path('broker.acl')
        with open(acl, 'w') as f:
            f.write('pattern write pulsaverde/v1/%u/#\n'
                    'pattern read pulsaverde/v1/%u/+/cmd/+\n'
                    'pattern write pulsaverde/v1/+/+/cmd/%u\n'
                    'pattern read pulsaverde/v1/+/reply/%u/#\n'
                    'pattern read pulsaverde/v1/+/status\n'
                    'pattern read pulsaverde/v1/+/+/state\n'
                    'pattern read pulsaverde/v1/+/+/values\n'
                    'pattern read pulsaverde/v1/+/+/events\n'
                    'pattern read pulsaverde/v1/+/+/backlog\n'
                    'user pulsaverde-hub\n'
                    'topic read pulsaverde/v1/#\n'
                    'topic write pulsaverde/v1/+/+/cmd/+\n')
        return ('allow_anonymous false\npassword_file %s\nacl_file %s\n' % (passwd, acl))

    def add_user(self, name, role, password):
        subprocess.run([self.hub_binary, '--users', self.users, '--db', self.db, '--add-user',
                        name, '--role', role], input=(password + '\n').encode(), check=True,
                       capture_output=True)

    def add_token(self, user, label='script'):
        out = subprocess.run([self.hub_binary, '--users', self.users, '--db', self.db,
                              '--add-token', label, '--user', user], check=True,
                             capture_output=True)
        return out.stdout.decode().strip()

    def start_hub(self, db=None, extra_args=(), config=None):
        cfg = {'name': 'testhub', 'database': db or self.db, 'users': self.users,
               'cert': self.cert, 'key': self.key, 'listen': '127.0.0.1:0',
               'broker': {'url': 'mqtt://127.0.0.1:%d' % self.broker_port}}
        cfg.update(config or {})
        with open(self.config_file, 'w') as f:
            json.dump(cfg, f)
        self.hub_log = open(self.path('hub.log'), 'w')
        self.hub = subprocess.Popen([self.hub_binary, '--config', self.config_file] +
                                    list(extra_args), stdout=subprocess.PIPE,
                                    stderr=self.hub_log, text=True)
        self.processes.append(self.hub)
        line = self.hub.stdout.readline()
        if not line.startswith('HUB LISTENING'):
            raise AssertionError('the hub did not start: ' + line + self.log())
        self.port = int(line.split()[2])
        return self.port

    def log(self):
        try:
            with open(self.path('hub.log')) as f:
                return f.read()[-4000:]
        except OSError:
            return ''

    def start_node(self, node, boards, operators=(), alarms=()):
        """A node in a process of its own, to be killed as a node is killed."""
        requests = self.path('requests-%s.jsonl' % node)
        args = [sys.executable, os.path.join(HERE, 'fake_node.py'), '--port',
                str(self.broker_port), '--node', node, '--boards', ','.join(boards),
                '--operators', ','.join(operators), '--requests', requests]
        for a in alarms:
            args += ['--alarm', a]
        p = subprocess.Popen(args)
        self.processes.append(p)
        p.requests_file = requests
        return p

    @staticmethod
    def requests_of(node_process):
        try:
            with open(node_process.requests_file) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def client(self):
        return Client('127.0.0.1', self.port, self.cert)

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """HTTPS to the hub, verifying its certificate; a session's cookie and CSRF token."""

    def __init__(self, host, port, cafile):
        self.host, self.port = host, port
        self.context = ssl.create_default_context(cafile=cafile)
        self.cookie = None
        self.csrf = None
        self.set_cookie = None

    def request(self, method, path, body=None, headers=None, raw_body=None):
        conn = http.client.HTTPSConnection(self.host, self.port, context=self.context, timeout=15)
        h = {'Host': 'localhost:%d' % self.port}
        if self.cookie:
            h['Cookie'] = self.cookie
        if body is not None:
            raw_body = json.dumps(body).encode()
            h['Content-Type'] = 'application/json'
        h.update(headers or {})
        conn.request(method, path, body=raw_body, headers=h)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        try:
            parsed = json.loads(data) if data else {}
        except ValueError:
            parsed = None
        return r.status, parsed, data, r

    def login(self, user, password):
        status, answer, _, r = self.request('POST', '/api/login',
                                            {'user': user, 'password': password})
        if status == 200:
            self.set_cookie = r.getheader('Set-Cookie')
            self.cookie = self.set_cookie.split(';')[0]
            self.csrf = answer['csrf']
        return status, answer

    def post(self, path, body=None, csrf=True, headers=None):
        h = dict(headers or {})
        if csrf and self.csrf:
            h['X-CSRF-Token'] = self.csrf
        return self.request('POST', path, body if body is not None else {}, h)

    def get(self, path, headers=None):
        return self.request('GET', path, headers=headers)

    def raw(self, data, read=65536):
        """Sends bytes as they are and returns what comes back before the hub closes."""
        with socket.create_connection((self.host, self.port), timeout=15) as s:
            with self.context.wrap_socket(s, server_hostname='localhost') as t:
                t.sendall(data)
                out = b''
                try:
                    while len(out) < read:
                        chunk = t.recv(65536)
                        if not chunk:
                            break
                        out += chunk
                        if b'\r\n\r\n' in out and b'Connection: keep-alive' in out:
                            head, _, rest = out.partition(b'\r\n\r\n')
                            length = [int(l.split(b':')[1]) for l in head.split(b'\r\n')
                                      if l.lower().startswith(b'content-length')]
                            if length and len(rest) >= length[0]:
                                break
                except (socket.timeout, ssl.SSLError, ConnectionError):
                    pass
                return out


def run(tests):
    """Runs the test functions in order; prints a line each and the count."""
    passed = failed = 0
    for t in tests:
        start = time.time()
        try:
            t()
            passed += 1
            print('PASS %s (%.1f s)' % (t.__name__, time.time() - start), flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failed += 1
            import traceback
            traceback.print_exc()
            print('FAIL %s: %s' % (t.__name__, e), flush=True)
    print('%d passed, %d failed' % (passed, failed))
    return 0 if failed == 0 else 1


class Postgres:
    """A PostgreSQL cluster of its own on a Unix socket in a temporary folder;
    as root it runs as the "postgres" account (PostgreSQL refuses root)."""

    def __init__(self):
        versions = sorted(os.listdir('/usr/lib/postgresql'), key=int)
        self.bin = '/usr/lib/postgresql/%s/bin' % versions[-1]
        self.dir = tempfile.mkdtemp(prefix='pvhub-pg-')
        self.data = os.path.join(self.dir, 'data')
        if os.geteuid() == 0:
            shutil.chown(self.dir, 'postgres', 'postgres')
        atexit.register(self.stop)

    def _run(self, program, *args):
        cmd = [os.path.join(self.bin, program)] + list(args)
        if os.geteuid() == 0:
            cmd = ['runuser', '-u', 'postgres', '--'] + cmd
        subprocess.run(cmd, check=True, capture_output=True, cwd=self.dir)

    def start(self):
        self._run('initdb', '-D', self.data, '-A', 'trust', '-U', 'hub', '-E', 'UTF8', '--no-sync')
        self._run('pg_ctl', '-D', self.data, '-l', os.path.join(self.dir, 'log'), '-o',
                  '-k %s -c listen_addresses= -c fsync=off' % self.dir, '-w', 'start')

    def create(self, name):
        subprocess.run(['psql', '-h', self.dir, '-U', 'hub', '-d', 'postgres', '-v',
                        'ON_ERROR_STOP=1', '-c', 'CREATE DATABASE "%s"' % name],
                       check=True, capture_output=True)
        return 'postgresql://localhost/%s?host=%s&user=hub' % (name, self.dir)

    def size(self, name):
        out = subprocess.run(['psql', '-h', self.dir, '-U', 'hub', '-d', name, '-At', '-c',
                              'SELECT pg_database_size(current_database())'],
                             check=True, capture_output=True, text=True).stdout
        return int(out.strip())

    def stop(self):
        if not os.path.isdir(self.data):
            return
        try:
            self._run('pg_ctl', '-D', self.data, '-m', 'immediate', '-w', 'stop')
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)
