#!/usr/bin/env python3
"""The cross-built vesnaro-launcher.exe under Wine, driven as a player's browser and terminal
would: through its ready line, HTTP over loopback, its standard error and exit status.

What Wine cannot show is left out, not faked: NTFS links and junctions made by Windows itself
(Wine's links are the Unix ones below, which Windows calls see through), 8.3 short names (Wine
makes none on a Unix folder), and a real console window's close (CTRL_CLOSE_EVENT); Ctrl+C is
SIGINT, which Wine hands to the console handler as CTRL_C_EVENT."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from wine_harness import Failures, missing_tools, parse_args

READY = re.compile(rb"VESNARO_WEB_URL=(http://127\.0\.0\.1:(\d+)/)\r?\n")
FIRST_PORT = 18760


def build_tree(base):
    """A work and, beside it, the files its links lead out to (each present, so a 404 shows the
    guard, not a missing target)."""
    work = os.path.join(base, "work")
    outside = os.path.join(base, "outside")
    for d in (os.path.join(work, "assets"), os.path.join(work, "static"), outside):
        os.makedirs(d)
    files = {
        "work/index.html": "<h1>work</h1>\n",
        "work/assets/a.txt": "abc\n",
        "work/assets/m.vsnx": "registry type\n",
        "work/assets/m.js": "export {};\n",
        "work/static/real.txt": "real\n",
        "outside/secret.txt": "secret\n",
    }
    for name, text in files.items():
        with open(os.path.join(base, name), "w") as f:
            f.write(text)
    links = {
        "work/assets/file-out": "../../outside/secret.txt",
        "work/assets/dir-out": "../../outside",
        "work/assets/abs-out": os.path.join(outside, "secret.txt"),
        "work/assets/inside": "../static/real.txt",
    }
    for name, target in links.items():
        os.symlink(target, os.path.join(base, name))
    return work


class Launcher:
    def __init__(self, wine_run, prefix, exe, args):
        self.proc = subprocess.Popen([wine_run, prefix, exe, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)

    def ready_url(self, limit=60):
        """The service URL from the ready line, or None when the launcher ended first."""
        out = b""
        deadline = time.monotonic() + limit
        os.set_blocking(self.proc.stdout.fileno(), False)
        while time.monotonic() < deadline:
            chunk = self.proc.stdout.read() or b""
            out += chunk
            m = READY.search(out)
            if m:
                return m.group(1).decode(), int(m.group(2))
            if self.proc.poll() is not None:
                return None
            time.sleep(0.05)
        raise AssertionError(f"no ready line within {limit}s: {out!r}")

    def finish(self, limit=30):
        try:
            out, err = self.proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        return self.proc.returncode, err.decode("utf-8", "replace")


def get(port, path, headers=None):
    """Status and body of one GET, the path sent as written."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
        for k, v in (headers or {}).items():
            head = head.replace(f"Host: 127.0.0.1:{port}\r\n", "") if k == "Host" else head
            head += f"{k}: {v}\r\n"
        s.sendall((head + "\r\n").encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    status = int(data.split(b" ", 2)[1])
    return status, data.split(b"\r\n\r\n", 1)[1]


def content_type(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.headers["Content-Type"]


def register_types(wine_run, prefix):
    """Content Type values as a Windows machine's registry may carry them: one for a type the
    built-ins lack, and an editor's text/plain for ".js", which our own types must outrank."""
    for ext, mime in ((".vsnx", "application/x-vesnaro-test"), (".js", "text/plain")):
        subprocess.run([wine_run, prefix, "reg", "add", f"HKCR\\{ext}", "/v", "Content Type",
                        "/d", mime, "/f"], check=True, capture_output=True)


def serving_cases(port, failures):
    cases = [  # name, path, status, body (None: not checked)
        ("index", "/", 200, b"<h1>work</h1>\n"),
        ("asset", "/assets/a.txt", 200, b"abc\n"),
        ("link_inside", "/assets/inside", 200, b"real\n"),
        ("file_link_out", "/assets/file-out", 404, b"404 page not found\n"),
        ("folder_link_out", "/assets/dir-out/secret.txt", 404, b"404 page not found\n"),
        ("absolute_link_out", "/assets/abs-out", 404, b"404 page not found\n"),
        ("device_nul_txt", "/assets/nul.txt", 404, b"404 page not found\n"),
        ("device_con", "/assets/CON", 404, b"404 page not found\n"),
        ("device_com1_lower", "/assets/com1.png", 404, b"404 page not found\n"),
        ("trailing_dot", "/assets/a.txt.", 404, b"404 page not found\n"),
        ("trailing_space", "/assets/a.txt%20", 404, b"404 page not found\n"),
        ("stream", "/assets/a.txt::$DATA", 404, b"404 page not found\n"),
        ("exe_beside_index", "/vesnaro-launcher.exe", 404, b"404 page not found\n"),
        ("folder", "/assets", 404, b"404 page not found\n"),
    ]
    for name, path, status, body in cases:
        got = get(port, path)
        failures.check(name, got[0], status)
        if body is not None:
            failures.check(name + " body", got[1], body)
    failures.check("registry_type", content_type(port, "/assets/m.vsnx"),
          "application/x-vesnaro-test")
    failures.check("builtin_over_registry", content_type(port, "/assets/m.js"),
          "application/javascript")  # the launcher's own table, over both
    # The gate: only our own host and origin.
    failures.check("foreign_host", get(port, "/", {"Host": "localhost:%d" % port})[0], 403)
    failures.check("foreign_origin", get(port, "/", {"Origin": "http://example.com"})[0], 403)


def main():
    args = parse_args()
    if skip := missing_tools("wine"):
        print(skip)
        return 77
    failures = Failures()
    with tempfile.TemporaryDirectory() as base:
        work = build_tree(base)
        exe = os.path.join(work, "vesnaro-launcher.exe")
        shutil.copy(args.exe, exe)
        register_types(args.wine_run, args.prefix)

        # The default work: the folder that holds the .exe. A listener of our own holds the
        # first port, so the launcher must take the next.
        busy = socket.socket()
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past earlier runs' TIME_WAIT
        busy.bind(("127.0.0.1", FIRST_PORT))
        busy.listen()
        launcher = Launcher(args.wine_run, args.prefix, exe, ["-no-browser"])
        ready = launcher.ready_url()
        busy.close()
        if ready is None:
            status, err = launcher.finish()
            print(f"launcher ended before its ready line: {status} {err}", file=sys.stderr)
            return 1
        url, port = ready
        failures.check("next_port_when_first_busy", port, FIRST_PORT + 1)
        serving_cases(port, failures)
        launcher.proc.send_signal(signal.SIGINT)
        status, err = launcher.finish()
        failures.check("ctrl_c exit status", status, 0)
        failures.check("ctrl_c stderr", err, "")

        # A missing root: the failure line and status 1, before any port is bound.
        missing = "Z:" + os.path.join(base, "missing")
        launcher = Launcher(args.wine_run, args.prefix, exe, ["-no-browser", "-root", missing])
        status, err = launcher.finish()
        failures.check("missing_root exit status", status, 1)
        if not re.fullmatch(r"Vesnaro Web Launcher: lstat \S+missing: no such file or directory"
                            r"\r?\n", err):
            failures.add(f"missing_root stderr: {err!r}")
    return failures.report("wine_e2e")


if __name__ == "__main__":
    sys.exit(main())
