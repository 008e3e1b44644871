#!/usr/bin/env python3
"""Runs every workload against the launcher and nginx side by side and writes the table.

Usage: bench.py BUILD_DIR TOOLS_DIR   (bench/run.sh builds the tools and calls this)
Environment: BENCH_RUNS (runs per figure, default 7), BENCH_SECONDS (per load run, default 4),
BENCH_STREAMS (session streams held, default 10000), BENCH_RESULTS (output Markdown file).
Loopback only; every run is bounded in time; only processes started here are stopped, by pid.
"""

import datetime
import http.client
import json
import os
import platform
import random
import resource
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = int(os.environ.get("BENCH_RUNS", "7"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "4"))
STREAMS = int(os.environ.get("BENCH_STREAMS", "10000"))
STARTUP_RUNS = 20
IDLE_SECONDS = 10
HOLD_SECONDS = 7  # three heartbeats for every stream after the last one opened
STRACE_REQUESTS = 10000
INSTRUCTION_WARMUP, INSTRUCTION_REQUESTS = 1000, 10000
BIG_SIZE = 256 * 1024 * 1024
TILE = "/assets/bench/tile-4k.png"
BIG = "/assets/media/level-pack.bin"
VIDEO = "/assets/media/intro.mp4"
LAUNCHER, NGINX = "launcher", "nginx"


def log(text):
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


class Processes:
    """Every process this run started, so each one is stopped by its own pid on the way out."""

    def __init__(self):
        self.started = []  # (Popen, stop signal, extra pids that belong to it)

    def start(self, argv, stop_signal, **kwargs):
        proc = subprocess.Popen(argv, **kwargs)
        self.started.append([proc, stop_signal, []])
        return proc

    def adopt(self, proc, pids):
        for entry in self.started:
            if entry[0] is proc:
                entry[2] = list(pids)

    def stop(self, proc, timeout=10.0):
        """Stops proc with its own signal; returns its exit status (None when it had to be killed)."""
        entry = next((e for e in self.started if e[0] is proc), None)
        if entry is None or proc.poll() is not None:
            return proc.poll()
        os.kill(proc.pid, entry[1])
        try:
            status = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            log(f"pid {proc.pid} ignored its stop signal; killing it")
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            status = None
        for pid in entry[2]:  # workers whose master had to be killed
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.started.remove(entry)
        return status

    def stop_all(self):
        for entry in list(reversed(self.started)):
            self.stop(entry[0], timeout=5.0)


# ---- the work directory -------------------------------------------------------------------

GAME_KINDS = [  # extension, folder, weight, is text
    ("png", "img", 70, False), ("json", "data", 40, True), ("js", "scripts", 25, True),
    ("mp3", "audio", 20, False), ("webp", "img", 15, False), ("svg", "ui", 10, True),
    ("css", "styles", 5, True), ("wasm", "bin", 3, False), ("woff2", "fonts", 4, False),
    ("bin", "data", 8, False),
]


