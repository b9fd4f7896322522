#!/usr/bin/env python3
"""The hub with a real node: the headless program on a simulated board,
joined to a broker that has passwords and the lab's ACL, the hub on its own
account. In the browser the card shows the board's live values; a viewer's
All off by hand reaches nothing; an operator's All off reaches the board's
wire, sent in the operator's name; the node killed turns grey.

  test_hub_real_node.py PULSAVERDE_HUB PULSAVERDE PULSAVERDE_SIM
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

from hubtest import Lab, run, wait_for
import test_hub_browser_support as support

HUB, PROGRAM, SIM = sys.argv[1:4]
lab = Lab(HUB, 'realnode')
lab.start_broker(extra=lab.lab_acl_broker({'rig-1': 'rig-1-secret',
                                          'pulsaverde-hub': 'hub-secret'}))
with open(lab.path('hub-broker.password'), 'w') as f:
    f.write('hub-secret\n')
lab.add_user('olga', 'operator', 'olga-password')
lab.add_user('vera', 'viewer', 'vera-password')
lab.start_hub(config={'broker': {'url': 'mqtt://127.0.0.1:%d' % lab.broker_port,
                                 'user': 'pulsaverde-hub',
                                 'passwordFile': lab.path('hub-broker.password')}})

# The board and the node share a runtime folder: the board's link is there.
home = tempfile.mkdtemp(dir=lab.dir)
os.chmod(home, 0o700)
env = dict(os.environ, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=os.path.join(home, 'config'),
           XDG_DATA_HOME=os.path.join(home, 'data'))
wire_file = os.path.join(home, 'wire.txt')
sim = subprocess.Popen([SIM, '--name', 'SIM1', '--period-ms', '50', '--record', wire_file,
                        '--stream-all'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       env=env, text=True)
lab.processes.append(sim)
assert sim.stdout.readline().startswith('SIM1 ')
password_file = os.path.join(home, 'node-password')
with open(password_file, 'w') as f:
    f.write('rig-1-secret\n')
os.chmod(password_file, 0o600)
node = subprocess.Popen([PROGRAM, '--headless', '--port', 'left=SIM1', '--lab-broker',
                         'mqtt://127.0.0.1:%d' % lab.broker_port, '--lab-node', 'rig-1',
                         '--lab-user', 'rig-1', '--lab-password-file', password_file,
                         '--lab-operators', 'olga', '--lab-keepalive', '5'],
                        stdout=subprocess.DEVNULL, stderr=open(lab.path('node.log'), 'w'), env=env)
lab.processes.append(node)


def wire():
    try:
        with open(wire_file, encoding='latin-1') as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


driver = support.browser(lab)


def test_card_shows_the_board_live():
    support.login(driver, lab, 'vera', 'article.card[data-board="rig-1/left"]', timeout=30)
    seen = set()
    end = time.time() + 8
    while time.time() < end and len(seen) < 3:
        texts = driver.execute_script(
            "const c = document.querySelector('article.card[data-board=\"rig-1/left\"]');"
            "return c ? [...c.querySelectorAll('.value')].map(v => v.textContent) : [];")
        if texts:
            seen.add(tuple(texts))
        time.sleep(0.3)
    assert len(seen) >= 2, seen
    badge = driver.execute_script(
        "return document.querySelector('article.card[data-board=\"rig-1/left\"] .badge').textContent")
    assert badge == 'connected', badge


def test_viewer_reaches_nothing():
    assert driver.find_elements(By.CSS_SELECTOR, 'button.alloff') == []
    before = len(wire())
    status = driver.execute_async_script(
        "const done = arguments[0];"
        "fetch('/api/boards/rig-1/left/all-off', {method: 'POST', credentials: 'same-origin',"
        " headers: {'Content-Type': 'application/json', 'X-CSRF-Token': Hub.me.csrf}, body: '{}'})"
        ".then(r => done(r.status));")
    assert status == 403, status
    time.sleep(1)
    assert [l for l in wire()[before:] if l.startswith(('P', 'V', 'R'))] == []


def test_operator_all_off_reaches_the_wire():
    support.login(driver, lab, 'olga', 'article.card[data-board="rig-1/left"]', timeout=30)
    before = len(wire())
    driver.find_element(By.CSS_SELECTOR, 'button[data-alloff-board="rig-1/left"]').click()
    wait_for(lambda: 'P1OFF' in wire()[before:], 10, 'All off on the wire')
    wait_for(lambda: 'done' in driver.find_element(By.ID, 'notice').text, 10, 'the answer')
    # The node's record says who: the command event names the operator.
    driver.get(support.url(lab, '/board?node=rig-1&board=left'))
    wait_for(lambda: any('olga' in r.text for r in driver.find_elements(By.CSS_SELECTOR, '#events tr')),
             15, 'the command in the events')


def test_killed_node_turns_grey():
    driver.get(support.url(lab, '/'))
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, 'section.node[data-node="rig-1"]'), 10,
             'the lab')
    node.send_signal(signal.SIGKILL)
    start = time.time()
    wait_for(lambda: 'offline' in driver.find_element(
        By.CSS_SELECTOR, 'section.node[data-node="rig-1"]').get_attribute('class'), 15, 'grey')
    print('grey after %.1f s' % (time.time() - start))


try:
    code = run([test_card_shows_the_board_live, test_viewer_reaches_nothing,
                test_operator_all_off_reaches_the_wire, test_killed_node_turns_grey])
finally:
    if 'code' not in dir() or code:
        print(lab.log())
        with open(lab.path('node.log')) as f:
            print(f.read()[-3000:])
    try:
        driver.quit()
    except Exception:  # noqa: BLE001 - gone already
        pass
    lab.close()
sys.exit(code)
