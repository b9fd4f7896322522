#!/usr/bin/env python3
"""The hub's alerts into a local SMTP sink (STARTTLS required) and a local
webhook receiver: an alarm of warn and above goes to the rule's addresses and
hook, the same alarm within the quiet period does not go again, an info alarm
goes nowhere, a rule for one node does not fire for another, a killed node is
reported lost, and every alert sent is in the hub's record.

  test_hub_alerts.py PULSAVERDE_HUB
"""
import email
import email.header
import glob
import json
import os
import subprocess
import sys
import time

from hubtest import Lab, free_port, run, wait_for, wait_port

HUB = sys.argv[1]
lab = Lab(HUB, 'alerts')
out = lab.path('sinks')
os.makedirs(out)
smtp_port, http_port = free_port(), free_port()
sinks = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), 'alert_sinks.py'),
                          '--smtp-port', str(smtp_port), '--http-port', str(http_port),
                          '--cert', lab.cert, '--key', lab.key, '--out', out],
                         stdout=subprocess.PIPE, text=True)
lab.processes.append(sinks)
assert sinks.stdout.readline().strip() == 'READY'
wait_port(smtp_port)
lab.start_broker()
lab.add_user('adam', 'admin', 'adam-password')
lab.start_hub(config={
    'publicUrl': 'https://hub.lab:8443',
    'alerts': {
        'smtp': {'host': '127.0.0.1', 'port': smtp_port, 'caFile': lab.cert,
                 'from': 'hub@lab.example', 'helo': 'hub.lab.example'},
        'webhooks': {'chat': {'url': 'http://127.0.0.1:%d/hook' % http_port,
                              'headers': {'X-Token': 'hook-secret'}}},
        'rules': [
            {'name': 'rigs', 'kinds': ['alarm', 'nodeLost'], 'minSeverity': 'warn',
             'nodes': ['rig-*'], 'email': ['lab@lab.example', 'oncall@lab.example'],
             'webhooks': ['chat'], 'quietSeconds': 60},
            {'name': 'critical-only', 'kinds': ['alarm'], 'minSeverity': 'critical',
             'email': ['boss@lab.example']},
        ],
    },
})

# A node in this process: the test raises its alarms.
from fake_node import FakeNode  # noqa: E402

node = FakeNode(lab.broker_port, 'rig-1', ['left', 'right'], ['adam'], keepalive=2)
node.start()
other = FakeNode(lab.broker_port, 'bench-2', ['a'], [], keepalive=2)
other.start()
admin = lab.client()
wait_for(lambda: admin.login('adam', 'adam-password')[0] == 200, 10, 'login')
wait_for(lambda: len(admin.get('/api/lab')[1]['nodes']) == 2, 10, 'both nodes')


def mails():
    found = []
    for path in sorted(glob.glob(os.path.join(out, 'mail-*.json'))):
        with open(path) as f:
            m = json.load(f)
        msg = email.message_from_string(m['content'])
        subject = str(email.header.make_header(email.header.decode_header(msg['Subject'])))
        m['subject'] = subject
        m['body'] = msg.get_payload(decode=True).decode()
        found.append(m)
    return found


def hooks():
    try:
        with open(os.path.join(out, 'hooks.jsonl')) as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


def test_warning_goes_by_mail_and_hook():
    node.raise_alarm('left', 'pressureHigh', 'warn', 'pressure 612 mbar > 500')
    wait_for(lambda: len(mails()) >= 1 and len(hooks()) >= 1, 10, 'the alert')
    m = mails()[0]
    assert m['tls'], 'mail only after STARTTLS'
    assert sorted(m['to']) == ['lab@lab.example', 'oncall@lab.example'], m['to']
    assert m['from'] == 'hub@lab.example'
    assert m['subject'] == '[Pulsaverde lab] rig-1/left: alarm pressureHigh (warn)', m['subject']
    assert 'pressure 612 mbar > 500' in m['body'], m['body']
    assert 'https://hub.lab:8443/board?node=rig-1&board=left' in m['body'], m['body']
    h = hooks()[0]
    assert h['token'] == 'hook-secret' and h['type'] == 'application/json', h
    assert h['body']['kind'] == 'alarm' and h['body']['alarm'] == 'pressureHigh', h
    assert h['body']['node'] == 'rig-1' and h['body']['board'] == 'left', h
    assert h['body']['rule'] == 'rigs', h


def test_quiet_period_and_severity():
    time.sleep(0.5)
    before_mails, before_hooks = len(mails()), len(hooks())
    # Again within the quiet period: nothing new.
    node.raise_alarm('left', 'pressureHigh', 'warn', 'pressure 640 mbar > 500')
    # Below the rule's severity: nothing.
    node.raise_alarm('right', 'flowNoData', 'info', 'no flow value for 3 s')
    # Another node the rule does not name, a warning: nothing either.
    other.raise_alarm('a', 'pressureHigh', 'warn', 'pressure high')
    # A critical one: both rules, on the other node only the critical rule.
    other.raise_alarm('a', 'portLost', 'critical', 'the port is gone')
    wait_for(lambda: len(mails()) >= before_mails + 1, 10, 'the critical alert')
    time.sleep(1.5)
    new = mails()[before_mails:]
    assert [m['subject'] for m in new] == ['[Pulsaverde lab] bench-2/a: alarm portLost (critical)'], \
        [m['subject'] for m in new]
    assert new[0]['to'] == ['boss@lab.example']
    assert len(hooks()) == before_hooks, hooks()[before_hooks:]
    # Another alarm on the same board is news.
    node.raise_alarm('left', 'flowLow', 'error', 'flow 2 ul/min < 10')
    wait_for(lambda: any('flowLow' in m['subject'] for m in mails()), 10, 'the flowLow alert')


def test_lost_node():
    before = len(mails())
    # Gone without a word: the broker's will tells the hub (keep-alive 2 s).
    node.stop.set()
    node.client.loop_stop()
    node.client.socket().close()
    start = time.time()
    wait_for(lambda: any('node rig-1 lost' in m['subject'] for m in mails()[before:]), 15,
             'the lost node\'s alert')
    print('lost node alert after %.1f s' % (time.time() - start))
    lost = [h for h in hooks() if h['body']['kind'] == 'nodeLost']
    assert lost and lost[0]['body']['node'] == 'rig-1', lost


def test_alerts_are_recorded():
    wait_for(lambda: len(admin.get('/api/alerts')[1]['alerts']) >= 6, 10, 'the record')
    record = admin.get('/api/alerts')[1]['alerts']
    got = sorted((a['rule'], a['kind'], a['node'], a['board'], a['channel'], a['outcome'])
                 for a in record)
    assert ('rigs', 'alarm', 'rig-1', 'left', 'email', 'sent') in got, got
    assert ('rigs', 'alarm', 'rig-1', 'left', 'webhook', 'sent') in got, got
    assert ('critical-only', 'alarm', 'bench-2', 'a', 'email', 'sent') in got, got
    assert ('rigs', 'nodeLost', 'rig-1', '', 'email', 'sent') in got, got
    assert all(a['outcome'] == 'sent' for a in record), record
    viewer = lab.client()
    assert viewer.get('/api/alerts')[0] == 401


try:
    code = run([test_warning_goes_by_mail_and_hook, test_quiet_period_and_severity,
                test_lost_node, test_alerts_are_recorded])
finally:
    if 'code' not in dir() or code:
        print(lab.log())
    other.close()
    lab.close()
sys.exit(code)