def game_asset_bytes(rng, kind, size):
    ext, _, _, is_text = kind
    if is_text:
        alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789 {}[]:,\"\n"
        return bytes(rng.choice(alphabet) for _ in range(size)) if size < 4096 else (
            bytes(rng.choice(alphabet) for _ in range(4096)) * (size // 4096 + 1))[:size]
    head = b"\x89PNG\r\n\x1a\n" if ext == "png" else b""
    return (head + rng.randbytes(size))[:size]


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = min(left, 8 << 20)
            f.write(os.urandom(chunk))
            left -= chunk


def make_work(root):
    """index.html, one 4 KiB tile, ~200 game assets of 1-64 KiB, two 256 MiB files."""
    rng = random.Random(20240)
    for folder in ("bench", "media"):
        os.makedirs(os.path.join(root, "work", "assets", folder), exist_ok=True)
    work = os.path.join(root, "work")
    with open(os.path.join(work, "index.html"), "w") as f:
        f.write("<!doctype html>\n<html><head><meta charset=utf-8><title>Bench</title>"
                "<link rel=stylesheet href=assets/styles/s0.css></head>\n<body>"
                + "<div class=tile></div>\n" * 60 + "<script src=assets/scripts/s0.js></script>"
                "</body></html>\n")
    with open(os.path.join(work, TILE.lstrip("/")), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + rng.randbytes(4096 - 8))
    paths = ["/", "/index.html"]
    weights = [k[2] for k in GAME_KINDS]
    for i in range(200):
        kind = rng.choices(GAME_KINDS, weights)[0]
        size = int(2 ** rng.uniform(10, 16))
        rel = f"assets/{kind[1]}/{kind[1][0]}{i}.{kind[0]}"
        os.makedirs(os.path.join(work, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(work, rel), "wb") as f:
            f.write(game_asset_bytes(rng, kind, size))
        paths.append("/" + rel)
    write_random(os.path.join(work, BIG.lstrip("/")), BIG_SIZE)
    write_random(os.path.join(work, VIDEO.lstrip("/")), BIG_SIZE)
    paths_file = os.path.join(root, "asset-paths.txt")
    with open(paths_file, "w") as f:
        f.write("\n".join(paths) + "\n")
    sizes = [os.path.getsize(os.path.join(work, p.lstrip("/") or "index.html")) for p in paths]
    return work, paths_file, paths, sizes


# ---- servers --------------------------------------------------------------------------------

def free_port():
    """An ephemeral port outside the playback range, which the launcher takes."""
    import socket
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if not 18760 <= port <= 18769:
            return port


def children_of(pid):
    pids = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            pids += [int(p) for p in f.read().split()]
    return pids


def wait_answer(port, timeout=10.0):
    limit = time.monotonic() + timeout
    while time.monotonic() < limit:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/")
            status = conn.getresponse().status
            conn.close()
            if status == 200:
                return True
        except OSError:
            time.sleep(0.02)
    return False


def nginx_config(root, work, workers, port, name, single_process=False):
    prefix = os.path.join(root, name)
    os.makedirs(os.path.join(prefix, "body"), exist_ok=True)
    with open(os.path.join(HERE, "nginx.conf.in")) as f:
        text = f.read()
    # Workers run as the launcher's user, so they read the private temporary tree alike.
    user_line = "user root;" if os.geteuid() == 0 else ""
    for key, value in (("USER_LINE", user_line), ("WORKERS", str(workers)), ("PREFIX", prefix),
                       ("PORT", str(port)), ("ROOT", work)):
        text = text.replace(f"@{key}@", value)
    if single_process:  # a tracer that follows one process sees all the work
        text = text.replace("master_process on;", "master_process off;")
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(text)
    return ["/usr/sbin/nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")]


def start_nginx(procs, root, work, workers, name="nginx"):
    port = free_port()
    argv = nginx_config(root, work, workers, port, name)
    proc = procs.start(argv, signal.SIGTERM, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if not wait_answer(port):
        procs.stop(proc)
        raise RuntimeError(f"nginx did not answer on port {port}; see {root}/{name}/error.log")
    time.sleep(0.2)  # workers fork after the master answers through the first of them
    procs.adopt(proc, children_of(proc.pid))
    return {"name": NGINX, "proc": proc, "port": port, "argv": argv}


def start_launcher(procs, binary, work, root, name="launcher", env=None, prefix=(), timeout=10):
    """Returns the server, or the reason it could not start."""
    import select
    err_path = os.path.join(root, f"{name}.stderr")
    err = open(err_path, "wb")
    proc = procs.start(list(prefix) + [binary, "-no-browser", "-root", work], signal.SIGINT,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, env=env)
    err.close()
    seen = b""
    limit = time.monotonic() + timeout
    while b"\n" not in seen and time.monotonic() < limit and proc.poll() is None:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    match = re.match(rb"VESNARO_WEB_URL=http://127\.0\.0\.1:(\d+)/\n", seen)
    if not match:
        status = procs.stop(proc)
        with open(err_path, "rb") as f:
            tail = f.read()[-600:].decode(errors="replace").strip()
        return None, (f"no ready line (exit status {status}, stdout {seen[:120]!r}, "
                      f"stderr {tail!r})")
    return {"name": LAUNCHER, "proc": proc, "port": int(match.group(1)), "stderr": err_path}, None


def check_server(server, work, paths):
    """The load figures count only if the server answers the workload requests correctly."""
    def get(path, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", server["port"], timeout=10)
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        return resp.status, body

    def expect(path, want_status, want_body, headers=None):
        status, body = get(path, headers)
        if status != want_status or body != want_body:
            raise RuntimeError(f"{server['name']}: GET {path} {headers or ''} gave {status}, "
                               f"{len(body)} bytes; wanted {want_status}, {len(want_body)} bytes")

    def content(path, first=0, length=None):
        with open(os.path.join(work, path.lstrip("/") or "index.html"), "rb") as f:
            f.seek(first)
            return f.read() if length is None else f.read(length)

    for path in [TILE, paths[0]] + random.Random(1).sample(paths, 10):
        expect(path, 200, content(path))
    first = 123_457_000
    expect(VIDEO, 206, content(VIDEO, first, 65536),
           {"Range": f"bytes={first}-{first + 65535}"})
    status, body = get(BIG)
    if status != 200 or len(body) != BIG_SIZE:
        raise RuntimeError(f"{server['name']}: GET {BIG} gave {status}, {len(body)} bytes")


# ---- load workloads -------------------------------------------------------------------------

def run_wrk(server, threads, conns, path, script, script_args=(), seconds=SECONDS):
    url = f"http://127.0.0.1:{server['port']}{path}"
    argv = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--timeout", "5s",
            "-s", os.path.join(HERE, "wrk", script), url]
    if script_args:
        argv += ["--"] + list(script_args)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 30)
    line = next((l for l in out.stdout.splitlines() if l.startswith("BENCH_JSON ")), None)
    if out.returncode != 0 or line is None:
        raise RuntimeError(f"wrk failed: {out.stdout[-400:]} {out.stderr[-400:]}")
    r = json.loads(line[len("BENCH_JSON "):])
    r["rps"] = r["requests"] / (r["durationUs"] / 1e6)
    r["p99Ms"] = r["p99Us"] / 1000.0
    r["errors"] = sum(r[k] for k in ("connectErrors", "readErrors", "writeErrors",
                                     "statusErrors", "timeouts"))
    r["bytesPerRequest"] = r["bytes"] / max(1, r["requests"])
    return r


def run_download(server, tools, clients, seconds=SECONDS):
    argv = [os.path.join(tools, "download"), "--port", str(server["port"]), "--path", BIG,
            "--clients", str(clients), "--seconds", str(seconds)]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    if out.returncode != 0:
        raise RuntimeError(f"download failed: {out.stderr.strip()}")
    r = json.loads(out.stdout)
    r["errors"] = 0
    return r


def load_workloads(paths_file, mean_asset):
    """id, title, runner(server, tools, seconds) -> result, metrics, body bytes per response."""
    return [
        ("1", "4 KiB asset, keep-alive, 64 connections (wrk -t2 -c64)",
         lambda s, t, d: run_wrk(s, 2, 64, TILE, "report.lua", seconds=d), ["rps", "p99Ms"],
         4096),
        ("1", "4 KiB asset, keep-alive, 1 connection (wrk -t1 -c1)",
         lambda s, t, d: run_wrk(s, 1, 1, TILE, "report.lua", seconds=d), ["rps", "p99Ms"],
         4096),
        ("2", "start-up mix cycling over the work's paths (wrk -t2 -c64, assets.lua)",
         lambda s, t, d: run_wrk(s, 2, 64, "/", "assets.lua", [paths_file], seconds=d),
         ["rps", "p99Ms"], mean_asset),
        ("3", "256 MiB file, 1 client", lambda s, t, d: run_download(s, t, 1, d),
         ["mbPerSecond"], None),
        ("3", "256 MiB file, 4 clients at once", lambda s, t, d: run_download(s, t, 4, d),
         ["mbPerSecond"], None),
        ("4", "random 64 KiB ranges of the 256 MiB video (wrk -t2 -c64, ranges.lua)",
         lambda s, t, d: run_wrk(s, 2, 64, VIDEO, "ranges.lua", [VIDEO, str(BIG_SIZE)],
                                 seconds=d), ["rps", "p99Ms"], 65536),
    ]


def check_load_result(name, result, expected_bytes):
    problems = []
    if result["errors"]:
        problems.append(f"{result['errors']} errors")
    if expected_bytes is not None:
        per = result["bytesPerRequest"]
        if not expected_bytes <= per <= expected_bytes * 1.1 + 600:
            problems.append(f"{per:.0f} bytes per response, expected about {expected_bytes:.0f}")
    if problems:
        log(f"  {name}: " + "; ".join(problems))
    return problems


def machine_ticks():
    """(stolen, all) clock ticks of every CPU from /proc/stat: time the hypervisor gave to
    someone else, and all time."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    return fields[7] if len(fields) > 7 else 0, sum(fields[:8])


def timed_run(server, tools, runner, seconds):
    """One run, with the CPU that the server and the load client spent on it."""
    pids = process_pids(server)
    before, client_before = cpu_snapshot(pids)[0], resource.getrusage(resource.RUSAGE_CHILDREN)
    ticks_before = machine_ticks()
    r = runner(server, tools, seconds)
    ticks_after = machine_ticks()
    after, client_after = cpu_snapshot(pids)[0], resource.getrusage(resource.RUSAGE_CHILDREN)
    elapsed = ticks_after[1] - ticks_before[1]
    r["stolenShare"] = (ticks_after[0] - ticks_before[0]) / elapsed if elapsed > 0 else 0.0
    r["serverCpuMs"] = (after - before) / 1e6
    client = (client_after.ru_utime + client_after.ru_stime
              - client_before.ru_utime - client_before.ru_stime)
    r["clientCpuShare"] = client / seconds
    if "requests" in r:
        r["serverCpuUsPerUnit"] = r["serverCpuMs"] * 1000 / max(1, r["requests"])
    else:
        r["serverCpuUsPerUnit"] = r["serverCpuMs"] * 1000 / max(1, r["bodyBytes"] / (1 << 20))
    return r


def measure_load(servers, tools, workloads):
    results = []  # per workload: {server: [result...]}, problems
    for wid, title, runner, metrics, expected in workloads:
        log(f"workload {wid}: {title}")
        per = {s["name"]: [] for s in servers}
        problems = []
        for s in servers:  # warm-up, not counted
            if s["proc"].poll() is None:
                runner(s, tools, 1)
        for i in range(RUNS):
            order = servers if i % 2 == 0 else list(reversed(servers))
            for s in order:
                if s["proc"].poll() is not None:
                    continue
                r = timed_run(s, tools, runner, SECONDS)
                problems += [f"{s['name']}: {p}" for p in check_load_result(s["name"], r, expected)]
                per[s["name"]].append(r)
                log(f"  {s['name']} run {i + 1}: " + ", ".join(f"{m}={r[m]:.2f}" for m in metrics))
                gone = exit_report(s)
                if gone:
                    problems.append(gone)
                    log("  " + gone)
        results.append({"id": wid, "title": title, "metrics": metrics, "runs": per,
                        "problems": sorted(set(problems))})
    return results


# ---- start-up -------------------------------------------------------------------------------

def measure_startup(tools, binary, work, root, workers):
    timer = os.path.join(tools, "startup_timer")
    out = {}
    argv = [timer, "--mode", "ready", "--runs", str(STARTUP_RUNS), "--stop-signal",
            str(int(signal.SIGINT)), "--", binary, "-no-browser", "-root", work]
    if binary:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=STARTUP_RUNS * 15)
        out[LAUNCHER] = json.loads(r.stdout) if r.returncode == 0 else {"error": r.stderr.strip()}
    port = free_port()
    nginx_argv = nginx_config(root, work, workers, port, "nginx-startup")
    argv = [timer, "--mode", "answer", "--port", str(port), "--runs", str(STARTUP_RUNS),
            "--stop-signal", str(int(signal.SIGTERM)), "--"] + nginx_argv
    r = subprocess.run(argv, capture_output=True, text=True, timeout=STARTUP_RUNS * 15)
    out[NGINX] = json.loads(r.stdout) if r.returncode == 0 else {"error": r.stderr.strip()}
    return out


# ---- idle resources and session streams -----------------------------------------------------

def process_pids(server):
    pid = server["proc"].pid
    return [pid] + (children_of(pid) if server["name"] == NGINX else [])


def rss_kb(pids):
    """None once a process has exited (a zombie has no resident size)."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            m = re.search(r"VmRSS:\s+(\d+)", f.read())
        if not m:
            return None
        total += int(m.group(1))
    return total


def exit_report(server):
    """Why a server is gone: its exit status and the end of its standard error."""
    status = server["proc"].poll()
    if status is None:
        return None
    tail = ""
    if server.get("stderr"):
        with open(server["stderr"], "rb") as f:
            tail = f.read()[-300:].decode(errors="replace").strip()
    return f"{server['name']} exited with status {status}" + (f": {tail!r}" if tail else "")


def pss_kb(pids):
    """Proportional set size: shared pages split between the processes that map them."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            total += int(re.search(r"Pss:\s+(\d+)", f.read()).group(1))
    return total


def cpu_snapshot(pids):
    """Nanoseconds on CPU over all threads (scheduler accounting), clock ticks, context switches."""
    ns, switches, ticks = 0.0, 0, 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/sched") as f:
                    text = f.read()
            except FileNotFoundError:
                continue
            ns += float(re.search(r"se\.sum_exec_runtime\s*:\s*([\d.]+)", text).group(1)) * 1e6
            switches += int(re.search(r"\bnr_switches\s*:\s*(\d+)", text).group(1))
    return ns, ticks, switches


def measure_idle(servers):
    pids = {s["name"]: process_pids(s) for s in servers}
    before = {n: cpu_snapshot(p) for n, p in pids.items()}
    time.sleep(IDLE_SECONDS)
    after = {n: cpu_snapshot(p) for n, p in pids.items()}
    hz = os.sysconf("SC_CLK_TCK")
    out = {}
    for n in pids:
        out[n] = {"cpuMs": (after[n][0] - before[n][0]) / 1e6,
                  "tickMs": (after[n][1] - before[n][1]) * 1000.0 / hz,
                  "wakeups": after[n][2] - before[n][2], "threads": count_threads(pids[n])}
    return out


def count_threads(pids):
    return sum(len(os.listdir(f"/proc/{p}/task")) for p in pids)


def open_file_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        return int(re.search(r"Max open files\s+(\d+)", f.read()).group(1))


def measure_streams(server, tools):
    pid = server["proc"].pid
    argv = [os.path.join(tools, "session_holder"), "--port", str(server["port"]), "--pid",
            str(pid), "--streams", str(STREAMS), "--hold-seconds", str(HOLD_SECONDS)]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=HOLD_SECONDS + 120)
    if r.returncode != 0:
        return {"error": r.stderr.strip()}
    out = json.loads(r.stdout)
    time.sleep(2)  # let the server finish the streams the holder closed
    out["rssAfterCloseKb"] = rss_kb([pid])
    out["exited"] = exit_report(server)
    out["bytesPerStream"] = (out["rssPeakKb"] - out["rssBeforeKb"]) * 1024 / max(1, out["ready"])
    out["launcherFileLimit"] = open_file_limit(pid)
    return out


def heap_census(procs, binary, work, root, tools):
    """Live heap by block size, idle and with every stream open: what a stream's bytes are."""
    census = os.path.join(root, "census")
    os.makedirs(census)
    env = dict(os.environ, LD_PRELOAD=os.path.join(tools, "heap_census.so"),
               HEAP_CENSUS_DIR=census)
    server, why = start_launcher(procs, binary, work, root, "launcher-census", env)
    if not server:
        return {"error": why}
    trigger = os.path.join(census, "dump")
    try:
        open(trigger, "w").close()
        wait_gone(trigger)
        argv = [os.path.join(tools, "session_holder"), "--port", str(server["port"]), "--pid",
                str(server["proc"].pid), "--streams", str(STREAMS), "--hold-seconds", "1",
                "--touch-when-open", trigger]
        holder = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        wait_gone(trigger)
        ready = json.loads(holder.stdout)["ready"] if holder.returncode == 0 else 0
    finally:
        procs.stop(server["proc"])
    if not ready:
        return {"error": f"holder failed: {holder.stderr.strip()}"}

    def load(n):
        with open(os.path.join(census, f"census-{n}.txt")) as f:
            return {int(a): (int(b), int(c)) for a, b, c in (l.split() for l in f)}

    idle, held = load(0), load(1)
    rows = []
    for size in set(idle) | set(held):
        blocks = held.get(size, (0, 0))[0] - idle.get(size, (0, 0))[0]
        nbytes = held.get(size, (0, 0))[1] - idle.get(size, (0, 0))[1]
        rows.append((nbytes / ready, blocks / ready, size))
    rows.sort(reverse=True)
    return {"streams": ready, "bytesPerStream": sum(r[0] for r in rows),
            "blocksPerStream": sum(r[1] for r in rows), "rows": rows[:12]}


def wait_gone(path, timeout=10.0):
    limit = time.monotonic() + timeout
    while os.path.exists(path) and time.monotonic() < limit:
        time.sleep(0.02)


# ---- system calls and profile ---------------------------------------------------------------

def read_lines_until(stream, count, timeout):
    """Collects stderr lines in a thread: strace announces each attached thread."""
    lines = []

    def reader():
        for line in stream:
            lines.append(line)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    limit = time.monotonic() + timeout
    while sum("attached" in l for l in lines) < count and time.monotonic() < limit:
        time.sleep(0.05)
    return lines


def strace_counts(procs, server, tools, root):
    pids = [server["proc"].pid] if server["name"] == LAUNCHER else children_of(server["proc"].pid)
    tasks = count_threads(pids)
    out_path = os.path.join(root, f"strace-{server['name']}.txt")
    argv = ["strace", "-c", "-f", "-o", out_path]
    for pid in pids:
        argv += ["-p", str(pid)]
    tracer = procs.start(argv, signal.SIGINT, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    read_lines_until(tracer.stderr, tasks, 10)
    loop = subprocess.run([os.path.join(tools, "request_loop"), "--port", str(server["port"]),
                           "--path", TILE, "--count", str(STRACE_REQUESTS)],
                          capture_output=True, text=True, timeout=300)
    procs.stop(tracer)
    if loop.returncode != 0:
        return {"error": loop.stderr.strip()}
    with open(out_path) as f:
        text = f.read()
    rows = []
    for line in text.splitlines():
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d+\s+)?(\w+)\s*$", line)
        if m and m.group(3) != "total":
            rows.append((m.group(3), int(m.group(1)), int(m.group(2) or 0)))
    rows.sort(key=lambda r: -r[1])
    return {"requests": STRACE_REQUESTS, "rows": rows,
            "perRequest": sum(r[1] for r in rows) / STRACE_REQUESTS}


def callgrind_totals(path):
    """Instructions counted by callgrind, and those inside the rooted open."""
    total = None
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                total = int(line.split()[1])
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                                "--auto=no", path], capture_output=True, text=True,
                               timeout=120).stdout
    rooted = 0
    for line in annotated.splitlines():
        m = re.match(r"\s*([\d,]+) .*vesnaro::fs::openRooted\(", line)
        if m:
            rooted = max(rooted, int(m.group(1).replace(",", "")))
    return total, rooted


