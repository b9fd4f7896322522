#!/usr/bin/env python3
"""The hub in a real browser (Debian's Chromium, headless, through
chromedriver): a viewer logs in and sees the cards update live, has no All
off and is refused when making the request by hand; an operator's All off
reaches the node in the operator's name; a node killed turns grey; a broker gone is said. With
PV_HUB_SCREENSHOTS=DIR it leaves screenshots of the lab and a board page at
desktop and phone sizes there.

  test_hub_browser.py PULSAVERDE_HUB
"""
import os
import signal
import sys
import time

from selenium.webdriver.common.by import By

from hubtest import Lab, run, wait_for
import test_hub_browser_support as support

HUB = sys.argv[1]
SHOTS = os.environ.get('PV_HUB_SCREENSHOTS')
lab = Lab(HUB, 'browser')
lab.start_broker()
lab.add_user('olga', 'operator', 'olga-password')
lab.add_user('vera', 'viewer', 'vera-password')
lab.start_hub()
rig1 = lab.start_node('rig-1', ['left', 'right'], operators=['olga'],
                      alarms=['right:pressureHigh:warn'])
rig2 = lab.start_node('rig-2', ['bench'], operators=['olga'])


def browser(width=1280, height=900):
    return support.browser(lab, width, height)


driver = browser()


def url(path):
    return support.url(lab, path)


def login(user):
    support.login(driver, lab, user, 'article.card[data-board="rig-2/bench"]')


def value_text(board, quantity):
    # Read in one go: the cards are drawn anew a few times a second.
    return driver.execute_script(
        "const c = document.querySelector('article.card[data-board=\"' + arguments[0] + '\"]');"
        "const v = c && c.querySelector('[data-value=\"' + arguments[1] + '\"]');"
        "return v ? v.textContent : null;", board, quantity)


def test_login_refused_with_wrong_password():
    driver.get(url('/login'))
    driver.find_element(By.ID, 'user').send_keys('vera')
    driver.find_element(By.ID, 'password').send_keys('wrong password')
    driver.find_element(By.ID, 'login-button').click()
    wait_for(lambda: driver.find_element(By.ID, 'login-message').text, 5, 'the refusal')
    assert 'wrong' in driver.find_element(By.ID, 'login-message').text
    # The lab page without a login goes to the login page.
    driver.get(url('/'))
    wait_for(lambda: driver.current_url.endswith('/login'), 5, 'the login page')


def test_viewer_sees_cards_update_live():
    login('vera')
    assert len(driver.find_elements(By.CSS_SELECTOR, 'article.card')) == 3
    seen = set()
    end = time.time() + 5
    while time.time() < end and len(seen) < 4:
        seen.add(value_text('rig-1/left', 'pressure'))
        time.sleep(0.3)
    seen.discard(None)
    assert len(seen) >= 3, seen
    # The sparkline has drawn something.
    painted = driver.execute_script(
        "const c = document.querySelector('article.card[data-board=\"rig-1/left\"] canvas.spark');"
        "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n;")
    assert painted > 20, painted
    # The alarm shows on its card.
    alarm = driver.find_element(By.CSS_SELECTOR, 'article.card[data-board="rig-1/right"] li.alarm')
    assert 'pressureHigh' in alarm.text


def test_viewer_has_no_all_off_and_is_refused():
    assert driver.find_elements(By.CSS_SELECTOR, 'button.alloff') == []
    assert driver.find_elements(By.CSS_SELECTOR, 'button.ack') == []
    before = len(lab.requests_of(rig1))
    # The request made by hand, with the page's own CSRF token.
    status = driver.execute_async_script(
        "const done = arguments[0];"
        "fetch('/api/boards/rig-1/left/all-off', {method: 'POST', credentials: 'same-origin',"
        " headers: {'Content-Type': 'application/json', 'X-CSRF-Token': Hub.me.csrf}, body: '{}'})"
        ".then(r => done(r.status));")
    assert status == 403, status
    time.sleep(0.5)
    assert len(lab.requests_of(rig1)) == before


def test_operator_all_off_reaches_node():
    login('olga')
    buttons = driver.find_elements(By.CSS_SELECTOR, 'button[data-alloff-board="rig-1/left"]')
    assert buttons, 'an operator has All off'
    before = len(lab.requests_of(rig1))
    buttons[0].click()
    wait_for(lambda: len(lab.requests_of(rig1)) > before, 10, 'the request at the node')
    r = lab.requests_of(rig1)[before]
    assert (r['board'], r['user'], r['method']) == ('left', 'olga', 'allOff'), r
    assert abs(r['sent'] / 1000 - time.time()) < 10, r
    wait_for(lambda: 'done' in driver.find_element(By.ID, 'notice').text, 10, 'the answer')
    # All off for the whole node: every board.
    before = len(lab.requests_of(rig1))
    driver.find_element(By.CSS_SELECTOR, 'button[data-alloff-node="rig-1"]').click()
    wait_for(lambda: len(lab.requests_of(rig1)) >= before + 2, 10, 'both boards')
    got = sorted(r['board'] for r in lab.requests_of(rig1)[before:])
    assert got == ['left', 'right'], got


