#!/usr/bin/env python3
"""Where the hub's alerts land in its tests: an SMTP sink that takes mail only
after STARTTLS (aiosmtpd) and an HTTP receiver for webhooks, both on
loopback. Each mail and each hook is written to the output folder.

  alert_sinks.py --smtp-port P --http-port Q --cert C --key K --out DIR
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time

from aiosmtpd.controller import Controller


class Mails:
    def __init__(self, out):
        self.out = out
        self.n = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.n += 1
            path = os.path.join(self.out, 'mail-%03d.json' % self.n)
        with open(path + '.part', 'w') as f:
            json.dump({'from': envelope.mail_from, 'to': envelope.rcpt_tos,
                       'tls': bool(session.ssl), 'received': time.time(),
                       'content': envelope.content.decode('utf-8', 'replace')}, f)
        os.rename(path + '.part', path)
        return '250 OK'


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--smtp-port', type=int, required=True)
    p.add_argument('--http-port', type=int, required=True)
    p.add_argument('--cert', required=True)
    p.add_argument('--key', required=True)
    p.add_argument('--out', required=True)
    args = p.parse_args()

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)
    smtp = Controller(Mails(args.out), hostname='127.0.0.1', port=args.smtp_port,
                      tls_context=tls, require_starttls=True)
    smtp.start()

    hooks = os.path.join(args.out, 'hooks.jsonl')

    class Hook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = min(int(self.headers.get('Content-Length', 0)), 1 << 20)
            body = self.rfile.read(length)
            with open(hooks, 'a') as f:
                f.write(json.dumps({'path': self.path, 'type': self.headers.get('Content-Type'),
                                    'token': self.headers.get('X-Token'),
                                    'received': time.time(),
                                    'body': json.loads(body)}) + '\n')
            self.send_response(204)
            self.end_headers()

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', args.http_port), Hook)
    print('READY', flush=True)
    try:
        server.serve_forever()
    finally:
        smtp.stop()


if __name__ == '__main__':
    main()
