#!/usr/bin/env python3
"""A node of the lab network as the hub hears one, for the hub's tests: its
birth and will, a retained state per board, values every 100 ms, and an
answer to every request on <board>/cmd/<user> (done for the node's
operators, refused for anyone else), each request kept in a file so the test
can see what reached the node and in whose name.

Run as a program so that a test can kill it as a node is killed:
  fake_node.py --port 1883 --node rig-1 --boards left,right --operators alice
               --requests FILE [--alarm left:pressureHigh:warn]
"""
import argparse
import json
import math
import os
import signal
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def iso(ms):
    return time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime(ms / 1000)) + '.%03dZ' % (ms % 1000)


class FakeNode:
    def __init__(self, port, node, boards, operators, requests_file=None, alarms=(), keepalive=2,
                 period=0.1):
        self.port = port
        self.node = node
        self.boards = boards
        self.operators = set(operators)
        self.requests_file = requests_file
        self.alarms = {}  # board -> [alarm dicts]
        for a in alarms:
            board, name, severity = a.split(':')
            self.alarms.setdefault(board, []).append(
                {'name': name, 'severity': severity, 'text': name + ' since the test began',
                 'acknowledged': False})
        self.keepalive = keepalive
        self.period = period
        self.requests = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.client = mqtt.Client(client_id=node, protocol=mqtt.MQTTv5)
        self.client.will_set('pulsaverde/v1/%s/status' % node, '"offline"', qos=1, retain=True)
        self.client.on_connect = self.on_connect
        self.client.on_message = self.on_message

    def base(self, board=None):
        return 'pulsaverde/v1/%s/' % self.node + (board + '/' if board else '')

    def state(self, board):
        return {'connection': 'connected', 'port': 'SIM-' + board, 'drivers': {'altis4': True},
                'outputs': {'ch1': {'on': False}}, 'streams': ['pressure', 'flow'],
                'alarms': self.alarms.get(board, []),
                'protocol': {'state': 'running', 'name': 'Flow ramp', 'step': 'step 2 (wait)',
                             'plannedSeconds': 600, 'elapsedSeconds': 120},
                'time': iso(int(time.time() * 1000))}

    def on_connect(self, client, userdata, flags, rc, properties=None):
        client.publish(self.base() + 'status', json.dumps(
            {'status': 'online', 'version': 'test', 'boards': self.boards,
             'started': iso(int(time.time() * 1000)), 'remoteControl': True}), qos=1, retain=True)
        for b in self.boards:
            client.publish(self.base(b) + 'state', json.dumps(self.state(b)), qos=1, retain=True)
        client.subscribe(self.base() + '+/cmd/+', qos=1)

    def on_message(self, client, userdata, msg):
        parts = msg.topic.split('/')
        board, user = parts[3], parts[5]
        try:
            request = json.loads(msg.payload)
        except ValueError:
            return
        entry = {'board': board, 'user': user, 'method': request.get('method'),
                 'params': request.get('params'), 'sent': request.get('sent')}
        with self.lock:
            self.requests.append(entry)
            if self.requests_file:
                with open(self.requests_file, 'a') as f:
                    f.write(json.dumps(entry) + '\n')
        if user in self.operators:
            reply = {'jsonrpc': '2.0', 'id': request.get('id'), 'result': True}
            if request.get('method') == 'acknowledgeAlarm':
                for a in self.alarms.get(board, []):
                    if a['name'] == (request.get('params') or {}).get('alarm'):
                        a['acknowledged'] = True
                client.publish(self.base(board) + 'state', json.dumps(self.state(board)), qos=1,
                               retain=True)
            event = {'kind': 'command', 'source': 'lab:' + user, 'text': request.get('method'),
                     'verdict': 'allowed', 'time': iso(int(time.time() * 1000))}
            client.publish(self.base(board) + 'events',
                           json.dumps({'board': board, 'events': [event]}), qos=1)
        else:
            reply = {'jsonrpc': '2.0', 'id': request.get('id'),
                     'error': {'code': -32000, 'message': user + ' is not an operator of this node'}}
        props = getattr(msg, 'properties', None)
        if props is not None and getattr(props, 'ResponseTopic', None):
            out = Properties(PacketTypes.PUBLISH)
            if getattr(props, 'CorrelationData', None):
                out.CorrelationData = props.CorrelationData
            client.publish(props.ResponseTopic, json.dumps(reply), qos=1, properties=out)

    def raise_alarm(self, board, name, severity='warn', text=''):
        alarm = {'name': name, 'severity': severity, 'text': text or name, 'acknowledged': False}
        self.alarms.setdefault(board, []).append(alarm)
        event = {'kind': 'alarm', 'alarm': name, 'severity': severity, 'active': True,
                 'text': alarm['text'], 'time': iso(int(time.time() * 1000))}
        self.client.publish(self.base(board) + 'events',
                            json.dumps({'board': board, 'events': [event]}), qos=1)
        self.client.publish(self.base(board) + 'state', json.dumps(self.state(board)), qos=1,
                            retain=True)

    def run_values(self):
        i = 0
        while not self.stop.is_set():
            now = int(time.time() * 1000)
            for k, b in enumerate(self.boards):
                values = [
                    {'quantity': 'pressure', 'value': round(200 + 50 * math.sin(i / 20 + k), 3),
                     'unit': 'mbar', 'time': iso(now), 'monotonic': i * self.period},
                    {'quantity': 'flow', 'value': round(480 + 30 * math.cos(i / 15 + k), 3),
                     'unit': 'ul/min', 'time': iso(now), 'monotonic': i * self.period},
                ]
                self.client.publish(self.base(b) + 'values',
                                    json.dumps({'board': b, 'values': values}), qos=0)
            i += 1
            self.stop.wait(self.period)

    def start(self):
        self.client.connect('127.0.0.1', self.port, keepalive=self.keepalive)
        self.client.loop_start()
        self.thread = threading.Thread(target=self.run_values, daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.client.disconnect()
        self.client.loop_stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--node', required=True)
    p.add_argument('--boards', required=True)
    p.add_argument('--operators', default='')
    p.add_argument('--requests')
    p.add_argument('--alarm', action='append', default=[])
    args = p.parse_args()
    node = FakeNode(args.port, args.node, args.boards.split(','),
                    [o for o in args.operators.split(',') if o], args.requests, args.alarm)
    node.start()
    signal.signal(signal.SIGTERM, lambda *a: (node.close(), sys.exit(0)))
    while True:
        time.sleep(1)


if __name__ == '__main__':
    main()
