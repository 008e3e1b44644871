#!/usr/bin/env python3
"""The Windows launcher's desktop under Wine on a virtual display of its own: the browser opened
through ShellExecuteW (Wine's browser setting points at a recorder), the stop dialog found by its
title and pressed with the keyboard, the dialog closed by Ctrl+C from elsewhere, and the failure
alert. Wine draws real X windows, so xdotool finds them; the text inside a dialog is drawn by
Wine, not an X property, so only the titles are read here (the texts are constants of
src/platform_windows.cpp). That the launcher closes the dialog itself on a stop from elsewhere
cannot be seen from outside, since the process ends at once either way; here that stop only
leaves no "Stop dialog" line."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from wine_harness import Failures, kill_started, missing_tools, parse_args, start

STOP_TITLE = "Vesnaro 本地播放"
FAILURE_TITLE = "Vesnaro 本地播放启动失败"


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def window_named(title):
    """The id of a window whose name is exactly title, or None."""
    found = subprocess.run(["xdotool", "search", "--name", title], capture_output=True, text=True)
    for wid in found.stdout.split():
        name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True)
        if name.stdout.strip() == title:
            return wid
    return None


def press_return(wid):
    # No window manager: focus the window directly, then a real key event through XTEST.
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "Return"], check=True)


def main():
    args = parse_args()
    if skip := missing_tools("wine", "Xvfb", "xdotool"):
        print(skip)
        return 77
    failures = Failures()
    check = failures.check

    with tempfile.TemporaryDirectory() as base:
        work = os.path.join(base, "work")
        os.makedirs(work)
        with open(os.path.join(work, "index.html"), "w") as f:
            f.write("<h1>work</h1>\n")
        exe = os.path.join(work, "vesnaro-launcher.exe")
        shutil.copy(args.exe, exe)
        # Wine's browser opener runs the first program of this list with the URL.
        recorder = os.path.join(base, "browser.sh")
        opened = os.path.join(base, "opened.txt")
        with open(recorder, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > {opened}\n")
        os.chmod(recorder, stat.S_IRWXU)
        subprocess.run([args.wine_run, args.prefix, "reg", "add",
                        "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d", recorder,
                        "/f"], check=True, capture_output=True)

        # Xvfb picks a free display itself: the lock files in /tmp are shared with every other
        # run on the machine, whatever its network namespace.
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp"], pass_fds=[write_end],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as chosen:
            number = chosen.readline().strip()
        if not number:
            print("Xvfb did not start", file=sys.stderr)
            return 1
        os.environ["DISPLAY"] = f":{number}"
        try:

            # The button: the service stops, nothing on standard error, status 0.
            launcher = start(args, exe)
            wid = wait_for(lambda: window_named(STOP_TITLE), 60, "the stop dialog")
            url = launcher.stdout.readline().decode().strip().split("=", 1)[1]
            lines = wait_for(lambda: os.path.exists(opened) and open(opened).read(), 30,
                             "the browser")
            check("browser arguments", lines.split("\n")[:2], ["1", url])
            press_return(wid)
            _, err = launcher.communicate(timeout=30)
            check("button exit status", launcher.returncode, 0)
            check("button stderr", err.decode(), "")

            # Ctrl+C while the dialog shows: the launcher closes it and writes nothing for it.
            launcher = start(args, exe)
            wid = wait_for(lambda: window_named(STOP_TITLE), 60, "the stop dialog")
            launcher.send_signal(signal.SIGINT)
            _, err = launcher.communicate(timeout=30)
            check("ctrl_c exit status", launcher.returncode, 0)
            check("ctrl_c stderr", err.decode(), "")

            # A failure: its line, then the alert, and status 1 only once the alert is dismissed.
            launcher = start(args, exe, "-root", "Z:" + os.path.join(base, "missing"))
            wid = wait_for(lambda: window_named(FAILURE_TITLE), 60, "the failure alert")
            time.sleep(0.5)
            check("alert holds the exit", launcher.poll(), None)
            press_return(wid)
            _, err = launcher.communicate(timeout=30)
            check("failure exit status", launcher.returncode, 1)
            if not err.decode().startswith("Vesnaro Web Launcher: lstat "):
                failures.add(f"failure stderr: {err!r}")
        finally:
            xvfb.terminate()
            xvfb.wait()
    return failures.report("wine_desktop")


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        kill_started()
