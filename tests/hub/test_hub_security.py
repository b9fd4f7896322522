#!/usr/bin/env python3
"""The hub as an attacker on the same computer would try it: requests
without a login, with a forged CSRF token, a viewer's changes, a read token's
change, another site's origin, a password guessed ten times, paths out of the
static folder in every spelling, and requests too large, too slow or too
many. Nothing refused may reach a node.

  test_hub_security.py PULSAVERDE_HUB
"""
import socket
import ssl
import sys
import time

from hubtest import Lab, run, wait_for

HUB = sys.argv[1]
lab = Lab(HUB, 'security')
lab.start_broker()
for name, role in (('olga', 'operator'), ('vera', 'viewer'), ('adam', 'admin')):
    lab.add_user(name, role, name + '-password')
TOKEN = lab.add_token('adam')
lab.start_hub()
node = lab.start_node('rig-1', ['left', 'right'], operators=['olga', 'vera', 'adam'],
                      alarms=['left:pressureHigh:warn'])
wait_for(lambda: lab.client().request('GET', '/api/lab',
                                      headers={'Authorization': 'Bearer ' + TOKEN})[1]
         .get('nodes'), 10, 'the node in the lab')

BOARD_OFF = '/api/boards/rig-1/left/all-off'
NODE_OFF = '/api/nodes/rig-1/all-off'
ACK = '/api/boards/rig-1/left/alarms/pressureHigh/acknowledge'


def logged_in(user):
    c = lab.client()
    status, _ = c.login(user, user + '-password')
    assert status == 200, status
    return c


def requests_reaching_node():
    return len(lab.requests_of(node))


def test_no_login_is_refused():
    c = lab.client()
    for method, path in (('GET', '/api/lab'), ('GET', '/api/me'), ('GET', '/api/live'),
                         ('GET', '/api/boards/rig-1/left/history?quantity=pressure'),
                         ('GET', '/api/audit'), ('POST', BOARD_OFF), ('POST', NODE_OFF),
                         ('POST', ACK), ('POST', '/api/logout')):
        status = c.request(method, path, body={} if method == 'POST' else None)[0]
        assert status == 401, (method, path, status)
    # A made-up cookie is no login either.
    c.cookie = '__Host-pvh_session=' + 'A' * 43
    assert c.get('/api/lab')[0] == 401
    assert requests_reaching_node() == 0


def test_cookie_is_guarded():
    c = logged_in('vera')
    attrs = [a.strip().lower() for a in c.set_cookie.split(';')]
    assert c.set_cookie.startswith('__Host-pvh_session='), c.set_cookie
    for a in ('httponly', 'secure', 'samesite=strict', 'path=/'):
        assert a in attrs, (a, c.set_cookie)


def test_forged_csrf_is_refused():
    c = logged_in('olga')
    before = requests_reaching_node()
    cases = [
        ('no token', {}),
        ('another session\'s token', {'X-CSRF-Token': logged_in('olga').csrf}),
        ('a forged token', {'X-CSRF-Token': 'x' * 43}),
        ('an empty token', {'X-CSRF-Token': ''}),
    ]
    for what, headers in cases:
        for path in (BOARD_OFF, NODE_OFF, ACK, '/api/logout'):
            status = c.post(path, csrf=False, headers=headers)[0]
            assert status == 403, (what, path, status)
    assert requests_reaching_node() == before
    # The session itself still works: the logout above was refused too.
    assert c.get('/api/me')[0] == 200


def test_wrong_origin_and_content_type():
    c = logged_in('olga')
    before = requests_reaching_node()
    status = c.post(BOARD_OFF, headers={'Origin': 'https://evil.example'})[0]
    assert status == 403, status
    status = c.post(BOARD_OFF, headers={'Origin': 'null'})[0]
    assert status == 403, status
    # A form post (what another site can send without asking) is not JSON.
    status = c.request('POST', BOARD_OFF, raw_body=b'a=1',
                       headers={'Content-Type': 'application/x-www-form-urlencoded',
                                'X-CSRF-Token': c.csrf})[0]
    assert status == 415, status
    assert requests_reaching_node() == before