def instruction_counts(procs, binary, work, root, tools):
    """User-space instructions per small request under callgrind, from two runs that differ by
    INSTRUCTION_REQUESTS requests, so start-up and shutdown cancel out. One process each (nginx
    without a master); the counts do not depend on the machine's speed."""
    out = {}
    for name in (LAUNCHER, NGINX):
        runs = []
        for count in (INSTRUCTION_WARMUP, INSTRUCTION_WARMUP + INSTRUCTION_REQUESTS):
            data = os.path.join(root, f"callgrind-{name}-{count}.out")
            prefix = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={data}"]
            if name == LAUNCHER:
                server, why = start_launcher(procs, binary, work, root, "launcher-callgrind",
                                             prefix=prefix, timeout=60)
                if not server:
                    return {"error": f"launcher under callgrind: {why}"}
            else:
                port = free_port()
                argv = prefix + nginx_config(root, work, 1, port, "nginx-callgrind", True)
                proc = procs.start(argv, signal.SIGTERM, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if not wait_answer(port, 60):
                    procs.stop(proc)
                    return {"error": "nginx under callgrind did not answer"}
                server = {"proc": proc, "port": port}
            loop = subprocess.run([os.path.join(tools, "request_loop"), "--port",
                                   str(server["port"]), "--path", TILE, "--count", str(count)],
                                  capture_output=True, text=True, timeout=600)
            procs.stop(server["proc"], timeout=60)
            if loop.returncode != 0:
                return {"error": f"{name}: {loop.stderr.strip()}"}
            runs.append(callgrind_totals(data))
        if None in (runs[0][0], runs[1][0]):
            return {"error": f"{name}: no callgrind summary"}
        out[name] = {"perRequest": (runs[1][0] - runs[0][0]) / INSTRUCTION_REQUESTS,
                     "rootedOpen": (runs[1][1] - runs[0][1]) / INSTRUCTION_REQUESTS}
    return out


def instruction_section(counts):
    if "error" in counts:
        return f"Not measured: {counts['error']}."
    mine, theirs = counts[LAUNCHER], counts[NGINX]
    return "\n".join([
        "| server | instructions per request | of them in the rooted open |", "|---|---|---|",
        f"| {LAUNCHER} | {mine['perRequest']:,.0f} | {mine['rootedOpen']:,.0f} |",
        f"| {NGINX} | {theirs['perRequest']:,.0f} | - |", "",
        f"Launcher/nginx: {mine['perRequest'] / theirs['perRequest']:.2f}x. valgrind does not "
        "know openat2 and answers it with ENOSYS, so under callgrind the launcher opens every "
        "file by the segment walk; outside valgrind that open is one openat2 call and the "
        "rooted-open column is almost all gone."])


def perf_profile(server, root):
    """A flat profile of the launcher under workload 1 (64 connections)."""
    data = os.path.join(root, "perf.data")
    rec = subprocess.Popen(["perf", "record", "-F", "999", "-p", str(server["proc"].pid), "-o",
                            data, "--", "sleep", str(SECONDS - 1)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        run_wrk(server, 2, 64, TILE, "report.lua")
    finally:
        rec.wait(timeout=SECONDS + 30)
    if rec.returncode != 0:
        return f"perf record failed: {rec.stderr.strip()[-300:]}"
    sections = []
    views = (["--sort", "dso"], ["--sort", "dso,sym", "--percent-limit", "0.7"],
             ["--sort", "sym", "--percentage", "relative", "--percent-limit", "1", "--dsos",
              "vesnaro-launcher,libc.so.6,libstdc++.so.6,libfmt.so.9.1.0"])
    for view in views:
        rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children"] + view,
                             capture_output=True, text=True, timeout=120)
        lines = [re.sub(r"\s{2,}", "  ", l).rstrip(" -")[:150] for l in rep.stdout.splitlines()
                 if l.strip() and not l.startswith("#")]
        sections.append("\n".join(lines[:25]))
    return "\n\n".join(sections)


# ---- the table ------------------------------------------------------------------------------

METRIC_NAMES = {"rps": "requests/s", "p99Ms": "p99 latency (ms)", "mbPerSecond": "MB/s"}


def spread(values, digits):
    if not values:
        return "n/a"
    fmt = f"{{:,.{digits}f}}"
    return (f"{fmt.format(statistics.median(values))} "
            f"({fmt.format(min(values))}-{fmt.format(max(values))})")


def ratio_cell(mine, theirs):
    if not mine or not theirs or statistics.median(theirs) == 0:
        return "n/a", None
    r = statistics.median(mine) / statistics.median(theirs)
    return f"{r:.2f}x", r


def load_rows(results):
    rows = []
    for w in results:
        for m in w["metrics"]:
            mine = [r[m] for r in w["runs"].get(LAUNCHER, [])]
            theirs = [r[m] for r in w["runs"].get(NGINX, [])]
            digits = 2 if m == "p99Ms" else 0
            text, r = ratio_cell(mine, theirs)
            if m == "p99Ms":
                target, met = "<= 1.0x", (r is not None and r <= 1.0)
            elif m == "mbPerSecond":
                target, met = ">= 0.9x", (r is not None and r >= 0.9)
            else:
                target, met = ">= 1.0x", (r is not None and r >= 1.0)
            if w["problems"]:
                met = False
            rows.append([w["id"], w["title"], METRIC_NAMES[m], spread(mine, digits),
                         spread(theirs, digits), text, target, verdict(met, r)])
    return rows


def verdict(met, r):
    if r is None:
        return "not run"
    return "yes" if met else "**no**"


def startup_rows(startup):
    ms = {n: [v / 1e6 for v in d.get("ns", [])] for n, d in startup.items()}
    text, r = ratio_cell(ms.get(LAUNCHER), ms.get(NGINX))
    return [["5", f"start-up, median of {STARTUP_RUNS}: launcher exec to ready line, "
             "nginx exec to first answered GET /", "ms", spread(ms.get(LAUNCHER, []), 2),
             spread(ms.get(NGINX, []), 2), text, "<= 1.0x", verdict(r is not None and r <= 1.0, r)]]


def resource_rows(idle, rss_idle, streams):
    rows = []
    mine = rss_idle.get(LAUNCHER)
    rows.append(["6", "resident size, idle after start-up", "MiB",
                 f"{mine / 1024:.2f}" if mine else "n/a",
                 f"{rss_idle[NGINX] / 1024:.2f} (PSS, all processes)", "-", "< 8 MiB",
                 verdict(mine is not None and mine < 8 * 1024, mine)])
    per = streams.get("bytesPerStream")
    ok_streams = (streams.get("ready") == STREAMS and not streams.get("closedEarly")
                  and not streams.get("exited"))
    rows.append(["6", f"resident size per session stream, {STREAMS:,} open", "bytes",
                 f"{per:,.0f}" if per is not None else "n/a", "-", "-", "<= 8192",
                 verdict(per is not None and per <= 8192 and ok_streams, per)])
    late = streams.get("latenessMs", {}).get("p99")
    rows.append(["6", f"heartbeat lateness p99, {STREAMS:,} streams", "ms",
                 f"{late:.2f}" if late is not None else "n/a", "-", "-", "< 100",
                 verdict(late is not None and late < 100 and ok_streams and
                         not streams.get("missing"), late)])
    cpu = idle.get(LAUNCHER, {}).get("cpuMs")
    rows.append(["7", f"CPU time over {IDLE_SECONDS} s idle", "ms",
                 f"{cpu:.3f}" if cpu is not None else "n/a",
                 f"{idle[NGINX]['cpuMs']:.3f} (all processes)", "-", "< 5",
                 verdict(cpu is not None and cpu < 5, cpu)])
    return rows


def markdown_table(rows):
    head = ["#", "Workload", "Metric", "Launcher median (min-max)", "nginx median (min-max)",
            "Launcher/nginx", "Target", "Met"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def machine_text():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        m = re.search(r"model name\s*:\s*(.*)", f.read())
        cpu = m.group(1) if m else cpu
    with open("/proc/meminfo") as f:
        mem = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1)) // 1024
    return (f"{os.cpu_count()} CPUs ({cpu}), {mem:,} MiB, Linux {platform.release()}, "
            f"{datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}")


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
        return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


def tool_versions():
    nginx = subprocess.run(["/usr/sbin/nginx", "-v"], capture_output=True, text=True).stderr
    wrk = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.splitlines()
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", os.path.dirname(HERE), "status", "--porcelain", "--",
                            "src", "lib"], capture_output=True, text=True).stdout.strip()
    if dirty:
        commit += " (with uncommitted changes under src/ or lib/ in the working tree)"
    return nginx.strip().replace("nginx version: ", ""), (wrk[0] if wrk else "wrk"), commit


