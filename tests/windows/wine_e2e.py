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

from wine_harness import Failures, kill_started, missing_tools, parse_args, start

READY = re.compile(rb"VESNARO_WEB_URL=(http://127\.0\.0\.1:(\d+)/)\r?\n")
FIRST_PORT = 18760
# Larger than any socket buffer, so the send waits for room, the path a browser's slow read takes.
BIG = bytes(range(256)) * (24 * 4096)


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
    with open(os.path.join(work, "assets", "big.bin"), "wb") as f:
        f.write(BIG)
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
    def __init__(self, args, exe, launcher_args):
        self.proc = start(args, exe, *launcher_args)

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


def request(port, head):
    """The raw response to one request on its own connection, read until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head.encode())
        data = b""
        while chunk := s.recv(1 << 20):
            data += chunk
    return data


def slow_download(port, path):
    """The body of a GET whose reader waits before it reads, so the launcher first fills the
    socket and has to wait for room."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  "Connection: close\r\n\r\n".encode())
        time.sleep(0.5)
        data = b""
        while chunk := s.recv(1 << 20):
            data += chunk
    return data.split(b"\r\n\r\n", 1)[1]


def transfer_cases(port, failures):
    """Bodies by the copy path Windows takes: whole, slowly, in ranges, and none for HEAD."""
    failures.check("big_file_slow_reader", slow_download(port, "/assets/big.bin") == BIG, True)
    host = f"Host: 127.0.0.1:{port}\r\nConnection: close\r\n"
    ranged = request(port, f"GET /assets/big.bin HTTP/1.1\r\n{host}Range: bytes=1000-1999\r\n\r\n")
    head, body = ranged.split(b"\r\n\r\n", 1)
    failures.check("range_status", head.split(b"\r\n")[0], b"HTTP/1.1 206 Partial Content")
    failures.check("range_content_range", b"Content-Range: bytes 1000-1999/%d" % len(BIG) in head,
                   True)
    failures.check("range_body", body, BIG[1000:2000])
    multi = request(port, f"GET /assets/big.bin HTTP/1.1\r\n{host}Range: bytes=0-0,2-2\r\n\r\n")
    failures.check("multipart_type", b"Content-Type: multipart/byteranges; boundary=" in multi,
                   True)
    failures.check("multipart_parts", multi.count(b"Content-Range: bytes "), 2)
    headed = request(port, f"HEAD /assets/big.bin HTTP/1.1\r\n{host}\r\n")
    head, body = headed.split(b"\r\n\r\n", 1)
    failures.check("head_length", b"Content-Length: %d" % len(BIG) in head, True)
    failures.check("head_body", body, b"")


def open_session(port):
    """A session stream, its head and first event read; left open for the stop to end."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"GET /__vesnaro/session HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    data = b""
    while b"data: vesnaro-session-ready" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return s, data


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
        launcher = Launcher(args, exe, ["-no-browser"])
        ready = launcher.ready_url()
        busy.close()
        if ready is None:
            status, err = launcher.finish()
            print(f"launcher ended before its ready line: {status} {err}", file=sys.stderr)
            return 1
        url, port = ready
        failures.check("next_port_when_first_busy", port, FIRST_PORT + 1)
        serving_cases(port, failures)
        transfer_cases(port, failures)
        # Ctrl+C with a session stream open: the stream ends through the stop, well in time.
        session, opened = open_session(port)
        failures.check("session_type", b"Content-Type: text/event-stream" in opened, True)
        failures.check("session_ready_event", b"data: vesnaro-session-ready\n\n" in opened, True)
        stopped_at = time.monotonic()
        launcher.proc.send_signal(signal.SIGINT)
        status, err = launcher.finish()
        failures.check("stop_with_session_within_deadline", time.monotonic() - stopped_at < 3, True)
        session.close()
        failures.check("ctrl_c exit status", status, 0)
        failures.check("ctrl_c stderr", err, "")

        # A missing root: the failure line and status 1, before any port is bound.
        missing = "Z:" + os.path.join(base, "missing")
        launcher = Launcher(args, exe, ["-no-browser", "-root", missing])
        status, err = launcher.finish()
        failures.check("missing_root exit status", status, 1)
        if not re.fullmatch(r"Vesnaro Web Launcher: lstat \S+missing: no such file or directory"
                            r"\r?\n", err):
            failures.add(f"missing_root stderr: {err!r}")

        # The command line as on every system: a bad option's message and the usage, status 2.
        launcher = Launcher(args, exe, ["-bogus"])
        status, err = launcher.finish()
        failures.check("bad_option exit status", status, 2)
        if not re.match(r"flag provided but not defined: -bogus\r?\nUsage of \S+:\r?\n", err):
            failures.add(f"bad_option stderr: {err!r}")
    return failures.report("wine_e2e")


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        kill_started()
