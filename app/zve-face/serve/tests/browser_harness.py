"""Headless chromium through chromedriver for the page's tests.
`page_test_inputs` reads a test's arguments and exits with SKIP when an input,
selenium, chromium, chromedriver or ffmpeg is missing; `browser` starts a
driver with the flags every such test wants."""

import os
import shutil
import sys

from serve_harness import SKIP, inputs

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def page_test_inputs(usage):
    """For a test run as `test.py ZVE_FACE_BINARY OUTPUT_DIR`: (binary, output
    folder, made, networks folder, photos folder); exits with `usage` on other
    arguments and with SKIP when an input or a browser tool is missing."""
    if len(sys.argv) != 3:
        sys.exit(usage)
    binary, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    nets, photos = inputs()
    need_browser()
    os.makedirs(out, exist_ok=True)
    return binary, out, nets, photos


def need_browser():
    """Exits with SKIP unless selenium, chromium, chromedriver and ffmpeg are here."""
    try:
        import selenium.webdriver  # noqa: F401
    except ImportError:
        print("skipped: needs python3-selenium")
        sys.exit(SKIP)
    for tool in (CHROMIUM, CHROMEDRIVER, shutil.which("ffmpeg")):
        if not tool or not os.path.exists(tool):
            print("skipped: needs chromium, chromium-driver and ffmpeg")
            sys.exit(SKIP)


def browser(window, *flags):
    """A headless chromium driver with a window of `window` ("W,H") and `flags` added."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=" + window) + flags:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def texts(driver, selector):
    """The text of every element `selector` matches, read in one script (the
    page replaces these lists with every answer)."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0]), e => e.textContent)", selector)
