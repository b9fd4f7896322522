"""The browser the hub's browser tests drive: Debian's Chromium, headless,
with a fresh profile, trusting only the test's own certificate."""
import os
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from hubtest import wait_for


def browser(lab, width=1280, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for a in ('--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync',
              '--user-data-dir=' + tempfile.mkdtemp(dir=lab.dir),
              '--ignore-certificate-errors-spki-list=' + lab.spki,
              '--window-size=%d,%d' % (width, height)):
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


def url(lab, path):
    return 'https://localhost:%d%s' % (lab.port, path)


def login(driver, lab, user, ready_selector, timeout=10):
    driver.delete_all_cookies()
    driver.get(url(lab, '/login'))
    driver.find_element(By.ID, 'user').send_keys(user)
    driver.find_element(By.ID, 'password').send_keys(user + '-password')
    driver.find_element(By.ID, 'login-button').click()
    wait_for(lambda: driver.current_url.rstrip('/') == url(lab, ''), 10, 'the lab page')
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, ready_selector), timeout, 'the cards')