def strace_section(traces):
    parts = []
    for name, t in traces.items():
        if "error" in t:
            parts.append(f"{name}: {t['error']}")
            continue
        lines = [f"**{name}**: {t['perRequest']:.2f} system calls per request "
                 f"({t['requests']:,} GETs of the 4 KiB asset on one keep-alive connection, "
                 "`strace -c -f` on every thread)", "",
                 "| system call | calls | per request | errors |", "|---|---|---|---|"]
        for sc, calls, errors in t["rows"][:14]:
            lines.append(f"| {sc} | {calls:,} | {calls / t['requests']:.3f} | {errors:,} |")
        parts.append("\n".join(lines))
    return "\n\n".join(parts)


def cpu_table(results):
    lines = ["| Workload | launcher CPU (us) | nginx CPU (us) | launcher/nginx | client cores "
             "(launcher, nginx) |", "|---|---|---|---|---|"]
    for w in results:
        def med(name, key):
            runs = w["runs"].get(name, [])
            return statistics.median(r[key] for r in runs) if runs else None
        mine, theirs = med(LAUNCHER, "serverCpuUsPerUnit"), med(NGINX, "serverCpuUsPerUnit")
        cells = [f"{v:.2f}" if v is not None else "n/a" for v in (mine, theirs)]
        ratio = f"{mine / theirs:.2f}x" if mine and theirs else "n/a"
        clients = ", ".join(f"{v:.2f}" if v is not None else "n/a"
                            for v in (med(LAUNCHER, "clientCpuShare"), med(NGINX, "clientCpuShare")))
        lines.append(f"| {w['id']}: {w['title']} | {cells[0]} | {cells[1]} | {ratio} | {clients} |")
    return "\n".join(lines)


