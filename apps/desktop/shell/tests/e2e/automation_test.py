#!/usr/bin/env python3
"""The program lets a WebDriver session drive its window only when
KORVEXA_AUTOMATION=1: with it the session sees the app's own page and its
bridge; without it the program refuses the start the driver asks for.
Usage: automation_test.py KORVEXA (inside a loopback-only network namespace)."""

import subprocess
import sys

from webdriver import DesktopSession, WebDriverError, wait_for

korvexa = sys.argv[1]


def inspector_listening():
    """Whether the program itself listens on loopback: the remote inspector
    the driver talks to (the engine's own ports listen on every address)."""
    lines = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    return any("127.0.0.1:" in line and '(("korvexa"' in line for line in lines)


def frame_shown(driver):
    return driver.script("return document.querySelector('nav') !== null && "
                         "typeof window.korvexa === 'object';")


print("with KORVEXA_AUTOMATION=1: a session drives the window")
s = DesktopSession("auto")
try:
    s.driver.start(korvexa)
    url = s.driver.url()
    assert url.startswith("korvexa://app/"), url
    wait_for(lambda: frame_shown(s.driver), 20, "the frame")
    reply = s.driver.call("state")
    assert "ok" in reply and "nearby" in reply["ok"], reply
    # A click through the driver reaches the page: the second page of the
    # navigation becomes the current one.
    buttons = s.driver.find_all("aside nav button")
    assert len(buttons) > 1, buttons
    s.driver.click(buttons[1])
    wait_for(lambda: s.driver.attribute(buttons[1], "aria-current") == "page", 10,
             "the clicked page to become current")
    assert inspector_listening(), "no inspector found while automated"
    sockets = subprocess.run(["ss", "-Htuanp"], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    # A socket both hold was inherited at the web process's launch.
    leaked = [line for line in sockets if '"WebKitWebProces"' in line and '"korvexa"' in line]
    assert not leaked, "the web process holds the engine's sockets:\n" + "\n".join(leaked)
except BaseException:
    print(s.log_text()[-3000:])
    raise
finally:
    s.close()

print("without it: the program refuses the automated start")
s = DesktopSession("refused", automation=False)
try:
    # The driver keeps waiting for a program that already ended: a short wait.
    try:
        s.driver.start(korvexa, timeout=6)
    except (WebDriverError, TimeoutError) as e:
        print("no session:", e)
    else:
        raise AssertionError("a session started without KORVEXA_AUTOMATION=1")
    wait_for(lambda: "automation refused" in s.log_text(), 10, "the refusal")
    assert not inspector_listening(), "a remote inspector listens without KORVEXA_AUTOMATION=1"
finally:
    s.close()
print("passed")
