#!/usr/bin/env python3
"""Runs every workload against the launcher and nginx side by side and writes the table.

Usage: bench.py BUILD_DIR TOOLS_DIR   (bench/run.sh builds the tools and calls this)
Environment: BENCH_RUNS (runs per figure, default 7), BENCH_SECONDS (per load run, default 4),
BENCH_STREAMS (session streams held, default 10000), BENCH_CONNECTIONS (idle keep-alive
connections held, default 10000), BENCH_RESULTS (output Markdown file), BENCH_ONLY (a comma list
of the parts to run, for iterating: load startup idle streams keepalive census strace syscalls
perf callgrind sameloops parking loops; default all), BENCH_WORKLOADS (a comma list of load
workload numbers, default all), BENCH_VARIANTS (engine builds or settings to set side by side
on the CPU workloads, `name=ENGINE_SERVER [OPTION...]` separated by `;`; none by default).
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
CONNECTIONS = int(os.environ.get("BENCH_CONNECTIONS", "10000"))
PARTS = ("load", "startup", "idle", "streams", "keepalive", "census", "strace", "syscalls",
         "perf", "callgrind", "sameloops", "parking", "loops")
ONLY = set(filter(None, os.environ.get("BENCH_ONLY", ",".join(PARTS)).split(",")))
WORKLOADS = set(filter(None, os.environ.get("BENCH_WORKLOADS", "1,2,3,4").split(",")))
STARTUP_RUNS = 20
IDLE_SECONDS = 10
HOLD_SECONDS = 7  # three heartbeats for every stream after the last one opened
KEEPALIVE_HOLD_SECONDS = 3
# nginx closes idle keep-alive connections once fewer than a sixteenth of its slots are free.
KEEPALIVE_SLOTS = 2 * CONNECTIONS
SAME_WAKE_ROUNDS = 3  # wake-up p99 beside nginx with as many workers as loops
ALL_AWAKE = 1 << 30  # an idle limit above any count of connections held: none parks
PARKED, AWAKE = "parked", "awake"
LOOP_RUNS = 3  # rounds of each CPU workload at each count of loops
STRACE_REQUESTS = 10000
# Counted under load by the kernel's tracepoints, for the workloads with a CPU target that
# differ most: the 4 KiB asset and the ranges (indexes into load_workloads(everything=True)).
SYSCALL_WORKLOADS = (0, 5)
SYSCALL_NAMES = ("epoll_wait", "recvfrom", "sendmsg", "writev", "sendfile64", "pread64", "openat",
                 "openat2", "newfstatat", "close", "epoll_ctl", "futex")
INSTRUCTION_WARMUP, INSTRUCTION_REQUESTS = 1000, 10000
BIG_SIZE = 256 * 1024 * 1024
TILE = "/assets/bench/tile-4k.png"
BIG = "/assets/media/level-pack.bin"
VIDEO = "/assets/media/intro.mp4"
LAUNCHER = "launcher"
# The CPUs this run may use: under taskset, the set it was given.
CORES = len(os.sched_getaffinity(0))
NGINX_ONE, NGINX_ALL = "nginx-1", f"nginx-{CORES}"
NGINXES = (NGINX_ONE, NGINX_ALL)  # one worker, and one per core
# Not a peer for the targets: nginx with as many workers as the launcher has event loops by
# default, so the two engines meet at one thread count whatever either does with its threads.
LAUNCHER_LOOPS = max(1, min((CORES + 1) // 2, 3))  # as the engine counts them by default
LOOP_COUNTS = range(1, min(CORES, 4) + 1)  # the engine's loops in the loops part
NGINX_SAME = f"nginx-{LAUNCHER_LOOPS}-workers"
LABELS = {LAUNCHER: "launcher", NGINX_ONE: "nginx, 1 worker",
          NGINX_ALL: f"nginx, {CORES} workers", NGINX_SAME: f"nginx, {LAUNCHER_LOOPS} workers"}
# Workloads whose server CPU per request is held to the better nginx's.
CPU_TARGETS = {"1", "2", "4"}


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


def nginx_config(root, work, workers, port, name, single_process=False, connections=1024):
    prefix = os.path.join(root, name)
    os.makedirs(os.path.join(prefix, "body"), exist_ok=True)
    with open(os.path.join(HERE, "nginx.conf.in")) as f:
        text = f.read()
    # Workers run as the launcher's user, so they read the private temporary tree alike.
    user_line = "user root;" if os.geteuid() == 0 else ""
    for key, value in (("USER_LINE", user_line), ("WORKERS", str(workers)), ("PREFIX", prefix),
                       ("PORT", str(port)), ("ROOT", work), ("CONNECTIONS", str(connections))):
        text = text.replace(f"@{key}@", value)
    if single_process:  # a tracer that follows one process sees all the work
        text = text.replace("master_process on;", "master_process off;")
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(text)
    return ["/usr/sbin/nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")]


def nginx_workers(name):
    return {NGINX_ONE: 1, NGINX_SAME: LAUNCHER_LOOPS}.get(name, CORES)


def start_nginx(procs, root, work, name, prefix_name=None, connections=1024):
    workers = nginx_workers(name)
    prefix_name = prefix_name or name
    port = free_port()
    argv = nginx_config(root, work, workers, port, prefix_name, connections=connections)
    proc = procs.start(argv, signal.SIGTERM, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if not wait_answer(port):
        procs.stop(proc)
        raise RuntimeError(f"nginx did not answer on port {port}; see {root}/{prefix_name}/error.log")
    # Workers fork after the master answers through the first of them.
    limit = time.monotonic() + 10
    while len(children_of(proc.pid)) < workers and time.monotonic() < limit:
        time.sleep(0.05)
    time.sleep(0.2)
    procs.adopt(proc, children_of(proc.pid))
    return {"name": name, "kind": "nginx", "proc": proc, "port": port, "argv": argv,
            "workers": workers}


def start_launcher(procs, binary, work, root, name="launcher", env=None, prefix=(), timeout=10,
                   argv=None):
    """Returns the server, or the reason it could not start. argv, when given, is another
    program that prints the launcher's ready line."""
    import select
    err_path = os.path.join(root, f"{name}.stderr")
    err = open(err_path, "wb")
    command = list(prefix) + (argv or [binary, "-no-browser", "-root", work])
    proc = procs.start(command, signal.SIGINT,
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
    return {"name": LAUNCHER, "kind": "launcher", "proc": proc, "port": int(match.group(1)),
            "stderr": err_path}, None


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


def load_workloads(paths_file, mean_asset, everything=False):
    """id, title, runner(server, tools, seconds) -> result, metrics, body bytes per response."""
    every = [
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
    return every if everything else [w for w in every if w[0] in WORKLOADS]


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
    before, client_before = cpu_snapshot(pids), resource.getrusage(resource.RUSAGE_CHILDREN)
    ticks_before = machine_ticks()
    r = runner(server, tools, seconds)
    ticks_after = machine_ticks()
    after, client_after = cpu_snapshot(pids), resource.getrusage(resource.RUSAGE_CHILDREN)
    elapsed = ticks_after[1] - ticks_before[1]
    r["stolenShare"] = (ticks_after[0] - ticks_before[0]) / elapsed if elapsed > 0 else 0.0
    r["serverCpuMs"] = (after[0] - before[0]) / 1e6
    switches = after[2] - before[2]
    client = (client_after.ru_utime + client_after.ru_stime
              - client_before.ru_utime - client_before.ru_stime)
    r["clientCpuShare"] = client / seconds
    if "requests" in r:
        r["serverCpuUs"] = r["serverCpuMs"] * 1000 / max(1, r["requests"])
        r["serverSwitchesPer"] = switches / max(1, r["requests"])
    else:
        r["serverCpuUs"] = r["serverCpuMs"] * 1000 / max(1, r["bodyBytes"] / (1 << 20))
    return r


def measure_load(servers, tools, workloads, runs=RUNS):
    """Round i runs every server once, back to back, in an order that turns round by round, so
    no server always runs first or right after the same one."""
    results = []  # per workload: {server: [result...]}, problems
    for wid, title, runner, metrics, expected in workloads:
        log(f"workload {wid}: {title}")
        per = {s["name"]: [] for s in servers}
        problems = []
        for s in servers:  # warm-up, not counted
            if s["proc"].poll() is None:
                runner(s, tools, 1)
        for i in range(runs):
            turn = i % len(servers)
            order = servers[turn:] + servers[:turn]
            if i % 2:
                order.reverse()
            for s in order:
                if s["proc"].poll() is not None:
                    continue
                r = timed_run(s, tools, runner, SECONDS)
                problems += [f"{s['name']}: {p}" for p in check_load_result(s["name"], r, expected)]
                r["round"] = i
                per[s["name"]].append(r)
                log(f"  {s['name']} run {i + 1}: " +
                    ", ".join(f"{m}={r[m]:.2f}" for m in metrics + ["serverCpuUs"]))
                gone = exit_report(s)
                if gone:
                    problems.append(gone)
                    log("  " + gone)
        results.append({"id": wid, "title": title, "metrics": metrics, "runs": per,
                        "problems": sorted(set(problems))})
    return results


# ---- start-up -------------------------------------------------------------------------------

def measure_startup(tools, binary, work, root):
    timer = os.path.join(tools, "startup_timer")
    out = {}
    argv = [timer, "--mode", "ready", "--runs", str(STARTUP_RUNS), "--stop-signal",
            str(int(signal.SIGINT)), "--", binary, "-no-browser", "-root", work]
    if binary:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=STARTUP_RUNS * 15)
        out[LAUNCHER] = json.loads(r.stdout) if r.returncode == 0 else {"error": r.stderr.strip()}
    for name in NGINXES:
        port = free_port()
        nginx_argv = nginx_config(root, work, nginx_workers(name), port, f"{name}-startup")
        argv = [timer, "--mode", "answer", "--port", str(port), "--runs", str(STARTUP_RUNS),
                "--stop-signal", str(int(signal.SIGTERM)), "--"] + nginx_argv
        r = subprocess.run(argv, capture_output=True, text=True, timeout=STARTUP_RUNS * 15)
        out[name] = json.loads(r.stdout) if r.returncode == 0 else {"error": r.stderr.strip()}
    return out


# ---- idle resources, session streams and idle keep-alive connections ------------------------

def process_pids(server):
    pid = server["proc"].pid
    return [pid] + (children_of(pid) if server["kind"] == "nginx" else [])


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


def session_holder_argv(server, tools, hold_seconds, trigger=None):
    argv = [os.path.join(tools, "session_holder"), "--port", str(server["port"]), "--pid",
            str(server["proc"].pid), "--streams", str(STREAMS), "--hold-seconds",
            str(hold_seconds)]
    return argv + (["--touch-when-open", trigger] if trigger else [])


def keepalive_holder_argv(server, tools, trigger=None):
    argv = [os.path.join(tools, "keepalive_holder"), "--port", str(server["port"]), "--pids",
            ",".join(str(p) for p in process_pids(server)), "--connections", str(CONNECTIONS),
            "--path", TILE, "--hold-seconds", str(KEEPALIVE_HOLD_SECONDS)]
    return argv + (["--touch-when-open", trigger] if trigger else [])


def measure_streams(server, tools):
    pid = server["proc"].pid
    r = subprocess.run(session_holder_argv(server, tools, HOLD_SECONDS), capture_output=True,
                       text=True, timeout=HOLD_SECONDS + 120)
    if r.returncode != 0:
        return {"error": r.stderr.strip()}
    out = json.loads(r.stdout)
    time.sleep(2)  # let the server finish the streams the holder closed
    out["rssAfterCloseKb"] = rss_kb([pid])
    out["exited"] = exit_report(server)
    out["bytesPerStream"] = (out["rssPeakKb"] - out["rssBeforeKb"]) * 1024 / max(1, out["ready"])
    out["launcherFileLimit"] = open_file_limit(pid)
    return out


def measure_keepalive(server, tools):
    """CONNECTIONS keep-alive connections, each answered once and then held idle: the resident
    size they add, and the latency of the request that wakes each one afterwards."""
    r = subprocess.run(keepalive_holder_argv(server, tools), capture_output=True, text=True,
                       timeout=KEEPALIVE_HOLD_SECONDS + 180)
    if r.returncode != 0:
        return {"error": r.stderr.strip()}
    out = json.loads(r.stdout)
    time.sleep(1)  # let the server finish the connections the holder closed
    out["rssAfterCloseKb"] = rss_kb(process_pids(server))
    out["exited"] = exit_report(server)
    out["bytesPerConnection"] = ((out["rssIdleKb"] - out["rssBeforeKb"]) * 1024
                                 / max(1, out["idle"]))
    return out


def keepalive_servers(procs, binary, work, root, with_launcher):
    """Fresh servers for the idle keep-alive census: nginx gets room for every connection in
    each worker, since its workers do not share them out evenly, and to spare."""
    servers = []
    if with_launcher:
        server, why = start_launcher(procs, binary, work, root, "launcher-keepalive")
        if not server:
            return [], f"launcher for the keep-alive connections did not start: {why}"
        servers.append(server)
    for name in NGINXES:
        servers.append(start_nginx(procs, root, work, name, f"{name}-keepalive",
                                   connections=KEEPALIVE_SLOTS))
    return servers, None


def heap_census(procs, binary, work, root, tools, holder_argv):
    """Live heap by block size in a launcher, idle and with the holder's connections all open:
    what each connection's bytes are."""
    census = os.path.join(root, f"census-{len(os.listdir(root))}")
    os.makedirs(census)
    env = dict(os.environ, LD_PRELOAD=os.path.join(tools, "heap_census.so"),
               HEAP_CENSUS_DIR=census)
    server, why = start_launcher(procs, binary, work, root, "launcher-census", env)
    if not server:
        return {"error": why}
    trigger = os.path.join(census, "dump")
    try:
        time.sleep(0.5)  # start-up allocations settle before the baseline
        open(trigger, "w").close()
        wait_gone(trigger)
        holder = subprocess.run(holder_argv(server, trigger), capture_output=True, text=True,
                                timeout=180)
        wait_gone(trigger)
        held = json.loads(holder.stdout) if holder.returncode == 0 else {}
        count = held.get("ready", held.get("idle", 0))
    finally:
        procs.stop(server["proc"])
    if not count:
        return {"error": f"holder failed: {holder.stderr.strip()}"}

    def load(n):
        with open(os.path.join(census, f"census-{n}.txt")) as f:
            return {int(a): (int(b), int(c)) for a, b, c in (l.split() for l in f)}

    idle, full = load(0), load(1)
    rows = []
    for size in set(idle) | set(full):
        blocks = full.get(size, (0, 0))[0] - idle.get(size, (0, 0))[0]
        nbytes = full.get(size, (0, 0))[1] - idle.get(size, (0, 0))[1]
        rows.append((nbytes / count, blocks / count, size))
    rows.sort(reverse=True)
    return {"count": count, "bytesPer": sum(r[0] for r in rows),
            "blocksPer": sum(r[1] for r in rows), "rows": [r for r in rows[:14] if r[1] > 0.05]}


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
    pids = [server["proc"].pid] if server["kind"] == "launcher" else children_of(server["proc"].pid)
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


def syscall_counts(server, runner, tools, root):
    """System calls per request under load, from the kernel's tracepoints by perf stat. Unlike
    strace it leaves the server's speed alone, so a read that comes before its request and finds
    nothing is counted as it happens under load."""
    out_path = os.path.join(root, f"syscalls-{server['name']}.csv")
    events = ["-e", "raw_syscalls:sys_enter", "-e", "syscalls:sys_exit_recvfrom",
              "--filter", "ret < 0"]
    for name in SYSCALL_NAMES:
        events += ["-e", f"syscalls:sys_enter_{name}"]
    pids = ",".join(str(p) for p in process_pids(server))
    stat = subprocess.Popen(["perf", "stat", "-x,", "-o", out_path] + events + ["-p", pids],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    try:
        r = runner(server, tools, SECONDS)
    finally:
        stat.send_signal(signal.SIGINT)
        stat.wait(timeout=30)
    counts = {}
    if os.path.exists(out_path):
        with open(out_path) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0].isdigit():
                    counts[fields[2]] = int(fields[0])
    if "raw_syscalls:sys_enter" not in counts:
        return {"error": f"perf stat counted nothing: {stat.stderr.read().strip()[-300:]}"}
    n = max(1, r["requests"])
    rows = [(name, counts.get(f"syscalls:sys_enter_{name}", 0) / n) for name in SYSCALL_NAMES]
    return {"requests": r["requests"], "perRequest": counts["raw_syscalls:sys_enter"] / n,
            "rows": [row for row in rows if row[1] >= 0.001],
            "emptyReads": counts.get("syscalls:sys_exit_recvfrom", 0) / n}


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
    for name in (LAUNCHER, "nginx"):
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
    mine, theirs = counts[LAUNCHER], counts["nginx"]
    return "\n".join([
        "| server | instructions per request | of them in the rooted open |", "|---|---|---|",
        f"| {LAUNCHER} | {mine['perRequest']:,.0f} | {mine['rootedOpen']:,.0f} |",
        f"| nginx | {theirs['perRequest']:,.0f} | - |", "",
        f"Launcher/nginx: {mine['perRequest'] / theirs['perRequest']:.2f}x. valgrind does not "
        "know openat2 and answers it with ENOSYS, so under callgrind the launcher opens every "
        "file by the segment walk; outside valgrind that open is one openat2 call and the "
        "rooted-open column is almost all gone."])


def perf_profile(server, runner, tools, root):
    """A flat profile of a server under one load workload, every thread or worker sampled."""
    data = os.path.join(root, f"perf-{server['name']}.data")
    pids = ",".join(str(p) for p in (children_of(server["proc"].pid)
                                      if server["kind"] == "nginx" else [server["proc"].pid]))
    rec = subprocess.Popen(["perf", "record", "-F", "999", "-p", pids, "-o", data, "--", "sleep",
                            str(SECONDS - 1)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        runner(server, tools, SECONDS)
    finally:
        rec.wait(timeout=SECONDS + 30)
    if rec.returncode != 0:
        return f"perf record failed: {rec.stderr.strip()[-300:]}"
    user_dsos = ("vesnaro-launcher,libc.so.6,libstdc++.so.6,libfmt.so.9.1.0"
                 if server["kind"] == "launcher" else "nginx,libc.so.6")
    sections = []
    views = (["--sort", "dso"], ["--sort", "dso,sym", "--percent-limit", "0.7"],
             ["--sort", "sym", "--percentage", "relative", "--percent-limit", "1", "--dsos",
              user_dsos])
    for view in views:
        rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children"] + view,
                             capture_output=True, text=True, timeout=120)
        lines = [re.sub(r"\s{2,}", "  ", l).rstrip(" -")[:150] for l in rep.stdout.splitlines()
                 if l.strip() and not l.startswith("#")]
        sections.append("\n".join(lines[:25]))
    return "\n\n".join(sections)


# ---- the table ------------------------------------------------------------------------------

METRIC_NAMES = {"rps": "requests/s", "p99Ms": "p99 latency (ms)", "mbPerSecond": "MB/s",
                "serverCpuUs": "server CPU per request (us)"}
LOWER_IS_BETTER = {"p99Ms", "serverCpuUs"}


def metric_name(w, m):
    if m == "serverCpuUs" and w["id"] == "3":
        return "server CPU per MiB (us)"
    return METRIC_NAMES[m]


def spread(values, digits):
    if not values:
        return "n/a"
    fmt = f"{{:,.{digits}f}}"
    return (f"{fmt.format(statistics.median(values))} "
            f"({fmt.format(min(values))}-{fmt.format(max(values))})")


def better_nginx(medians, lower_is_better):
    """The nginx whose median is better, from {name: median}; None when neither ran."""
    present = {n: v for n, v in medians.items() if n in NGINXES and v is not None}
    if not present:
        return None
    pick = min if lower_is_better else max
    return pick(present, key=lambda n: present[n])


def short_label(name):
    return "1 worker" if name == NGINX_ONE else f"{CORES} workers"


def ratio_against(mine, medians, lower_is_better):
    """Launcher median over the better nginx's: (text, ratio, that nginx's name)."""
    best = better_nginx(medians, lower_is_better)
    if mine is None or best is None or not medians[best]:
        return "n/a", None, best
    r = mine / medians[best]
    return f"{r:.2f}x ({short_label(best)})", r, best


def verdict(met, r):
    if r is None:
        return "not run"
    return "yes" if met else "**no**"


def metric_series(w):
    """Each metric of a load workload, server CPU last: its runs' values by server, and the
    digits it is shown with."""
    for m in w["metrics"] + ["serverCpuUs"]:
        values = {n: [r[m] for r in runs] for n, runs in w["runs"].items()}
        yield m, values, 0 if m in ("rps", "mbPerSecond") else 2


def load_rows(results):
    rows = []
    for w in results:
        for m, values, digits in metric_series(w):
            medians = {n: statistics.median(v) if v else None for n, v in values.items()}
            text, r, _ = ratio_against(medians.get(LAUNCHER), medians, m in LOWER_IS_BETTER)
            if m == "p99Ms":
                target, met = "<= 1.0x", r is not None and r <= 1.0
            elif m == "mbPerSecond":
                target, met = ">= 0.9x", r is not None and r >= 0.9
            elif m == "rps":
                target, met = ">= 1.0x", r is not None and r >= 1.0
            elif w["id"] in CPU_TARGETS:
                target, met = "<= 1.0x", r is not None and r <= 1.0
            else:
                target, met = "-", True
            if w["problems"]:
                met = False
            rows.append([w["id"], w["title"], metric_name(w, m),
                         *[spread(values.get(n, []), digits) for n in (LAUNCHER,) + NGINXES],
                         text, target, verdict(met, r) if target != "-" else "-"])
    return rows


def startup_rows(startup):
    ms = {n: [v / 1e6 for v in d.get("ns", [])] for n, d in startup.items()}
    medians = {n: statistics.median(v) if v else None for n, v in ms.items()}
    text, r, _ = ratio_against(medians.get(LAUNCHER), medians, True)
    return [["5", f"start-up, median of {STARTUP_RUNS}: launcher exec to ready line, "
             "nginx exec to first answered GET /", "ms",
             *[spread(ms.get(n, []), 2) for n in (LAUNCHER,) + NGINXES], text, "<= 1.0x",
             verdict(r is not None and r <= 1.0, r)]]


def keepalive_ok(k):
    return (k is not None and "error" not in k and k.get("idle") == CONNECTIONS
            and not k.get("closedEarly") and not k.get("wakeFailed") and not k.get("exited"))


def resource_rows(idle, rss_idle, streams, keepalive):
    rows = []
    mine = rss_idle.get(LAUNCHER)
    nginx_rss = [f"{rss_idle[n] / 1024:.2f} (PSS, all processes)" if rss_idle.get(n) else "n/a"
                 for n in NGINXES]
    rows.append(["6", "resident size, idle after start-up", "MiB",
                 f"{mine / 1024:.2f}" if mine else "n/a", *nginx_rss, "-", "< 8 MiB",
                 verdict(mine is not None and mine < 8 * 1024, mine)])

    def held(name, key, fmt):
        k = keepalive.get(name, {})
        value = k.get(key) if "error" not in k else None
        return value, (fmt.format(value) if value is not None else "n/a")

    per = {n: held(n, "bytesPerConnection", "{:,.0f}") for n in (LAUNCHER,) + NGINXES}
    text, r, _ = ratio_against(per[LAUNCHER][0], {n: v[0] for n, v in per.items()}, True)
    ok = keepalive_ok(keepalive.get(LAUNCHER))
    rows.append(["6", f"resident size per idle keep-alive connection, {CONNECTIONS:,} held",
                 "bytes", *[v[1] for v in per.values()], text, "<= 2048",
                 verdict(per[LAUNCHER][0] is not None and per[LAUNCHER][0] <= 2048 and ok,
                         per[LAUNCHER][0])])
    def p99(name, key):
        return keepalive.get(name, {}).get(key, {}).get("p99")

    wake = {n: p99(n, "wakeUs") for n in (LAUNCHER,) + NGINXES}
    text, r, _ = ratio_against(wake[LAUNCHER], wake, True)
    rows.append(["6", f"p99 latency of the request that wakes each of the {CONNECTIONS:,} idle "
                 "connections, one at a time", "us",
                 *[f"{v:.1f}" if v is not None else "n/a" for v in wake.values()], text, "<= 1.0x",
                 verdict(r is not None and r <= 1.0 and ok, r)])
    # The cost of taking buffers back: the same server's p99 for a connection busy just before.
    cost = {n: (wake[n] / p99(n, "hotUs")) if wake[n] and p99(n, "hotUs") else None
            for n in (LAUNCHER,) + NGINXES}
    rows.append(["6", "that p99 over the p99 of a second request on the same connection right "
                 "after it", "ratio", *[f"{v:.2f}" if v is not None else "n/a"
                                        for v in cost.values()], "-", "-", "-"])
    per_stream = streams.get("bytesPerStream")
    ok_streams = (streams.get("ready") == STREAMS and not streams.get("closedEarly")
                  and not streams.get("exited"))
    rows.append(["6", f"resident size per session stream, {STREAMS:,} open", "bytes",
                 f"{per_stream:,.0f}" if per_stream is not None else "n/a", "-", "-", "-",
                 "<= 4096", verdict(per_stream is not None and per_stream <= 4096 and ok_streams,
                                    per_stream)])
    late = streams.get("latenessMs", {}).get("p99")
    rows.append(["6", f"heartbeat lateness p99, {STREAMS:,} streams", "ms",
                 f"{late:.2f}" if late is not None else "n/a", "-", "-", "-", "< 100",
                 verdict(late is not None and late < 100 and ok_streams and
                         not streams.get("missing"), late)])
    cpu = idle.get(LAUNCHER, {}).get("cpuMs")
    nginx_cpu = [f"{idle[n]['cpuMs']:.3f} (all processes)" if n in idle else "n/a"
                 for n in NGINXES]
    rows.append(["7", f"CPU time over {IDLE_SECONDS} s idle", "ms",
                 f"{cpu:.3f}" if cpu is not None else "n/a", *nginx_cpu, "-", "< 5",
                 verdict(cpu is not None and cpu < 5, cpu)])
    return rows


def markdown_table(rows):
    head = ["#", "Workload", "Metric", "Launcher median (min-max)",
            f"{LABELS[NGINX_ONE]}", f"{LABELS[NGINX_ALL]}", "Launcher/better nginx", "Target",
            "Met"]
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
            parts.append(f"{LABELS[name]}: {t['error']}")
            continue
        lines = [f"**{LABELS[name]}**: {t['perRequest']:.2f} system calls per request "
                 f"({t['requests']:,} GETs of the 4 KiB asset on one keep-alive connection, "
                 "`strace -c -f` on every thread)", "",
                 "| system call | calls | per request | errors |", "|---|---|---|---|"]
        for sc, calls, errors in t["rows"][:14]:
            lines.append(f"| {sc} | {calls:,} | {calls / t['requests']:.3f} | {errors:,} |")
        parts.append("\n".join(lines))
    return "\n\n".join(parts)


def syscalls_section(counts):
    """One table per workload: a column per server."""
    parts = []
    for title, per in counts:
        names = [n for n in per if "error" not in per[n]]
        lines = [f"**{title}**, one load run each", "",
                 "| per request | " + " | ".join(LABELS[n] for n in names) + " |",
                 "|---|" + "---|" * len(names),
                 "| all system calls | " + " | ".join(f"{per[n]['perRequest']:.2f}"
                                                     for n in names) + " |",
                 "| recvfrom that found nothing | " + " | ".join(f"{per[n]['emptyReads']:.3f}"
                                                                for n in names) + " |"]
        calls = []
        for n in names:
            calls += [c for c, _ in per[n]["rows"] if c not in calls]
        for c in calls:
            values = [dict(per[n]["rows"]).get(c, 0.0) for n in names]
            lines.append(f"| {c} | " + " | ".join(f"{v:.3f}" for v in values) + " |")
        lines += [f"- {LABELS[n]}: {per[n]['error']}" for n in per if "error" in per[n]]
        parts.append("\n".join(lines))
    return "\n\n".join(parts)


def cpu_table(results):
    names = (LAUNCHER,) + NGINXES
    lines = ["| Workload | " + " | ".join(f"{LABELS[n]} CPU (us)" for n in names) +
             " | client cores (" + ", ".join(LABELS[n] for n in names) + ")"
             " | server context switches per request (same order) |",
             "|---|" + "---|" * (len(names) + 2)]
    for w in results:
        def med(name, key):
            values = [r[key] for r in w["runs"].get(name, []) if key in r]
            return statistics.median(values) if values else None
        def medians(key, digits):
            """Each server's median in names' order, or None when no run recorded key."""
            values = [med(n, key) for n in names]
            if all(v is None for v in values):
                return None
            return [f"{v:.{digits}f}" if v is not None else "n/a" for v in values]

        cells = medians("serverCpuUs", 2) or ["n/a"] * len(names)
        clients = ", ".join(medians("clientCpuShare", 2) or ["n/a"] * len(names))
        switches = ", ".join(medians("serverSwitchesPer", 3) or ["-"])
        lines.append(f"| {w['id']}: {w['title']} | " + " | ".join(cells) +
                     f" | {clients} | {switches} |")
    return "\n".join(lines)


def paired_table(results):
    """Round by round: the servers ran back to back, so a drift in the machine's speed shows in
    every run of a round and cancels in their ratio."""
    lines = ["| Workload | Metric | against | launcher ahead in | launcher/nginx per round, "
             "median (min-max) | CPU time stolen by the host, median (max) |",
             "|---|---|---|---|---|---|"]
    for w in results:
        mine = {r["round"]: r for r in w["runs"].get(LAUNCHER, [])}
        for m in w["metrics"] + ["serverCpuUs"]:
            lower = m in LOWER_IS_BETTER
            medians = {n: statistics.median(r[m] for r in runs) if runs else None
                       for n, runs in w["runs"].items()}
            best = better_nginx(medians, lower)
            if best is None:
                continue
            theirs = {r["round"]: r for r in w["runs"][best]}
            pairs = [(mine[i][m], theirs[i][m]) for i in sorted(mine) if i in theirs and
                     theirs[i][m]]
            if not pairs:
                continue
            ratios = [a / b for a, b in pairs]
            ahead = sum(r < 1.0 if lower else r > 1.0 for r in ratios)
            stolen = [r.get("stolenShare", 0.0) * 100
                      for runs in w["runs"].values() for r in runs]
            lines.append(f"| {w['id']}: {w['title']} | {metric_name(w, m)} | {LABELS[best]} | "
                         f"{ahead} of {len(pairs)} rounds | {statistics.median(ratios):.2f}x "
                         f"({min(ratios):.2f}-{max(ratios):.2f}) | "
                         f"{statistics.median(stolen):.0f}% ({max(stolen):.0f}%) |")
    return "\n".join(lines)


def census_section(c, what, count_name):
    if "error" in c:
        return f"Heap census of {what} failed: {c['error']}"
    lines = [f"## Live heap per {what}, by block size", "",
             f"A launcher with `heap_census.so` preloaded; live heap blocks counted with all "
             f"{c['count']:,} {count_name} open, less the count before: "
             f"{c['bytesPer']:,.0f} bytes in {c['blocksPer']:.1f} blocks per {what} "
             "(usable sizes, so malloc's own 8-byte headers are not in it).", "",
             "| usable size (bytes) | blocks each | bytes each |", "|---|---|---|"]
    for nbytes, blocks, size in c["rows"]:
        lines.append(f"| {size:,} | {blocks:.2f} | {nbytes:,.0f} |")
    return "\n".join(lines)


def missed_targets(rows):
    return [f"- workload {r[0]}, {r[1]}, {r[2]}: launcher {r[3]}, better nginx ratio {r[6]} "
            f"(target {r[7]})" for r in rows if r[8] == "**no**"]


# ---- main -----------------------------------------------------------------------------------

# (server, workload index in load_workloads) profiled under load.
PROFILES = [(LAUNCHER, 0), (LAUNCHER, 2), (LAUNCHER, 5), (NGINX_ONE, 0), (NGINX_ONE, 5)]


def measure_same_loops(procs, binary, work, root, tools, paths, workloads):
    """The workloads with a CPU target again, the launcher beside nginx with as many workers as
    it has loops: the engines' cost per request at one thread count."""
    launcher, why = start_launcher(procs, binary, work, root, "launcher-same-loops")
    if not launcher:
        return {"error": why}
    # The last part of a run: a server that fails here must not take the report with it.
    try:
        nginx = start_nginx(procs, root, work, NGINX_SAME)
    except (RuntimeError, OSError) as e:
        procs.stop_all()
        return {"error": str(e)}
    same = cpu_workload_results(procs, [launcher, nginx], tools, work, paths, workloads)
    if "error" not in same:
        same["wakeUps"] = same_loops_wake_ups(procs, binary, work, root, tools)
    return same


def cpu_workload_results(procs, servers, tools, work, paths, workloads, runs=RUNS):
    """The workloads with a CPU target on the servers once each has answered as expected, or
    the error of the one that did not; every server is stopped after."""
    try:
        for server in servers:
            check_server(server, work, paths)
    except (RuntimeError, OSError) as e:
        procs.stop_all()
        return {"error": str(e)}
    chosen = [w for w in workloads if w[0] in CPU_TARGETS]
    results = measure_load(servers, tools, chosen, runs=runs)
    procs.stop_all()
    return {"results": results}


def same_loops_wake_ups(procs, binary, work, root, tools):
    """The idle keep-alive wake-ups beside nginx with as many workers as loops, in rounds whose
    order turns: an idle thread's wake-up is paid by whichever server spreads its connections
    over more threads, so one count of threads tells the engines apart."""
    launcher, why = start_launcher(procs, binary, work, root, "launcher-same-wake-ups")
    if not launcher:
        return {"error": why}
    try:
        nginx = start_nginx(procs, root, work, NGINX_SAME, f"{NGINX_SAME}-keepalive",
                            connections=KEEPALIVE_SLOTS)
    except (RuntimeError, OSError) as e:
        procs.stop_all()
        return {"error": str(e)}
    return wake_up_rounds(procs, [launcher, nginx], tools, SAME_WAKE_ROUNDS)


def wake_up_rounds(procs, servers, tools, count):
    """Each server's idle keep-alive wake-ups, count rounds in an order that turns, keyed by
    server name; every server is stopped afterwards."""
    rounds = {server["name"]: [] for server in servers}
    for i in range(count):
        for server in (servers if i % 2 == 0 else servers[::-1]):
            k = measure_keepalive(server, tools)
            if not keepalive_ok(k):
                procs.stop_all()
                why = k.get("error", "not every connection was held and woken")
                return {"error": f"{LABELS.get(server['name'], server['name'])}: {why}"}
            rounds[server["name"]].append(k)
    procs.stop_all()
    return {"rounds": rounds}


def start_engine_server(procs, work, root, tools, name, options):
    """bench/engine_server with the given command-line options, as the server named name."""
    argv = [os.path.join(tools, "engine_server"), "--root", work] + options
    server, why = start_launcher(procs, argv[0], work, root, f"engine-{name}", argv=argv)
    return (dict(server, name=name), None) if server else (None, why)


def measure_parking(procs, work, root, tools):
    """The idle keep-alive wake-ups on the launcher's engine and handlers twice over: parking
    idle connections past the launcher's limit, as it ships, and keeping every one awake with its
    buffers. Rounds whose order turns; all that differs between the two is what parking costs."""
    servers = []
    for name, options in ((PARKED, []), (AWAKE, ["--idle-awake-limit", str(ALL_AWAKE)])):
        server, why = start_engine_server(procs, work, root, tools, name, options)
        if not server:
            procs.stop_all()
            return {"error": f"{name}: {why}"}
        servers.append(server)
    return wake_up_rounds(procs, servers, tools, RUNS)


def measure_variants(procs, work, root, tools, paths, workloads, spec):
    """The workloads with a CPU target on each engine_server of spec (`name=PATH [OPTION...]`
    separated by `;`), beside both nginxes, in rounds whose order turns: a mechanism measured
    with and without, on one machine at one time."""
    servers = []
    try:
        for item in filter(None, (part.strip() for part in spec.split(";"))):
            name, _, command = item.partition("=")
            argv = command.split()
            argv = [os.path.abspath(argv[0]), "--root", work] + argv[1:]
            server, why = start_launcher(procs, argv[0], work, root, f"variant-{name}", argv=argv)
            if not server:
                raise RuntimeError(f"{name}: {why}")
            servers.append(dict(server, name=name))
            LABELS.setdefault(name, name)
        for name in NGINXES:
            servers.append(start_nginx(procs, root, work, name, f"{name}-variants"))
    except (RuntimeError, OSError) as e:
        procs.stop_all()
        return {"error": str(e)}
    result = cpu_workload_results(procs, servers, tools, work, paths, workloads, runs=RUNS)
    result["names"] = [s["name"] for s in servers if s["kind"] != "nginx"]
    return result


def variants_section(variants):
    if "error" in variants:
        return f"Not measured: {variants['error']}."
    names = variants["names"]
    head = ["Workload", "Metric"] + [f"{n} (/better nginx)" for n in names]
    head += [LABELS[n] for n in NGINXES]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for w in variants["results"]:
        for m, values, digits in metric_series(w):
            lower = m != "rps" and m != "mbPerSecond"
            medians = {n: statistics.median(v) if v else None for n, v in values.items()}
            cells = []
            for n in names:
                text, _, _ = ratio_against(medians.get(n), medians, lower)
                cells.append(f"{spread(values.get(n, []), digits)} {text}")
            cells += [spread(values.get(n, []), digits) for n in NGINXES]
            lines.append(f"| {w['title']} | {metric_name(w, m)} | " + " | ".join(cells) + " |")
    problems = problem_lines(variants["results"])
    if problems:
        lines += ["", "Runs that did not answer as expected:", ""] + problems
    return "\n".join(lines)


def loops_name(count):
    return f"loops-{count}"


def measure_loop_counts(procs, work, root, tools, paths, workloads):
    """The workloads with a CPU target on the launcher's engine and handlers with 1 event loop up
    to one more than the launcher's own count; beside both nginxes, in rounds whose order turns.
    On a load the client paces, the more threads it is spread over, the more each sleeps and is
    woken, and CPU per request trades against requests/s and p99 through that count."""
    servers = []
    try:
        for name, options in [(loops_name(c), ["--loops", str(c)]) for c in LOOP_COUNTS]:
            server, why = start_engine_server(procs, work, root, tools, name, options)
            if not server:
                raise RuntimeError(f"{name}: {why}")
            servers.append(server)
        for name in NGINXES:
            servers.append(start_nginx(procs, root, work, name, f"{name}-loops"))
    except (RuntimeError, OSError) as e:
        procs.stop_all()
        return {"error": str(e)}
    return cpu_workload_results(procs, servers, tools, work, paths, workloads, runs=LOOP_RUNS)


def problem_lines(results):
    """A list item for each load workload with runs that did not answer as expected."""
    return [f"- {w['title']}: " + "; ".join(w["problems"]) for w in results if w["problems"]]


def loops_section(loops):
    if "error" in loops:
        return f"Not measured: {loops['error']}."
    names = [loops_name(c) for c in LOOP_COUNTS] + list(NGINXES)
    head = ["Workload", "Metric"]
    head += [f"{c} loop{'s' if c > 1 else ''}" + (" (as shipped)" if c == LAUNCHER_LOOPS else "")
             for c in LOOP_COUNTS]
    head += [LABELS[n] for n in NGINXES]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for w in loops["results"]:
        for m, values, digits in metric_series(w):
            cells = [spread(values.get(n, []), digits) for n in names]
            lines.append(f"| {w['title']} | {metric_name(w, m)} | " + " | ".join(cells) + " |")
    problems = problem_lines(loops["results"])
    if problems:
        lines += ["", "Runs that did not answer as expected:", ""] + problems
    return "\n".join(lines)


def parking_section(parking):
    if "error" in parking:
        return f"Not measured: {parking['error']}."
    head = ["Workload", "Metric", "Parking median (min-max)", "All awake median (min-max)",
            "Parking/awake"]
    title = f"{CONNECTIONS:,} idle keep-alive connections, woken one at a time"
    figures = (("p50 latency of the request that wakes an idle connection (us)", 1,
                lambda k: k["wakeUs"]["p50"]),
               ("p99 latency of the request that wakes an idle connection (us)", 1,
                lambda k: k["wakeUs"]["p99"]),
               ("p99 latency of a second request right after it (us)", 1,
                lambda k: k["hotUs"]["p99"]))
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for metric, digits, figure in figures:
        lines.append(same_loops_row(title, metric,
                                    [figure(k) for k in parking["rounds"][PARKED]],
                                    [figure(k) for k in parking["rounds"][AWAKE]], digits))
    # Later rounds reuse the memory the first one took, so only a fresh server's counts.
    first = [[parking["rounds"][name][0]["bytesPerConnection"]] for name in (PARKED, AWAKE)]
    lines.append(same_loops_row(title, "resident size per idle connection, first round (bytes)",
                                *first, 0))
    return "\n".join(lines)


def wake_up_rows(wake_ups):
    """Rows of the same-thread-count table: wake-up p99 and its ratio to the second request's."""
    def series(name, figure):
        return [figure(k) for k in wake_ups["rounds"][name]]

    figures = (("p99 latency of the request that wakes an idle connection (us)", 1,
                lambda k: k["wakeUs"]["p99"]),
               ("that p99 over the p99 of a second request right after it", 2,
                lambda k: k["wakeUs"]["p99"] / k["hotUs"]["p99"]))
    title = f"{CONNECTIONS:,} idle keep-alive connections, woken one at a time"
    return [same_loops_row(title, metric, series(LAUNCHER, figure), series(NGINX_SAME, figure),
                           digits) for metric, digits, figure in figures]


def same_loops_row(title, metric, mine, theirs, digits):
    ratio = (f"{statistics.median(mine) / statistics.median(theirs):.2f}x"
             if mine and theirs and statistics.median(theirs) else "n/a")
    return (f"| {title} | {metric} | {spread(mine, digits)} | {spread(theirs, digits)} | "
            f"{ratio} |")


def same_loops_section(same):
    if "error" in same:
        return f"Not measured: {same['error']}."
    head = ["Workload", "Metric", "Launcher median (min-max)",
            f"{LABELS[NGINX_SAME]} median (min-max)", "Launcher/nginx"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for w in same["results"]:
        for m, values, digits in metric_series(w):
            lines.append(same_loops_row(w["title"], metric_name(w, m), values.get(LAUNCHER, []),
                                        values.get(NGINX_SAME, []), digits))
    wake_ups = same.get("wakeUps", {})
    if "rounds" in wake_ups:
        lines += wake_up_rows(wake_ups)
    problems = problem_lines(same["results"])
    if "error" in wake_ups:
        problems.append(f"- idle keep-alive wake-ups not measured: {wake_ups['error']}")
    if problems:
        lines += ["", "Runs that did not answer as expected:", ""] + problems
    return "\n".join(lines)


def start_load_servers(procs, binary, work, root, paths, notes):
    servers = []
    for name in NGINXES:
        nginx = start_nginx(procs, root, work, name)
        check_server(nginx, work, paths)
        servers.append(nginx)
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
    return servers, launcher


def main():
    build, tools = sys.argv[1], sys.argv[2]
    binary = os.path.abspath(os.path.join(build, "vesnaro-launcher"))
    results_path = os.environ.get("BENCH_RESULTS", os.path.join(HERE, "RESULTS.md"))
    procs = Processes()
    root = tempfile.mkdtemp(prefix="vesnaro-bench-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    notes = []
    load_before = os.getloadavg()
    results, traces, profiles, startup, idle, rss_idle = [], {}, [], {}, {}, {}
    syscalls = []
    streams, keepalive, censuses, instructions, launcher = {}, {}, [], None, None
    same_loops = parking = loop_counts = variants = None
    variant_spec = os.environ.get("BENCH_VARIANTS", "")
    has_binary = os.path.exists(binary)
    try:
        log(f"generating the work directory in {root}")
        work, paths_file, paths, sizes = make_work(root)
        mean_asset = statistics.mean(sizes)
        workloads = load_workloads(paths_file, mean_asset)

        if ONLY & {"load", "strace", "syscalls", "perf"}:
            servers, launcher = start_load_servers(procs, binary, work, root, paths, notes)
            if "load" in ONLY:
                results = measure_load(servers, tools, workloads)
            by_name = {s["name"]: s for s in servers if s["proc"].poll() is None}
            if "strace" in ONLY:
                for name in (LAUNCHER, NGINX_ONE):
                    if name in by_name:
                        log(f"strace -c of {name}")
                        traces[name] = strace_counts(procs, by_name[name], tools, root)
            every = load_workloads(paths_file, mean_asset, everything=True)
            if "syscalls" in ONLY:
                for index in SYSCALL_WORKLOADS:
                    title = every[index][1]
                    per = {}
                    for name in (LAUNCHER,) + NGINXES:
                        if name in by_name:
                            log(f"system calls of {name} under {title}")
                            per[name] = syscall_counts(by_name[name], every[index][2], tools,
                                                       root)
                    syscalls.append((title, per))
            if "perf" in ONLY:
                for name, index in PROFILES:
                    if name in by_name:
                        title = every[index][1]
                        log(f"perf profile of {name} under {title}")
                        profiles.append((name, title, perf_profile(by_name[name], every[index][2],
                                                                   tools, root)))
            if launcher:
                launcher["exited"] = exit_report(launcher)
                launcher["stopStatus"] = procs.stop(launcher["proc"])
            procs.stop_all()

        if "startup" in ONLY:
            log("start-up timing")
            startup = measure_startup(tools, binary if has_binary else None, work, root)

        if ONLY & {"idle", "streams"}:
            log("idle resources and session streams")
            idle_servers = [start_nginx(procs, root, work, n, f"{n}-idle") for n in NGINXES]
            fresh = None
            if has_binary:
                fresh, why = start_launcher(procs, binary, work, root, "launcher-idle")
                if fresh:
                    idle_servers.insert(0, fresh)
                else:
                    notes.append(f"Idle launcher did not start: {why}.")
            time.sleep(1)  # let start-up allocations settle before the idle baseline
            for s in idle_servers:
                pids = process_pids(s)
                rss_idle[s["name"]] = pss_kb(pids) if s["kind"] == "nginx" else rss_kb(pids)
                rss_idle[s["name"] + ":rss"] = rss_kb(pids)
            if "idle" in ONLY:
                idle = measure_idle(idle_servers)
            if fresh and "streams" in ONLY:
                streams = measure_streams(fresh, tools)
                t0 = time.monotonic()
                streams["stopStatus"] = procs.stop(fresh["proc"])
                streams["stopSeconds"] = time.monotonic() - t0
            procs.stop_all()

        if "keepalive" in ONLY:
            log(f"{CONNECTIONS:,} idle keep-alive connections")
            servers, why = keepalive_servers(procs, binary, work, root, has_binary)
            if why:
                notes.append(why[0].upper() + why[1:] + ".")
            for s in servers:
                log(f"  {s['name']}")
                keepalive[s["name"]] = measure_keepalive(s, tools)
                if s["kind"] == "launcher":
                    keepalive[s["name"]]["stopStatus"] = procs.stop(s["proc"])
            procs.stop_all()

        if "census" in ONLY and has_binary:
            log("heap census of the session streams and of the idle keep-alive connections")
            censuses.append(("session stream", "streams", heap_census(
                procs, binary, work, root, tools,
                lambda s, trigger: session_holder_argv(s, tools, 1, trigger))))
            censuses.append(("idle keep-alive connection", "connections", heap_census(
                procs, binary, work, root, tools,
                lambda s, trigger: keepalive_holder_argv(s, tools, trigger))))
            procs.stop_all()

        if "callgrind" in ONLY and has_binary:
            log("instructions per request under callgrind")
            instructions = instruction_counts(procs, binary, work, root, tools)

        if "sameloops" in ONLY and has_binary:
            log(f"the CPU workloads beside nginx with {LAUNCHER_LOOPS} workers")
            same_loops = measure_same_loops(procs, binary, work, root, tools, paths, workloads)

        if "parking" in ONLY:
            log("idle keep-alive wake-ups on the launcher's engine, parking and all awake")
            parking = measure_parking(procs, work, root, tools)

        if "loops" in ONLY:
            log("the CPU workloads on the launcher's engine at each count of loops")
            loop_counts = measure_loop_counts(procs, work, root, tools, paths, workloads)

        if variant_spec:
            log("the CPU workloads on each engine variant")
            variants = measure_variants(procs, work, root, tools, paths, workloads, variant_spec)

        rows = load_rows(results) + startup_rows(startup) + \
            resource_rows(idle, rss_idle, streams, keepalive)
        report = {
            "rows": rows, "results": results, "startup": startup, "idle": idle,
            "rssIdle": rss_idle, "streams": streams, "keepalive": keepalive, "censuses": censuses,
            "traces": traces, "syscalls": syscalls, "profiles": profiles,
            "instructions": instructions,
            "notes": notes, "launcher": launcher, "elapsed": time.monotonic() - started,
            "sameLoops": same_loops, "parking": parking, "loopCounts": loop_counts,
            "variants": variants,
            "meanAsset": mean_asset, "assetCount": len(paths), "build": build,
            "buildType": build_type(build), "loadavg": (load_before, os.getloadavg()),
        }
        text = render(report, kept_part(results_path))
        print(markdown_table(rows))
        with open(results_path, "w") as f:
            f.write(text)
        log(f"wrote {results_path} in {report['elapsed']:.0f} s")
    finally:
        procs.stop_all()
        shutil.rmtree(root, ignore_errors=True)


# A part of RESULTS.md written by hand between these lines, which every run keeps where it was.
KEPT_FROM = "<!-- Written by hand; bench.py keeps it from run to run. -->"
KEPT_TO = "<!-- End of the part written by hand. -->"


def kept_part(path):
    """The part of the results file written by hand, markers included, or an empty string."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return ""
    start, end = text.find(KEPT_FROM), text.find(KEPT_TO)
    return text[start:end + len(KEPT_TO)] if 0 <= start < end else ""


def render(rep, kept=""):
    nginx_version, wrk_version, commit = tool_versions()
    launcher = rep["launcher"] or {}
    streams = rep["streams"]
    out = [
        "# Benchmarks: the launcher beside nginx",
        "",
        f"Command: `bench/run.sh {rep['build']}` with BENCH_RUNS={RUNS} BENCH_SECONDS={SECONDS} "
        f"BENCH_STREAMS={STREAMS} BENCH_CONNECTIONS={CONNECTIONS} (`make bench` runs "
        "`scripts/deps.sh build test bench`, builds `build/` and runs `bench/run.sh build` with "
        f"these defaults). Launcher build type: {rep['buildType']}."
        + ("" if ONLY == set(PARTS) and WORKLOADS == {"1", "2", "3", "4"} else
           f" Parts run: {', '.join(p for p in PARTS if p in ONLY)}; workloads "
           f"{', '.join(sorted(WORKLOADS))}."),
        "",
        f"Machine: {machine_text()}. Launcher at commit {commit}; nginx {nginx_version}; "
        f"{wrk_version.split(' Copyright')[0]}. Whole run: {rep['elapsed']:.0f} s. Load average "
        f"(1 min) before and after: {rep['loadavg'][0][0]:.2f}, {rep['loadavg'][1][0]:.2f}; "
        "anything else running on the machine shows up there and in the min-max spread.",
        "",
        f"Every server serves the same generated work directory ({rep['assetCount']} paths for "
        f"the mix, mean {rep['meanAsset'] / 1024:.1f} KiB; two 256 MiB files of random bytes) on "
        f"127.0.0.1. nginx runs twice over, with 1 worker process and with one per core "
        f"({CORES}), each with open_file_cache off, sendfile on, access_log off, etag off, "
        "unlimited keep-alive requests, the same Host check and allow-list; the launcher runs "
        f"its own default event loops (one for every two CPUs it may use, at most 3; it showed "
        f"{launcher.get('threads', 'n/a')} threads in all). Each load figure is the median of "
        f"{RUNS} runs of {SECONDS} s (min-max in brackets) after a 1 s warm-up; in each round "
        "the three servers run back to back, in an order that turns from round to round. The "
        "ratio is the launcher's median over the better nginx's median (higher requests/s or "
        "MB/s, lower latency, CPU, time or bytes), the one named in brackets.",
        "",
    ]
    out += [f"{n}" for n in rep["notes"]] + ([""] if rep["notes"] else [])
    out += [markdown_table(rep["rows"]), ""]
    missed = missed_targets(rep["rows"])
    evaluated = any(r[8] not in ("not run", "-") for r in rep["rows"])
    out += ["## Missed targets", ""]
    out += (missed or ["None."]) if evaluated else ["None evaluated: the launcher was not measured."]
    out += [""]
    problems = [f"- workload {w['id']} ({w['title']}): " + "; ".join(w["problems"])
                for w in rep["results"] if w["problems"]]
    if problems:
        out += ["Runs that did not answer as expected (their figures do not count):", ""]
        out += problems + [""]
    if kept:
        out += [kept, ""]
    out += ["## Details", ""]
    out += detail_lines(rep, streams)
    for what, count_name, census in rep["censuses"]:
        out += ["", census_section(census, what, count_name)]
    if rep["results"]:
        out += ["", "## Server CPU per request (per MiB for the downloads)", "",
                "Scheduler time of all the server's threads or processes during each run, "
                "divided by the requests (or MiB) it answered; medians. It counts kernel time "
                "too, which on loopback includes delivering the answer into the client's socket. "
                "The client columns are the load generator's own CPU in cores: wrk -t2 near 2.0 "
                "means the client, not the server, set the pace. A context switch is a thread "
                "that slept and was woken again (or was preempted): each costs scheduler time and "
                "cold caches, and a saturated server, which never waits, pays almost none.", "",
                cpu_table(rep["results"])]
        out += ["", "## Round by round", "",
                "Run i of every server forms round i, run back to back; a round's ratio is free of "
                "whatever the machine's speed did between rounds. Each metric is paired with the "
                "nginx that was better by median. Ahead means more requests/s or MB/s, or a lower "
                "p99 or CPU. The last column is the share of all CPU time that the hypervisor gave "
                "to other guests during the runs (steal in /proc/stat): where it is high, the "
                "machine ran at a fraction of its speed and latencies show it.", "",
                paired_table(rep["results"])]
    if rep["traces"]:
        out += ["", "## System calls per request", "", strace_section(rep["traces"]), ""]
    if rep.get("syscalls"):
        out += ["## System calls per request under load", "",
                "`perf stat` on the kernel's system-call tracepoints of every thread or worker "
                f"through one {SECONDS} s run; strace above slows the server so much that every "
                "request is waiting before it is read.", "", syscalls_section(rep["syscalls"]), ""]
    if rep["instructions"]:
        out += ["## User-space instructions per request", "",
                f"valgrind --tool=callgrind on each server (nginx as one process), "
                f"{INSTRUCTION_WARMUP:,} and then {INSTRUCTION_WARMUP + INSTRUCTION_REQUESTS:,} "
                "GETs of the 4 KiB asset on one keep-alive connection; the difference of the two "
                f"totals over {INSTRUCTION_REQUESTS:,}. Kernel work is not counted: see the "
                "system calls above.", "", instruction_section(rep["instructions"]), ""]
    if rep["sameLoops"]:
        out += [f"## Beside nginx with {LAUNCHER_LOOPS} workers, as many as the launcher's loops",
                "", "Not a target: the workloads with a CPU target once more, in rounds of the "
                f"same kind, against nginx with {LAUNCHER_LOOPS} worker processes. Both then "
                "have as many threads for the load, so the CPU ratio is the cost of the engine's "
                "own work per request, apart from how a server spreads or batches its load "
                "(nginx with 1 worker is saturated and batches; the launcher's loops are not). "
                f"Then the idle keep-alive wake-ups, {SAME_WAKE_ROUNDS} rounds each on the same "
                "two servers: a wake-up waits for a thread that slept, and with more threads "
                "each sleeps longer between wake-ups, so here too one count of threads leaves "
                "the engines' own cost.",
                "", same_loops_section(rep["sameLoops"]), ""]
    if rep["parking"]:
        out += ["## What parking costs the request that wakes an idle connection", "",
                "Not a target itself: the idle keep-alive wake-ups once more, on the launcher's "
                "own engine and handlers (bench/engine_server.cpp) run twice side by side: "
                "parking idle connections past the launcher's limit, as it ships, and keeping "
                "every connection awake with its buffers and frame. Both have the launcher's "
                f"loops, so the wake-up of a sleeping thread is in both; {RUNS} rounds "
                "each, in an order that turns. The ratio is what a woken connection pays for "
                "getting its buffers back.", "", parking_section(rep["parking"]), ""]
    if rep["loopCounts"]:
        out += ["## CPU per request at each count of event loops", "",
                "Not a target itself: the workloads with a CPU target once more, on the "
                "launcher's own engine and handlers (bench/engine_server.cpp) with 1 event "
                f"loop up to {LOOP_COUNTS[-1]}, the launcher's {LAUNCHER_LOOPS} among them; "
                f"beside both nginxes, {LOOP_RUNS} rounds each in an order that "
                "turns (medians, min-max). The client "
                "paces these loads, so the more threads a server spreads them over, the more "
                "each sleeps and is woken between requests, and each wake-up costs CPU; nginx "
                "with 1 worker is saturated and never sleeps. Fewer loops cost less CPU per "
                "request where one loop's share of the load leaves it idle, and lose requests/s "
                "and p99 where it does not.", "", loops_section(rep["loopCounts"]), ""]
    if rep["variants"]:
        out += ["## Engine variants side by side", "",
                f"The workloads with a CPU target on each engine_server named, beside both "
                f"nginxes, {RUNS} rounds each in an order that turns (medians, min-max, and the "
                "ratio of the median to the better nginx's).", "",
                variants_section(rep["variants"]), ""]
    for name, title, profile in rep["profiles"]:
        out += [f"## Profile of {LABELS[name]} under {title} (perf record -F 999, flat)", "",
                "By binary and by symbol as shares of all samples, then user space alone as "
                "shares of the user-space samples.", "", "```", profile, "```", ""]
    return "\n".join(out)


def detail_lines(rep, streams):
    lines = []
    for n, d in rep["startup"].items():
        if "ns" in d:
            ms = sorted(v / 1e6 for v in d["ns"])
            lines.append(f"- Start-up {LABELS[n]}: " + ", ".join(f"{v:.2f}" for v in ms) +
                         f" ms; exit statuses after the stop: {sorted(set(d['exitStatuses']))}")
            if n == LAUNCHER and 130 in d["exitStatuses"]:
                lines.append("  (130: the SIGINT sent as soon as the ready line was read came "
                             "before the interrupt registration, which follows the ready line; "
                             "the default action then ends the process, as intended)")
        else:
            lines.append(f"- Start-up {LABELS[n]}: failed: {d.get('error')}")
    for n, d in rep["idle"].items():
        lines.append(f"- Idle {IDLE_SECONDS} s, {LABELS[n]}: {d['cpuMs']:.3f} ms on CPU (scheduler "
                     f"accounting; {d['tickMs']:.0f} ms in clock ticks), {d['wakeups']} context "
                     f"switches over {d['threads']} threads; resident {rep['rssIdle'][n]:,} KiB "
                     f"({'PSS summed over processes' if n != LAUNCHER else 'RSS'})")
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
    for n, k in rep["keepalive"].items():
        if "error" in k:
            lines.append(f"- Idle keep-alive connections, {LABELS[n]}: holder failed: "
                         f"{k['error']}")
            continue
        lines.append(
            f"- Idle keep-alive connections, {LABELS[n]}: {k['idle']:,} of {k['connections']:,} "
            f"answered once and idle in {k['openSeconds']:.2f} s ({k['failed']} failed, "
            f"{k['closedEarly']} closed by the server); held {k['holdSeconds']:.0f} s. Resident "
            f"size (RSS, all processes) {k['rssBeforeKb']:,} KiB before, {k['rssIdleKb']:,} KiB "
            f"at the end of the hold, {k['rssPeakKb']:,} KiB peak, {k['rssAfterWakeKb']:,} KiB "
            f"after every connection was woken twice more, {k['rssAfterCloseKb']:,} KiB 1 s after "
            f"the holder closed them. Wake-ups, one at a time in a shuffled order: "
            f"{k['woken']:,} answered, {k['wakeFailed']} failed, in {k['wakeSeconds']:.2f} s; "
            f"p50 {k['wakeUs']['p50']:.1f} us, p99 {k['wakeUs']['p99']:.1f} us, max "
            f"{k['wakeUs']['max']:.1f} us; the second request right after each: p50 "
            f"{k['hotUs']['p50']:.1f} us, p99 {k['hotUs']['p99']:.1f} us, max "
            f"{k['hotUs']['max']:.1f} us."
            + (f" SIGINT afterwards: exit status {k['stopStatus']}." if "stopStatus" in k else ""))
    slots = nginx_slot_bytes(rep)
    if slots is not None:
        lines.append(f"  (nginx allocates and touches its connection slots at start: "
                     f"{rep['keepalive'][NGINX_ONE]['rssBeforeKb']:,} KiB resident with "
                     f"{KEEPALIVE_SLOTS:,} slots against {rep['rssIdle'][NGINX_ONE + ':rss']:,} "
                     f"KiB with 1,024, about {slots:,.0f} bytes a slot, which its figure above does "
                     "not count)")
    launcher = rep["launcher"]
    if launcher:
        lines.append(f"- Launcher exit status after SIGINT at the end of the load workloads: "
                     f"{launcher.get('stopStatus')}" +
                     (f" ({launcher['exited']} before it)" if launcher.get("exited") else ""))
    return lines


def nginx_slot_bytes(rep):
    k = rep["keepalive"].get(NGINX_ONE, {})
    base = rep["rssIdle"].get(NGINX_ONE + ":rss")
    if "rssBeforeKb" not in k or not base:
        return None
    return (k["rssBeforeKb"] - base) * 1024 / (KEEPALIVE_SLOTS - 1024)


if __name__ == "__main__":
    main()