def paired_table(results):
    """Round by round: the two servers ran back to back, so a drift in the machine's speed
    shows in both runs of a round and cancels in their ratio."""
    lines = ["| Workload | Metric | launcher ahead in | launcher/nginx per round, median (min-max) "
             "| CPU time stolen by the host, median (max) |", "|---|---|---|---|---|"]
    for w in results:
        mine, theirs = w["runs"].get(LAUNCHER, []), w["runs"].get(NGINX, [])
        for m in w["metrics"]:
            pairs = [(a[m], b[m]) for a, b in zip(mine, theirs) if b[m]]
            if not pairs:
                continue
            ratios = [a / b for a, b in pairs]
            ahead = sum(r < 1.0 if m == "p99Ms" else r > 1.0 for r in ratios)
            stolen = [r.get("stolenShare", 0.0) * 100 for r in mine + theirs]
            lines.append(f"| {w['id']}: {w['title']} | {METRIC_NAMES[m]} | {ahead} of "
                         f"{len(pairs)} rounds | {statistics.median(ratios):.2f}x "
                         f"({min(ratios):.2f}-{max(ratios):.2f}) | "
                         f"{statistics.median(stolen):.0f}% ({max(stolen):.0f}%) |")
    return "\n".join(lines)


def census_section(c):
    if "error" in c:
        return f"Heap census failed: {c['error']}"
    lines = [f"## Live heap per session stream, by block size", "",
             f"A second launcher with `heap_census.so` preloaded; live heap blocks counted with "
             f"all {c['streams']:,} streams open, less the idle count: "
             f"{c['bytesPerStream']:,.0f} bytes in {c['blocksPerStream']:.1f} blocks per stream "
             "(usable sizes, so malloc's own 8-byte headers are not in it).", "",
             "| usable size (bytes) | blocks per stream | bytes per stream |", "|---|---|---|"]
    for nbytes, blocks, size in c["rows"]:
        lines.append(f"| {size:,} | {blocks:.2f} | {nbytes:,.0f} |")
    return "\n".join(lines)


