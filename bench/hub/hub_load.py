#!/usr/bin/env python3
"""The hub under a lab's load, run by hand (figures for docs/hub.md):

- fifty simulated boards (ten nodes of five) at ten value messages a second,
  seven values each: the hub's CPU and the database's growth per board-hour;
- staleness from a value's time to its showing on a card in the browser (p50, p99);
- 24 hours of one board's pressure (sent to the hub as a backlog first) drawn
  on the board page at 1000 points: fetch, decode and draw;
- a killed node grey on the lab page;
- an alarm in the SMTP sink.

  bench/hub/hub_load.py BUILD/src/hub/pulsaverde-hub [--db sqlite|postgresql] [--seconds 60]
"""
import argparse
import glob
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'hub'))

import paho.mqtt.client as mqtt  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from fake_node import FakeNode, iso  # noqa: E402
from hubtest import Lab, Postgres, free_port, wait_for, wait_port  # noqa: E402

QUANTITIES = [('pressure', 'mbar', 200), ('flow', 'ul/min', 480), ('conductivity', 'mS/cm', 1.2),
              ('analog1', 'V', 2.5), ('analog2', 'V', 1.0), ('analog3', 'V', 0.5),
              ('gasFlow', 'sccm', 12)]


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


class Load:
    """Nodes of boards, each board a message of seven values every 100 ms."""

    def __init__(self, port, nodes, boards):
        self.clients = []
        self.stop = threading.Event()
        self.sent = 0
        for n in range(nodes):
            c = mqtt.Client(client_id='load-%d' % n, protocol=mqtt.MQTTv5)
            c.connect('127.0.0.1', port, keepalive=30)
            c.loop_start()
            name = 'load-%02d' % n
            c.publish('pulsaverde/v1/%s/status' % name,
                      json.dumps({'status': 'online', 'version': 'load',
                                  'boards': ['b%d' % b for b in range(boards)]}), qos=1, retain=True)
            for b in range(boards):
                c.publish('pulsaverde/v1/%s/b%d/state' % (name, b),
                          json.dumps({'connected': True, 'alarms': [],
                                      'protocol': {'state': 'idle', 'name': ''}}), qos=1, retain=True)
            self.clients.append((name, c))
        self.boards = boards

    def run(self):
        i = 0
        next_at = time.time()
        while not self.stop.is_set():
            now_ms = int(time.time() * 1000)
            for name, c in self.clients:
                for b in range(self.boards):
                    values = [{'quantity': q, 'unit': u,
                               'value': round(base * (1 + 0.2 * math.sin(i / 30 + b)), 4),
                               'time': iso(now_ms), 'monotonic': i / 10}
                              for q, u, base in QUANTITIES]
                    c.publish('pulsaverde/v1/%s/b%d/values' % (name, b),
                              json.dumps({'board': 'b%d' % b, 'values': values}), qos=0)
                    self.sent += 1
            i += 1
            next_at += 0.1
            self.stop.wait(max(0, next_at - time.time()))

    def close(self):
        self.stop.set()
        for _, c in self.clients:
            c.loop_stop()
            c.disconnect()


def send_day(port):
    """24 hours of one board at 10 values a second, as a node's backlog."""
    c = mqtt.Client(client_id='day', protocol=mqtt.MQTTv5)
    c.connect('127.0.0.1', port, keepalive=30)
    c.loop_start()
    c.publish('pulsaverde/v1/day/status', json.dumps({'status': 'online', 'boards': ['left']}),
              qos=1, retain=True).wait_for_publish()
    c.publish('pulsaverde/v1/day/left/state', json.dumps({'connected': True}), qos=1,
              retain=True).wait_for_publish()
    end = int(time.time() * 1000)
    start = end - 86_400_000
    t = start
    messages = []
    while t < end:
        rows = []
        for _ in range(500):
            rows.append({'quantity': 'pressure', 'unit': 'mbar',
                         'value': round(200 + 50 * math.sin(t / 600000), 3), 'time': iso(t)})
            t += 100
        messages.append(c.publish('pulsaverde/v1/day/left/backlog',
                                  json.dumps({'board': 'left', 'values': rows}), qos=1))
        while len([m for m in messages[-200:] if not m.is_published()]) > 100:
            time.sleep(0.01)
    for m in messages:
        m.wait_for_publish()
    c.loop_stop()
    c.disconnect()
    return 864000