def shoot(name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        driver.save_screenshot(os.path.join(SHOTS, name))


def test_board_page_chart():
    driver.get(url('/board?node=rig-1&board=left'))
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, '#chart canvas'), 10, 'the chart')
    wait_for(lambda: 'points' in driver.find_element(By.ID, 'range-text').text, 10, 'the history')
    # Live: the chart's data grows while it shows the present.
    n0 = driver.execute_script('return Board.data[0].length')
    time.sleep(1.5)
    n1 = driver.execute_script('return Board.data[0].length')
    assert n1 > n0, (n0, n1)
    # Scrolled back: an hour earlier, from the database.
    driver.find_element(By.ID, 'earlier').click()
    wait_for(lambda: not driver.execute_script('return Board.follow'), 5, 'history mode')
    rows = driver.find_elements(By.CSS_SELECTOR, '#events tr')
    assert rows, 'the events table shows the All off commands'
    driver.find_element(By.ID, 'follow').click()
    time.sleep(1)
    shoot('hub-board-desktop.png')


def test_killed_node_turns_grey():
    driver.get(url('/'))
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, 'section.node[data-node="rig-2"]'), 10,
             'the lab')
    time.sleep(2)
    shoot('hub-lab-desktop.png')
    rig2.send_signal(signal.SIGKILL)
    start = time.time()
    wait_for(lambda: 'offline' in driver.find_element(
        By.CSS_SELECTOR, 'section.node[data-node="rig-2"]').get_attribute('class'), 15, 'grey')
    print('grey after %.1f s' % (time.time() - start))
    wait_for(lambda: 'offline' in driver.find_element(
        By.CSS_SELECTOR, 'article.card[data-board="rig-2/bench"]').get_attribute('class'), 5,
        'the card grey')
    assert 'last heard' in driver.find_element(
        By.CSS_SELECTOR, 'section.node[data-node="rig-2"] .node-header').text
    # The other node is not touched.
    assert 'offline' not in driver.find_element(
        By.CSS_SELECTOR, 'section.node[data-node="rig-1"]').get_attribute('class')


def test_phone_size():
    global driver
    cookie = driver.get_cookie('__Host-pvh_session')
    driver.quit()
    driver = browser(390, 844)
    driver.get(url('/login'))
    driver.add_cookie({'name': cookie['name'], 'value': cookie['value'], 'path': '/',
                       'secure': True, 'httpOnly': True, 'sameSite': 'Strict'})
    driver.get(url('/'))
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, 'article.card'), 10, 'the cards')
    time.sleep(1.5)
    # One column, nothing wider than the screen.
    width = driver.execute_script('return document.documentElement.scrollWidth')
    inner = driver.execute_script('return window.innerWidth')
    assert width <= inner, (width, inner)
    lefts = set(driver.execute_script(
        "return [...document.querySelectorAll('section.node[data-node=\"rig-1\"] article.card')]"
        ".map(c => Math.round(c.getBoundingClientRect().left))"))
    assert len(lefts) == 1, lefts
    shoot('hub-lab-phone.png')
    driver.get(url('/board?node=rig-1&board=right'))
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, '#chart canvas'), 10, 'the chart')
    time.sleep(1.5)
    width = driver.execute_script('return document.documentElement.scrollWidth')
    assert width <= inner, (width, inner)
    shoot('hub-board-phone.png')


def test_broker_gone_is_said():
    driver.get(url('/'))
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, 'article.card'), 10, 'the cards')
    assert driver.find_element(By.ID, 'broker').text == ''
    lab.broker.kill()
    wait_for(lambda: 'broker' in driver.find_element(By.ID, 'broker').text, 10, 'the banner')


try:
    code = run([test_login_refused_with_wrong_password, test_viewer_sees_cards_update_live,
                test_viewer_has_no_all_off_and_is_refused, test_operator_all_off_reaches_node,
                test_board_page_chart, test_killed_node_turns_grey, test_phone_size,
                test_broker_gone_is_said])
finally:
    if 'code' not in dir() or code:
        print(lab.log())
    try:
        driver.quit()
    except Exception:  # noqa: BLE001 - gone already
        pass
    lab.close()
sys.exit(code)