def missed_targets(rows):
    return [f"- workload {r[0]}, {r[1]}, {r[2]}: launcher {r[3]}, nginx {r[4]}, ratio {r[5]} "
            f"(target {r[6]})" for r in rows if r[7] == "**no**"]


# ---- main -----------------------------------------------------------------------------------

def main():
    build, tools = sys.argv[1], sys.argv[2]
    binary = os.path.abspath(os.path.join(build, "vesnaro-launcher"))
    results_path = os.environ.get("BENCH_RESULTS", os.path.join(HERE, "RESULTS.md"))
    workers = min(os.cpu_count(), 4)  # the engine's loops: one per core, at most 4
    procs = Processes()
    root = tempfile.mkdtemp(prefix="vesnaro-bench-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    notes = []
    load_before = os.getloadavg()
    try:
        log(f"generating the work directory in {root}")
        work, paths_file, paths, sizes = make_work(root)
        mean_asset = statistics.mean(sizes)

        nginx = start_nginx(procs, root, work, workers)
        check_server(nginx, work, paths)
        servers = [nginx]
        launcher, why = start_launcher(procs, binary, work, root) if os.path.exists(binary) \
            else (None, f"{binary} not built")
        if launcher:
            try:
                check_server(launcher, work, paths)
                launcher["threads"] = count_threads([launcher["proc"].pid])
                servers.insert(0, launcher)
            except (RuntimeError, OSError) as e:
                why = f"answers wrongly: {e}"
                procs.stop(launcher["proc"])
                launcher = None
        if why:
            notes.append(f"Launcher not measured: {why}.")
            log(notes[-1])

        results = measure_load(servers, tools, load_workloads(paths_file, mean_asset))
        traces, profile = {}, None
        for s in [s for s in servers if s["proc"].poll() is None]:
            log(f"strace -c of {s['name']}")
            traces[s["name"]] = strace_counts(procs, s, tools, root)
        if launcher and launcher["proc"].poll() is None:
            log("perf profile of the launcher under workload 1")
            profile = perf_profile(launcher, root)
        if launcher:
            launcher["exited"] = exit_report(launcher)
            launcher["stopStatus"] = procs.stop(launcher["proc"])
        procs.stop(nginx["proc"])

        log("start-up timing")
        startup = measure_startup(tools, binary if launcher else None, work, root, workers)

        log("idle resources and session streams")
        idle_servers = [start_nginx(procs, root, work, workers, "nginx-idle")]
        fresh = None
        if launcher:
            fresh, why = start_launcher(procs, binary, work, root, "launcher-idle")
            if fresh:
                idle_servers.insert(0, fresh)
            else:
                notes.append(f"Idle launcher did not start: {why}.")
        time.sleep(1)  # let start-up allocations settle before the idle baseline
        rss_idle = {s["name"]: rss_kb(process_pids(s)) for s in idle_servers}
        rss_idle[NGINX] = pss_kb(process_pids(idle_servers[-1]))
        idle = measure_idle(idle_servers)
        streams = measure_streams(fresh, tools) if fresh else {}
        if fresh:
            t0 = time.monotonic()
            streams["stopStatus"] = procs.stop(fresh["proc"])
            streams["stopSeconds"] = time.monotonic() - t0
        census = heap_census(procs, binary, work, root, tools) if fresh else None
        procs.stop_all()
        log("instructions per request under callgrind")
        instructions = instruction_counts(procs, binary, work, root, tools) if launcher else None

        rows = load_rows(results) + startup_rows(startup) + resource_rows(idle, rss_idle, streams)
        report = {
            "rows": rows, "results": results, "startup": startup, "idle": idle,
            "rssIdle": rss_idle, "streams": streams, "census": census, "traces": traces, "profile": profile,
            "instructions": instructions,
            "notes": notes, "launcher": launcher, "workers": workers,
            "elapsed": time.monotonic() - started, "meanAsset": mean_asset,
            "assetCount": len(paths), "build": build, "buildType": build_type(build), "loadavg": (load_before, os.getloadavg()),
        }
        text = render(report)
        print(markdown_table(rows))
        with open(results_path, "w") as f:
            f.write(text)
        log(f"wrote {results_path} in {report['elapsed']:.0f} s")
    finally:
        procs.stop_all()
        shutil.rmtree(root, ignore_errors=True)


def render(rep):
    nginx_version, wrk_version, commit = tool_versions()
    launcher = rep["launcher"] or {}
    streams = rep["streams"]
    out = [
        "# Benchmarks: the launcher beside nginx",
        "",
        f"Command: `bench/run.sh {rep['build']}` with BENCH_RUNS={RUNS} BENCH_SECONDS={SECONDS} "
        f"BENCH_STREAMS={STREAMS} (`make bench` runs `scripts/deps.sh build test bench`, builds "
        f"`build/` and runs `bench/run.sh build` with these defaults). Launcher build type: "
        f"{rep['buildType']}.",
        "",
        f"Machine: {machine_text()}. Launcher at commit {commit}; nginx {nginx_version}; "
        f"{wrk_version.split(' Copyright')[0]}. Whole run: {rep['elapsed']:.0f} s. Load average "
        f"(1 min) before and after: {rep['loadavg'][0][0]:.2f}, {rep['loadavg'][1][0]:.2f}; "
        "anything else running on the machine shows up there and in the min-max spread.",
        "",
        f"Both servers serve the same generated work directory ({rep['assetCount']} paths for "
        f"the mix, mean {rep['meanAsset'] / 1024:.1f} KiB; two 256 MiB files of random bytes) on "
        f"127.0.0.1. nginx runs {rep['workers']} worker processes, one per event-loop thread of "
        f"the launcher (one per core, at most 4; the launcher showed "
        f"{launcher.get('threads', 'n/a')} threads in all), with open_file_cache off, sendfile "
        "on, access_log off, etag off, unlimited keep-alive requests, the same Host check and "
        "allow-list. Each load figure is the median of "
        f"{RUNS} runs of {SECONDS} s (min-max in brackets) after a 1 s warm-up; the servers "
        "alternate run by run. Ratios are launcher/nginx of the medians.",
        "",
    ]
    out += [f"{n}" for n in rep["notes"]] + ([""] if rep["notes"] else [])
    out += [markdown_table(rep["rows"]), ""]
    missed = missed_targets(rep["rows"])
    evaluated = any(r[7] != "not run" for r in rep["rows"])
    out += ["## Missed targets", ""]
    out += (missed or ["None."]) if evaluated else ["None evaluated: the launcher was not measured."]
    out += [""]
    problems = [f"- workload {w['id']} ({w['title']}): " + "; ".join(w["problems"])
                for w in rep["results"] if w["problems"]]
    if problems:
        out += ["Runs that did not answer as expected (their figures do not count):", ""]
        out += problems + [""]
    out += ["## Details", ""]
    out += detail_lines(rep, streams)
    if rep["census"]:
        out += ["", census_section(rep["census"])]
    out += ["", "## Server CPU per request (per MiB for the downloads)", "",
            "Scheduler time of all the server's threads or processes during each run, divided "
            "by the requests (or MiB) it answered; medians. The client column is the load "
            "generator's own CPU in cores: wrk -t2 near 2.0 means the client, not the server, "
            "set the pace.", "", cpu_table(rep["results"])]
    out += ["", "## Round by round", "",
            "Run i of the launcher and run i of nginx form round i and ran back to back; a round's "
            "ratio is free of whatever the machine's speed did between rounds. Ahead means more "
            "requests/s or MB/s, or a lower p99. The last column is the share of all CPU time "
            "that the hypervisor gave to other guests during the runs (steal in /proc/stat): where "
            "it is high, the machine ran at a fraction of its speed and latencies show it.", "",
            paired_table(rep["results"])]
    out += ["", "## System calls per request", "", strace_section(rep["traces"]), ""]
    if rep["instructions"]:
        out += ["## User-space instructions per request", "",
                f"valgrind --tool=callgrind on each server (nginx as one process), "
                f"{INSTRUCTION_WARMUP:,} and then {INSTRUCTION_WARMUP + INSTRUCTION_REQUESTS:,} "
                "GETs of the 4 KiB asset on one keep-alive connection; the difference of the two "
                f"totals over {INSTRUCTION_REQUESTS:,}. Kernel work is not counted: see the "
                "system calls above.", "", instruction_section(rep["instructions"]), ""]
    if rep["profile"]:
        out += ["## Profile of the launcher under workload 1 (perf record -F 999, flat)", "",
                "By binary and by symbol as shares of all samples, then user space alone as "
                "shares of the user-space samples.", "",
                "```", rep["profile"], "```", ""]
    return "\n".join(out)


def detail_lines(rep, streams):
    lines = []
    for n, d in rep["startup"].items():
        if "ns" in d:
            ms = sorted(v / 1e6 for v in d["ns"])
            lines.append(f"- Start-up {n}: " + ", ".join(f"{v:.2f}" for v in ms) +
                         f" ms; exit statuses after the stop: {sorted(set(d['exitStatuses']))}")
            if n == LAUNCHER and 130 in d["exitStatuses"]:
                lines.append("  (130: the SIGINT sent as soon as the ready line was read came "
                             "before the interrupt registration, which follows the ready line; "
                             "the default action then ends the process, as intended)")
        else:
            lines.append(f"- Start-up {n}: failed: {d.get('error')}")
    for n, d in rep["idle"].items():
        lines.append(f"- Idle {IDLE_SECONDS} s, {n}: {d['cpuMs']:.3f} ms on CPU (scheduler "
                     f"accounting; {d['tickMs']:.0f} ms in clock ticks), {d['wakeups']} context "
                     f"switches over {d['threads']} threads; resident {rep['rssIdle'][n]:,} KiB "
                     f"({'PSS summed over processes' if n == NGINX else 'RSS'})")
    if "error" in streams:
        lines.append(f"- Session streams: holder failed: {streams['error']}")
    elif streams:
        s = streams
        lines.append(
            f"- Session streams: {s['ready']:,} of {s['streams']:,} ready in "
            f"{s['openSeconds']:.2f} s ({s['failed']} failed, {s['closedEarly']} ended early, "
            f"{s['unknownEvents']} unexpected events); held {s['holdSeconds']:.1f} s, "
            f"{s['heartbeats']:,} heartbeats, {s['missing']} missing. Resident size "
            f"{s['rssBeforeKb']:,} KiB before, {s['rssOpenKb']:,} KiB all open, "
            f"{s['rssPeakKb']:,} KiB peak, {s['rssAfterCloseKb']:,} KiB 2 s after the holder "
            f"closed them. Lateness after the 2 s period: p50 {s['latenessMs']['p50']:.2f} ms, "
            f"p99 {s['latenessMs']['p99']:.2f} ms, max {s['latenessMs']['max']:.2f} ms; against "
            f"the schedule from the ready event: p99 {s['scheduleLatenessMs']['p99']:.2f} ms, "
            f"max {s['scheduleLatenessMs']['max']:.2f} ms. The holder itself used "
            f"{s['holderCpuSeconds']:.2f} s of CPU, its longest event batch took "
            f"{s['holderMaxBatchMs']:.2f} ms. Launcher open-file limit {s['launcherFileLimit']}; "
            f"SIGINT afterwards: exit status {s.get('stopStatus')} after "
            f"{s.get('stopSeconds', 0):.2f} s.")
    if streams.get("exited"):
        lines.append(f"- The launcher did not survive the session streams: {streams['exited']}")
    launcher = rep["launcher"]
    if launcher:
        lines.append(f"- Launcher exit status after SIGINT at the end of the load workloads: "
                     f"{launcher.get('stopStatus')}" +
                     (f" ({launcher['exited']} before it)" if launcher.get("exited") else ""))
    return lines


if __name__ == "__main__":
    main()