def test_viewer_changes_nothing():
    c = logged_in('vera')
    before = requests_reaching_node()
    me = c.get('/api/me')[1]
    assert me['role'] == 'viewer' and me['mayOperate'] is False, me
    for path in (BOARD_OFF, NODE_OFF, ACK):
        status, answer, _, _ = c.post(path)
        assert status == 403, (path, status, answer)
    # Reading is what a viewer does.
    assert c.get('/api/lab')[0] == 200
    assert c.get('/api/boards/rig-1/left')[0] == 200
    assert c.get('/api/audit')[0] == 403
    time.sleep(0.5)
    assert requests_reaching_node() == before, lab.requests_of(node)


def test_token_reads_but_changes_nothing():
    c = lab.client()
    auth = {'Authorization': 'Bearer ' + TOKEN}
    status, lab_json, _, _ = c.get('/api/lab', headers=auth)
    assert status == 200 and lab_json['nodes'][0]['node'] == 'rig-1', status
    assert c.get('/api/boards/rig-1/left/history?quantity=pressure', headers=auth)[0] == 200
    before = requests_reaching_node()
    status = c.request('POST', BOARD_OFF, body={}, headers=auth)[0]
    assert status == 403, status
    assert requests_reaching_node() == before
    for bad in ('Bearer pvh_0000000000000000_' + '0' * 64, 'Bearer ' + TOKEN[:-1] + 'x',
                'Bearer ', 'Basic YWRhbTphZGFtLXBhc3N3b3Jk'):
        assert c.get('/api/lab', headers={'Authorization': bad})[0] == 401, bad


def test_operator_reaches_node_in_own_name():
    c = logged_in('olga')
    before = requests_reaching_node()
    status, answer, _, _ = c.post(BOARD_OFF)
    assert status == 200 and answer['outcome'] == 'done', (status, answer)
    status, answer, _, _ = c.post(ACK)
    assert status == 200, (status, answer)
    got = lab.requests_of(node)[before:]
    assert [(r['board'], r['user'], r['method']) for r in got] == [
        ('left', 'olga', 'allOff'), ('left', 'olga', 'acknowledgeAlarm')], got
    assert got[1]['params'] == {'alarm': 'pressureHigh'}, got
    admin = logged_in('adam')
    audit = admin.get('/api/audit?limit=500')[1]['audit']
    mine = [(a['actor'], a['action'], a['target'], a['outcome']) for a in audit
            if a['actor'] == 'olga' and a['action'] in ('allOff', 'acknowledgeAlarm')]
    assert ('olga', 'allOff', 'rig-1/left', 'done') in mine, mine
    refused = [a for a in audit if a['actor'] == 'vera' and a['outcome'] == 'refused']
    assert refused, 'the viewer\'s tries are in the audit record'


def test_logout_ends_session():
    c = logged_in('olga')
    assert c.post('/api/logout')[0] == 200
    assert c.get('/api/me')[0] == 401
    assert c.post(BOARD_OFF)[0] == 401


def test_wrong_password_ten_times():
    c = lab.client()
    statuses = [c.login('adam', 'not-the-password-%d' % i)[0] for i in range(10)]
    assert statuses[:5] == [401] * 5, statuses
    assert statuses[5:] == [429] * 5, statuses
    # Now even the right password waits, and the answer says how long.
    status, answer, _, r = c.request('POST', '/api/login',
                                     {'user': 'adam', 'password': 'adam-password'})
    assert status == 429, status
    assert int(r.getheader('Retry-After')) > 0


SECRET_MARKERS = (b'argon2id', b'root:x:', b'"users"', b'BEGIN', b'PRIVATE')