def browser(lab):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for a in ('--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--window-size=1600,1000',
              '--user-data-dir=' + os.path.join(lab.dir, 'chromium'),
              '--ignore-certificate-errors-spki-list=' + lab.spki):
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    p = argparse.ArgumentParser()
    p.add_argument('hub')
    p.add_argument('--db', choices=('sqlite', 'postgresql'), default='sqlite')
    p.add_argument('--seconds', type=int, default=60)
    p.add_argument('--nodes', type=int, default=10)
    p.add_argument('--boards', type=int, default=5)
    args = p.parse_args()

    lab = Lab(args.hub, 'load')
    pg = None
    figures = {'database': args.db, 'boards': args.nodes * args.boards}
    try:
        lab.start_broker(extra='allow_anonymous true\nmax_queued_messages 100000\n')
        lab.add_user('olga', 'operator', 'olga-password')
        db = lab.db
        if args.db == 'postgresql':
            pg = Postgres()
            pg.start()
            db = pg.create('load')
        out = lab.path('sinks')
        os.makedirs(out)
        smtp_port, http_port = free_port(), free_port()
        sinks = subprocess.Popen([sys.executable, os.path.join(HERE, '..', '..', 'tests', 'hub',
                                                               'alert_sinks.py'),
                                  '--smtp-port', str(smtp_port), '--http-port', str(http_port),
                                  '--cert', lab.cert, '--key', lab.key, '--out', out],
                                 stdout=subprocess.PIPE, text=True)
        lab.processes.append(sinks)
        sinks.stdout.readline()
        wait_port(smtp_port)
        lab.start_hub(db=db, config={'alerts': {
            'smtp': {'host': '127.0.0.1', 'port': smtp_port, 'caFile': lab.cert,
                     'from': 'hub@lab.example'},
            'rules': [{'name': 'all', 'email': ['lab@lab.example'], 'quietSeconds': 0}]}})
        pid = lab.hub.pid

        t = time.time()
        day_values = send_day(lab.broker_port)
        client = lab.client()
        client.login('olga', 'olga-password')

        def day_written():
            h = client.get('/api/boards/day/left/history?quantity=pressure&from=%d&to=%d&points=24' %
                           (int(time.time() * 1000) - 86_400_000 - 60_000, int(time.time() * 1000)))
            return h[0] == 200 and sum(h[1]['count']) >= day_values
        wait_for(day_written, 600, 'the day of values written', step=1)
        figures['day_backlog_ingest_s'] = round(time.time() - t, 1)

        size = (lambda: pg.size('load')) if pg else (
            lambda: sum(os.path.getsize(f) for f in glob.glob(db + '*')))
        load = Load(lab.broker_port, args.nodes, args.boards)
        thread = threading.Thread(target=load.run, daemon=True)
        thread.start()
        time.sleep(5)  # warmed up
        cpu0, size0, t0, sent0 = cpu_seconds(pid), size(), time.time(), load.sent

        driver = browser(lab)
        url = 'https://localhost:%d' % lab.port
        driver.get(url + '/login')
        driver.find_element(By.ID, 'user').send_keys('olga')
        driver.find_element(By.ID, 'password').send_keys('olga-password')
        driver.find_element(By.ID, 'login-button').click()
        wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, 'article.card')) >=
                 args.nodes * args.boards, 30, 'the cards')
        # Each card drawn: how old its newest pressure value is when it shows.
        driver.execute_script("""
          window.staleness = [];
          const render = Lab.renderCard;
          Lab.renderCard = function (k) {
            render.call(Lab, k);
            const b = Lab.boards.get(k);
            if (b && b.values && b.values.pressure && k.startsWith('load-'))
              window.staleness.push(Date.now() - b.values.pressure.t);
          };""")
        time.sleep(max(10, args.seconds - 5))
        stale = driver.execute_script('return window.staleness.splice(0)')
        cpu1, size1, t1, sent1 = cpu_seconds(pid), size(), time.time(), load.sent
        elapsed = t1 - t0
        board_hours = args.nodes * args.boards * elapsed / 3600
        figures['seconds'] = round(elapsed, 1)
        figures['value_messages_per_s'] = round((sent1 - sent0) / elapsed)
        figures['values_per_s'] = round((sent1 - sent0) * len(QUANTITIES) / elapsed)
        figures['hub_cpu_percent_of_one_core'] = round(100 * (cpu1 - cpu0) / elapsed, 1)
        figures['db_growth_mb_per_board_hour'] = round((size1 - size0) / 1e6 / board_hours, 2)
        figures['staleness_ms_p50'] = round(percentile(stale, 50))
        figures['staleness_ms_p99'] = round(percentile(stale, 99))
        figures['staleness_samples'] = len(stale)

        # A day of one board on its page, at 1000 points.
        driver.get(url + '/board?node=day&board=left')
        wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, '#chart canvas'), 20, 'the chart')
        draws = []
        driver.execute_script('Board.width = () => 1000')  # 1000 points, whatever the window
        for _ in range(5):
            draws.append(driver.execute_async_script("""
              const done = arguments[0];
              const t0 = performance.now();
              Board.show(Date.now() - 86400000, Date.now(), false).then(() =>
                requestAnimationFrame(() => done(performance.now() - t0)));"""))
        figures['day_drawn_ms_median'] = round(statistics.median(draws))
        figures['day_drawn_ms_max'] = round(max(draws))
        figures['day_points'] = driver.execute_script('return Board.data[0].length')

        # A node killed: grey on the lab page.
        victim = lab.start_node('victim', ['only'])
        driver.get(url + '/')
        wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, 'section.node[data-node="victim"]:not(.offline)'),
                 20, 'the victim online')
        victim.send_signal(signal.SIGKILL)
        k = time.time()
        wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, 'section.node[data-node="victim"].offline'),
                 30, 'the victim grey', step=0.02)
        figures['killed_node_grey_s'] = round(time.time() - k, 2)

        # An alarm into the SMTP sink.
        alarmer = FakeNode(lab.broker_port, 'alarmer', ['a'], [])
        alarmer.start()
        time.sleep(1)
        before = len(glob.glob(os.path.join(out, 'mail-*.json')))
        a = time.time()
        alarmer.raise_alarm('a', 'pressureHigh', 'warn', 'pressure high')
        wait_for(lambda: len(glob.glob(os.path.join(out, 'mail-*.json'))) > before, 30,
                 'the mail', step=0.02)
        figures['alarm_to_mail_s'] = round(time.time() - a, 2)
        alarmer.close()
        driver.quit()
        load.close()
        print(json.dumps(figures, indent=2))
    finally:
        lab.close()
        if pg:
            pg.stop()


if __name__ == '__main__':
    main()