def test_paths_outside_static():
    c = logged_in('vera')
    targets = [
        '/static/../users.json', '/static/%2e%2e/users.json', '/static/%2E%2E/users.json',
        '/static/..%2fusers.json', '/static/%2e%2e%2fusers.json', '/static/%252e%252e/users.json',
        '/static/....//users.json', '/static/..\\users.json', '/static/..%5cusers.json',
        '/static/%00../users.json', '/static//etc/passwd', '/static/%2fetc%2fpasswd',
        '/static/../../../../etc/passwd', '/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd',
        '/..%2f..%2fetc%2fpasswd', '/static/./../hub.json', '/static/vendor/../../testhub.key',
        '/static/%c0%ae%c0%ae/users.json', '/static/localhost.key', '/static/../localhost.key',
    ]
    for t in targets:
        for cookie in (None, c.cookie):
            req = ('GET %s HTTP/1.1\r\nHost: localhost\r\n%sConnection: close\r\n\r\n' %
                   (t, 'Cookie: %s\r\n' % cookie if cookie else '')).encode()
            out = c.raw(req)
            head = out.split(b'\r\n', 1)[0]
            assert head.startswith(b'HTTP/1.1 4'), (t, head)
            for marker in SECRET_MARKERS:
                assert marker not in out, (t, marker)
    # What is there is served.
    assert c.raw(b'GET /static/hub.css HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n') \
        .startswith(b'HTTP/1.1 200')


def test_malformed_and_oversized_requests():
    c = lab.client()
    cases = [
        (b'GET / HTTP/1.1\r\nHost: x\r\nX-Big: ' + b'a' * 20000 + b'\r\n\r\n', b'431'),
        (b'POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n'
         b'Content-Length: 100000\r\n\r\n', b'413'),
        (b'POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n', b'501'),
        (b'POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n', b'400'),
        (b'POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n', b'400'),
        (b'GET / HTTP/1.1\r\nHost: x\r\n folded: line\r\n\r\n', b'400'),
        (b'DELETE /api/lab HTTP/1.1\r\nHost: x\r\n\r\n', b'405'),
        (b'GET /' + b'a' * 5000 + b' HTTP/1.1\r\nHost: x\r\n\r\n', b'414'),
        (b'GET / HTTP/2.0\r\nHost: x\r\n\r\n', b'505'),
        (b'GET http://evil/ HTTP/1.1\r\nHost: x\r\n\r\n', b'400'),
        (b'POST /api/login HTTP/1.1\r\nHost: x\r\n\r\n', b'411'),
    ]
    for request, status in cases:
        out = c.raw(request)
        assert out.startswith(b'HTTP/1.1 ' + status), (request[:60], out[:80])


def test_slow_and_silent_clients_are_dropped():
    # A TCP connection that never begins TLS is dropped after the handshake's time.
    start = time.time()
    with socket.create_connection(('127.0.0.1', lab.port), timeout=20) as s:
        assert s.recv(10) == b''
    assert time.time() - start < 8, time.time() - start
    # A request that never ends: an answer 408 (or the connection closed) within the request's time.
    ctx = ssl.create_default_context(cafile=lab.cert)
    start = time.time()
    with socket.create_connection(('127.0.0.1', lab.port), timeout=20) as s:
        with ctx.wrap_socket(s, server_hostname='localhost') as t:
            t.sendall(b'GET / HTTP/1.1\r\nHost: x\r\n')
            out = t.recv(4096)
            assert out == b'' or out.startswith(b'HTTP/1.1 408'), out[:40]
    assert time.time() - start < 14, time.time() - start


def test_connections_per_client_are_bounded():
    socks = []
    try:
        for _ in range(60):
            s = socket.create_connection(('127.0.0.1', lab.port), timeout=5)
            socks.append(s)
        time.sleep(0.3)
        closed = 0
        for s in socks:
            s.setblocking(False)
            try:
                if s.recv(1) == b'':
                    closed += 1
            except BlockingIOError:
                pass
            except ConnectionError:
                closed += 1
        assert closed >= 60 - 32, closed
    finally:
        for s in socks:
            s.close()
    # And the hub serves on afterwards.
    time.sleep(0.3)
    assert lab.client().get('/api/me')[0] == 401


try:
    code = run([test_no_login_is_refused, test_cookie_is_guarded, test_forged_csrf_is_refused,
                test_wrong_origin_and_content_type, test_viewer_changes_nothing,
                test_token_reads_but_changes_nothing, test_operator_reaches_node_in_own_name,
                test_logout_ends_session, test_paths_outside_static,
                test_malformed_and_oversized_requests, test_slow_and_silent_clients_are_dropped,
                test_connections_per_client_are_bounded, test_wrong_password_ten_times])
finally:
    if 'code' not in dir() or code:
        print(lab.log())
    lab.close()
sys.exit(code)
