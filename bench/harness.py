#!/usr/bin/env python3
"""Runs every tarnwick benchmark next to its alternative and writes bench/results.md.

Started by bench/run (which installs the tools, builds the release binary and enters a
private network namespace). Each benchmark alternates the two sides, A B A B, for the given
number of rounds and reports the medians. Traffic only ever goes to 127.0.0.1; every loop is
bounded in count and in time, and every process started here is ended here, by its id.
"""

import argparse
import datetime
import json
import os
import platform
import re
import resource
import selectors
import shlex
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
PORT = 8084  # fixed for tarnwick
NGINX_PORT = 8085  # nginx beside it, so both can stay up during a benchmark
WHITELIST_BODY = (
    b'{"ls_all":{"allow_args":false},"ping":{"allow_args":true,"arg_pattern":"^[a-zA-Z0-9.-]+$"},'
    b'"sys_disk":{"allow_args":false}}\n'
)
TOO_MANY_BODY = b'{"error":"Too many request"}'
SLOTS = 20
FILES = 200_000
MCP_REQUESTS = 100_000
MCP_HTTP_PORT = 8086  # the SDK's Streamable HTTP server beside tarnwick
MCP_V2_HTTP_PORT = 8088  # the SDK v2's server at the stateless revision beside tarnwick
MCP_HTTP_CONNECTIONS = 16
MCP_HTTP_MIN_REQUESTS = 10_000
DISK_CALLS = 200
HELD_CONNECTIONS = 10_000
NGINX_TLS_PORT = 8087  # nginx serving the same answer over TLS
# The TLS 1.2 suites both servers offer (TLS 1.3 has its own three, the same on both).
TLS12_CIPHERS = ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305")
START_RUNS = 25

# Every process this harness started and has not ended yet: pid -> how to end it.
_children = {}


class BenchError(Exception):
    pass


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes


def spawn(argv, **kw):
    """Starts a process in a session of its own, so that it and its children can be ended
    together through its process group."""
    p = subprocess.Popen(argv, start_new_session=True, **kw)
    _children[p.pid] = p
    return p


def end(p, sig=signal.SIGKILL, timeout=10.0):
    """Ends the process group that `p` leads and reaps `p`."""
    if p.pid not in _children:
        return
    try:
        os.killpg(p.pid, sig)
    except ProcessLookupError:
        pass
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait(timeout=timeout)
    del _children[p.pid]


def end_all():
    for p in list(_children.values()):
        end(p)


def wait_port(port, p, deadline_s=15.0):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if p.poll() is not None:
            raise BenchError(f"{p.args[0]} exited with {p.returncode} before listening")
        try:
            with socket.create_connection((HOST, port), timeout=1.0):
                return
        except OSError:
            time.sleep(0.005)
    raise BenchError(f"nothing listens on {HOST}:{port} after {deadline_s} s")


def proc_status(pid):
    """VmRSS and VmHWM of one process, in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, value = line.split(":", 1)
                out[key] = int(value.split()[0])
    return out


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks and parentheses: the fields start after the last ")".
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


def tree_rss(pid):
    """VmRSS and VmHWM summed over a process and its children (nginx: master and workers)."""
    total = {"VmRSS": 0, "VmHWM": 0}
    for q in [pid] + children_of(pid):
        st = proc_status(q)
        total["VmRSS"] += st.get("VmRSS", 0)
        total["VmHWM"] += st.get("VmHWM", 0)
    return total


# ---------------------------------------------------------------- servers


class Tarnwick:
    def __init__(self, binary, cwd, logdir, name, env=None):
        self.binary, self.cwd = binary, cwd
        self.logpath = os.path.join(logdir, f"tarnwick-{name}.log")
        self.env = env or {}
        self.p = None

    def start(self):
        env = dict(os.environ, Tailscale_Addr=HOST, **self.env)
        with open(self.logpath, "ab") as logf:
            self.p = spawn([self.binary], cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=logf)
        wait_port(PORT, self.p)
        return self

    def stop(self):
        if self.p:
            end(self.p)
            self.p = None

    def rss(self):
        return proc_status(self.p.pid)


class Nginx:
    def __init__(self, workdir, workers, nofile, tls=None):
        """With `tls` (certificate, key): a server of its own on NGINX_TLS_PORT speaking TLS
        as tarnwick does (same certificate, protocols, suites, server preference, tickets)."""
        self.tls = tls
        self.port = NGINX_TLS_PORT if tls else NGINX_PORT
        self.dir = os.path.join(workdir, "nginx-tls" if tls else "nginx")
        self.nofile = nofile
        self.workers = workers
        self.p = None
        self.conf = os.path.join(self.dir, "nginx.conf")

    def prepare(self):
        www = os.path.join(self.dir, "www", "api")
        os.makedirs(www, exist_ok=True)
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(self.dir, "tmp", sub), exist_ok=True)
        with open(os.path.join(www, "whitelist"), "wb") as f:
            f.write(WHITELIST_BODY)
        d = self.dir
        ssl = ""
        if self.tls:
            ssl = f"""ssl;
    ssl_certificate {self.tls[0]};
    ssl_certificate_key {self.tls[1]};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers {TLS12_CIPHERS};
    ssl_prefer_server_ciphers on;
    ssl_session_tickets on"""
        conf = f"""# Written by bench/harness.py: the alternative that tarnwick's HTTP figures are set against.
daemon off;
master_process on;
user www-data;
worker_processes {self.workers};
worker_rlimit_nofile {self.nofile};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections {self.nofile - 1000}; }}
http {{
  access_log off;
  keepalive_timeout 75s;
  # nginx closes a kept-alive connection after 1000 requests by default; tarnwick never does.
  keepalive_requests 100000000;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  server {{
    listen {HOST}:{self.port} {ssl};
    root {d}/www;
    location = /api/whitelist {{ default_type application/json; }}
    location = /api/run {{
      default_type application/json;
      return 429 '{TOO_MANY_BODY.decode()}';
    }}
  }}
}}
"""
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self):
        with open(os.path.join(self.dir, "stderr.log"), "ab") as logf:
            self.p = spawn(["nginx", "-p", self.dir, "-c", self.conf], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=logf)
        wait_port(self.port, self.p)
        # The workers must all be up before anything is measured.
        deadline = time.monotonic() + 10
        while len(children_of(self.p.pid)) < self.workers and time.monotonic() < deadline:
            time.sleep(0.01)
        return self

    def stop(self):
        if self.p:
            # SIGTERM is nginx's fast shutdown: the master ends its workers and then itself.
            end(self.p, signal.SIGTERM)
            self.p = None

    def rss(self):
        return tree_rss(self.p.pid)


# ---------------------------------------------------------------- small HTTP client


def http_request(port, method, path, body=b"", timeout=10.0, extra="", chunked_ok=False):
    """One request on a fresh connection; returns (status, headers dict, body bytes). A chunked
    answer is refused unless `chunked_ok`, when its chunks are joined."""
    head = (f"{method} {path} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
            f"{extra}Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(head + body)
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    header, _, rest = data.partition(b"\r\n\r\n")
    lines = header.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    if headers.get("transfer-encoding") == "chunked":
        if not chunked_ok:
            raise BenchError("chunked answer where a fixed body was expected")
        joined = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            joined, rest = joined + rest[:size], rest[size + 2:]
        rest = joined
    return status, headers, rest


def check_answer(port, method, path, body, want_status, want_body, want_type):
    status, headers, got = http_request(port, method, path, body)
    if (status, got, headers.get("content-type")) != (want_status, want_body, want_type):
        raise BenchError(f"{method} {path} on port {port}: {status} {headers.get('content-type')} "
                         f"{got!r}, expected {want_status} {want_type} {want_body!r}")


# ---------------------------------------------------------------- wrk


def wrk(port, path, seconds, script=None, threads=2, connections=64, scheme="http", header=None):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s"]
    if script:
        cmd += ["-s", script]
    if header:
        cmd += ["-H", header]
    cmd.append(f"{scheme}://{HOST}:{port}{path}")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    non2xx = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = sum(int(x) for x in m.groups()) if m else 0
    return {"rps": rps, "total": total, "non2xx": non2xx, "errors": errors, "cmd": shlex.join(cmd)}


# ---------------------------------------------------------------- benchmarks


def alternate(rounds, a, b):
    """A B A B ...: returns the lists of both sides' figures."""
    xs, ys = [], []
    for i in range(rounds):
        xs.append(a(i))
        ys.append(b(i))
    return xs, ys


def bench_whitelist(args, nginx):
    srv = Tarnwick(args.bin, args.repo, args.work, "whitelist").start()
    try:
        check_answer(PORT, "GET", "/api/whitelist", b"", 200, WHITELIST_BODY, "application/json")
        check_answer(NGINX_PORT, "GET", "/api/whitelist", b"", 200, WHITELIST_BODY,
                     "application/json")
        runs = {"ours": [], "alt": []}
        wrk(PORT, "/api/whitelist", 1)  # warm-up, not counted
        wrk(NGINX_PORT, "/api/whitelist", 1)

        def one(port, side):
            r = wrk(port, "/api/whitelist", args.seconds)
            if r["non2xx"] or r["errors"]:
                raise BenchError(f"whitelist on {port}: {r}")
            runs[side].append(r)
            return r["rps"]

        xs, ys = alternate(args.rounds, lambda i: one(PORT, "ours"), lambda i: one(NGINX_PORT, "alt"))
        return xs, ys, runs["ours"][0]["cmd"], runs["alt"][0]["cmd"]
    finally:
        srv.stop()


def bench_scrape(args):
    """GET /api/whitelist under wrk, alone and while a scraper reads /metrics every 100 ms
    (alternating); then the cost of one scrape, wrk -t1 -c1 on /metrics."""
    srv = Tarnwick(args.bin, args.repo, args.work, "scrape").start()
    try:
        status, headers, body = http_request(PORT, "GET", "/metrics")
        if status != 200 or b"tarnwick_run_slots 20" not in body:
            raise BenchError(f"/metrics answered {status}: {body[:200]!r}")
        wrk(PORT, "/api/whitelist", 1)  # warm-up, not counted
        scrapes = []

        def plain(i):
            r = wrk(PORT, "/api/whitelist", args.seconds)
            if r["non2xx"] or r["errors"]:
                raise BenchError(f"whitelist: {r}")
            return r["rps"]

        def scraped(i):
            stop = threading.Event()
            count = [0]

            def scraper():
                # One kept-alive connection, as Prometheus keeps one per target.
                req = f"GET /metrics HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
                with socket.create_connection((HOST, PORT), timeout=10) as s:
                    while not stop.wait(0.1):
                        s.sendall(req)
                        data = b""
                        while b"\r\n\r\n" not in data:
                            data += s.recv(65536)
                        head, _, body = data.partition(b"\r\n\r\n")
                        if not head.startswith(b"HTTP/1.1 200 "):
                            raise BenchError(f"/metrics answered {head[:40]!r}")
                        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                        while len(body) < length:
                            body += s.recv(65536)
                        count[0] += 1

            t = threading.Thread(target=scraper)
            t.start()
            try:
                rps = plain(i)
            finally:
                stop.set()
                t.join()
            scrapes.append(count[0])
            return rps

        xs, ys = alternate(args.rounds, plain, scraped)
        costs = []
        for _ in range(args.rounds):
            r = wrk(PORT, "/metrics", args.seconds, threads=1, connections=1)
            if r["non2xx"] or r["errors"]:
                raise BenchError(f"/metrics: {r}")
            costs.append(1.0 / r["rps"])
        return xs, ys, costs, min(scrapes), len(body)
    finally:
        srv.stop()


def hold_slots(files_dir):
    """Takes all 20 execution slots with ls_all runs in the directory of 200,000 files whose
    answers are never read: with a tiny receive buffer the response stalls, the line queue
    and the pipe fill up and each ls blocks in its write, so exactly 20 runs stay alive
    (until the 130 s write time-out). Returns the sockets; closing them ends the runs."""
    body = b'{"alias":"ls_all"}'
    req = (f"POST /api/run HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    socks = []
    for _ in range(SLOTS):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((HOST, PORT))
        s.sendall(req)
        socks.append(s)
    # Every holder's ls has listed and sorted the directory once its first bytes arrive.
    deadline = time.monotonic() + 120
    pending = set(range(SLOTS))
    while pending and time.monotonic() < deadline:
        for i in list(pending):
            try:
                if socks[i].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                    pending.discard(i)
            except BlockingIOError:
                pass
        time.sleep(0.05)
    if pending:
        raise BenchError(f"{len(pending)} slot holders got no output within 120 s")
    time.sleep(1.0)  # let the last ls processes settle into their blocked write
    return socks


def bench_too_many(args, nginx, post_lua, check_lua):
    srv = Tarnwick(args.bin, args.files, args.work, "429").start()
    holders = []
    try:
        holders = hold_slots(args.files)
        held_at = time.monotonic()
        alive = [q for q in children_of(srv.p.pid)]
        if len(alive) != SLOTS:
            raise BenchError(f"{len(alive)} children hold slots, expected {SLOTS}")
        for port in (PORT, NGINX_PORT):
            check_answer(port, "POST", "/api/run", b"{}", 429, TOO_MANY_BODY, "application/json")
            # A short checked run: every answer must be the 429 with its exact body.
            r = subprocess.run(["wrk", "-t1", "-c8", "-d1s", "-s", check_lua,
                                f"http://{HOST}:{port}/api/run"],
                               capture_output=True, text=True, timeout=60).stdout
            m = re.search(r"unexpected answers: (\d+) of (\d+)", r)
            if not m or m.group(1) != "0" or m.group(2) == "0":
                raise BenchError(f"checked 429 run on {port}: {r}")
        runs = {"ours": [], "alt": []}

        def one(port, side):
            r = wrk(port, "/api/run", args.seconds, script=post_lua)
            if r["non2xx"] != r["total"] or r["errors"]:
                raise BenchError(f"429 run on {port}: {r}")
            runs[side].append(r)
            return r["rps"]

        xs, ys = alternate(args.rounds, lambda i: one(PORT, "ours"),
                           lambda i: one(NGINX_PORT, "alt"))
        if time.monotonic() - held_at > 125:
            raise BenchError("the slot holders outlived the write time-out; use fewer rounds")
        check_answer(PORT, "POST", "/api/run", b"{}", 429, TOO_MANY_BODY, "application/json")
        if len(children_of(srv.p.pid)) != SLOTS:
            raise BenchError("a slot holder ended during the 429 benchmark")
        return xs, ys, runs["ours"][0]["cmd"], runs["alt"][0]["cmd"]
    finally:
        for s in holders:
            s.close()
        srv.stop()


def bench_ls(args):
    srv = Tarnwick(args.bin, args.files, args.work, "ls").start()
    try:
        curl = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}",
                "-H", "Content-Type: application/json", "--data", '{"alias":"ls_all"}',
                "--max-time", "120", f"http://{HOST}:{PORT}/api/run"]
        want = len(subprocess.run(["/bin/ls", "-la"], cwd=args.files, capture_output=True,
                                  timeout=120).stdout)

        def ours(i):
            out = subprocess.run(curl, capture_output=True, text=True, timeout=130).stdout.split()
            code, size, secs = int(out[0]), int(out[1]), float(out[2])
            # The listing differs from ours only in the directory's own time stamps.
            if code != 200 or abs(size - want) > 200:
                raise BenchError(f"ls_all answered {code} with {size} bytes, ls -la gives {want}")
            return secs

        def alt(i):
            with open(os.devnull, "wb") as null:
                t0 = time.perf_counter()
                subprocess.run(["/bin/ls", "-la"], cwd=args.files, stdout=null, timeout=120,
                               check=True)
                return time.perf_counter() - t0

        ours(-1), alt(-1)  # warm-up: directory and inodes in the cache
        xs, ys = alternate(args.rounds, ours, alt)
        return xs, ys, shlex.join(curl), f"cd {args.files} && ls -la >/dev/null"
    finally:
        srv.stop()


def read_replies(fd, count, deadline_s):
    """Reads until `count` reply lines have arrived; returns the seconds when the last did and
    the last reply."""
    got = 0
    tail = b""
    deadline = time.monotonic() + deadline_s
    while got < count:
        if time.monotonic() > deadline:
            raise BenchError(f"only {got} of {count} replies within {deadline_s} s")
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            raise BenchError(f"output ended after {got} of {count} replies")
        got += chunk.count(b"\n")
        tail = (tail + chunk)[-4096:]
    return time.perf_counter(), tail.rstrip(b"\n").rsplit(b"\n", 1)[-1]


INITIALIZE = (b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":'
              b'"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n'
              b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')


def bench_tools_list(args):
    path = os.path.join(args.work, "tools-list.jsonl")
    with open(path, "wb") as f:
        f.write(INITIALIZE)
        for i in range(1, MCP_REQUESTS + 1):
            f.write(b'{"jsonrpc":"2.0","id":%d,"method":"tools/list"}\n' % i)

    rss_path = os.path.join(args.work, "maxrss.txt")

    def run(argv, stdin_path=path):
        # GNU time reports the child's peak RSS. Taken here, ru_maxrss would include this
        # harness's own size: the kernel carries the high-water mark of the process that
        # forked (here vforked) across exec.
        argv = ["/usr/bin/time", "-f", "%M", "-o", rss_path] + argv
        with open(stdin_path, "rb") as stdin:
            r, w = os.pipe()
            try:
                fcntl_setpipe(r)
                t0 = time.perf_counter()
                p = spawn(argv, stdin=stdin, stdout=w, stderr=subprocess.DEVNULL)
                os.close(w)
                w = -1
                t1, last = read_replies(r, MCP_REQUESTS + 1, 300)
            finally:
                if w >= 0:
                    os.close(w)
                os.close(r)
        if p.wait(timeout=60) != 0:
            raise BenchError(f"{shlex.join(argv)} exited with {p.returncode}")
        del _children[p.pid]
        if b'"id":%d' % MCP_REQUESTS not in last or b'"tools"' not in last:
            raise BenchError(f"{argv[5]}: last reply is {last[:200]!r}")
        with open(rss_path) as f:
            return t1 - t0, int(f.read().split()[-1])  # seconds, KiB

    ours_argv = [args.bin, "-mode", "mcp"]
    alt_argv = ["node", os.path.join(args.bench, "mcp-sdk-server.mjs")]
    # The floor: tarnwick's own reply bytes, moved through the same kind of pipe by cat and
    # read the same way.
    replies = os.path.join(args.work, "tools-list-replies.jsonl")
    with open(path, "rb") as stdin, open(replies, "wb") as out:
        p = spawn(ours_argv, stdin=stdin, stdout=out, stderr=subprocess.DEVNULL)
        if p.wait(timeout=120) != 0:
            raise BenchError(f"{shlex.join(ours_argv)} exited with {p.returncode}")
        del _children[p.pid]
    floor_argv = ["cat"]
    run(ours_argv), run(alt_argv), run(floor_argv, replies)  # warm-up
    times, rss = {"ours": [], "alt": [], "floor": []}, {"ours": [], "alt": [], "floor": []}

    def side(argv, name, stdin_path=path):
        secs, kib = run(argv, stdin_path)
        times[name].append(secs)
        rss[name].append(kib)
        return secs

    def floor_side(i):
        secs, kib = run(floor_argv, replies)
        times["floor"].append(secs)
        rss["floor"].append(kib)
        return secs

    alternate(args.rounds, lambda i: side(ours_argv, "ours"), lambda i: side(alt_argv, "alt"))
    for i in range(args.rounds):
        floor_side(i)
    return times, rss, shlex.join(ours_argv) + " <tools-list.jsonl", shlex.join(alt_argv) + " <tools-list.jsonl"


MODERN_TOOLS_LIST = (b'{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{'
                     b'"io.modelcontextprotocol/protocolVersion":"2026-07-28",'
                     b'"io.modelcontextprotocol/clientCapabilities":{}}}}')


def bench_mcp_http(args, modern=False):
    """tools/list over keep-alive HTTP: tarnwick's /mcp vs the SDK's stateless Streamable HTTP
    server (at 2025-06-18), or, with `modern`, vs the SDK v2's own server at the stateless
    revision 2026-07-28; requests per second and peak RSS."""
    if modern:
        lua = os.path.join(args.bench, "mcp-tools-list-modern.lua")
        body = MODERN_TOOLS_LIST
        extra = ("Accept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2026-07-28"
                 "\r\nMcp-Method: tools/list\r\n")
        alt_port, alt_script = MCP_V2_HTTP_PORT, "mcp-sdk-v2-http-server.mjs"
    else:
        lua = os.path.join(args.bench, "mcp-tools-list.lua")
        body = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
        extra = "Accept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2025-06-18\r\n"
        alt_port, alt_script = MCP_HTTP_PORT, "mcp-sdk-http-server.mjs"
    srv = Tarnwick(args.bin, args.repo, args.work, "mcp-http").start()
    alt_argv = ["node", os.path.join(args.bench, alt_script), str(alt_port)]
    alt = spawn(alt_argv, cwd=args.bench, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    try:
        wait_port(alt_port, alt)
        # Both must list the same three tools, byte for byte once decoded (and, at 2026-07-28,
        # with the same cache hints).
        lists = []
        for port in (PORT, alt_port):
            # The SDK v2's node adapter streams its answer in chunks.
            status, headers, got = http_request(port, "POST", "/mcp", body, extra=extra,
                                                chunked_ok=modern)
            if status != 200 or not headers.get("content-type", "").startswith("application/json"):
                raise BenchError(f"tools/list on {port}: {status} {headers} {got[:200]!r}")
            result = json.loads(got)["result"]
            lists.append((result["tools"], result.get("ttlMs"), result.get("cacheScope"),
                          result.get("resultType")))
        if lists[0] != lists[1]:
            raise BenchError(f"the two servers list different tools: {lists}")
        wrk(PORT, "/mcp", 1, lua, connections=MCP_HTTP_CONNECTIONS)  # warm-up, not counted
        wrk(alt_port, "/mcp", 1, lua, connections=MCP_HTTP_CONNECTIONS)
        runs = {"ours": [], "alt": []}

        def one(port, side):
            r = wrk(port, "/mcp", args.seconds, lua, connections=MCP_HTTP_CONNECTIONS)
            if r["non2xx"] or r["errors"]:
                raise BenchError(f"tools/list over HTTP on {port}: {r}")
            runs[side].append(r)
            return r["rps"]

        xs, ys = alternate(args.rounds, lambda i: one(PORT, "ours"),
                           lambda i: one(alt_port, "alt"))
        totals = [r["total"] for side in runs.values() for r in side]
        rss = (srv.rss().get("VmHWM", 0), proc_status(alt.pid).get("VmHWM", 0))  # KiB
        return xs, ys, rss, min(totals), runs["ours"][0]["cmd"], runs["alt"][0]["cmd"]
    finally:
        srv.stop()
        end(alt)
        _children.pop(alt.pid, None)


def fcntl_setpipe(fd):
    import fcntl
    try:
        fcntl.fcntl(fd, 1031, 1 << 20)  # F_SETPIPE_SZ: fewer wake-ups for the reader
    except OSError:
        pass


def bench_sys_disk(args):
    call = b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"sys_disk","arguments":{}}}\n'

    def ours(i):
        p = spawn([args.bin, "-mode", "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                  stderr=subprocess.DEVNULL, bufsize=0)
        try:
            out = p.stdout
            p.stdin.write(INITIALIZE)
            reader = os.fdopen(os.dup(out.fileno()), "rb")
            reader.readline()
            t0 = time.perf_counter()
            for n in range(1, DISK_CALLS + 1):
                p.stdin.write(call % n)
                reply = reader.readline()
                if b'"isError":false' not in reply or not reply.endswith(b'"id":%d}\n' % n):
                    raise BenchError(f"sys_disk call {n}: {reply[:300]!r}")
            t1 = time.perf_counter()
            reader.close()
            return t1 - t0
        finally:
            p.stdin.close()
            end(p)

    def alt(i):
        jpath = os.path.join(args.work, "hyperfine-df.json")
        subprocess.run(["hyperfine", "-N", "--runs", str(DISK_CALLS), "--warmup", "5",
                        "--export-json", jpath, "df -h"], check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(jpath) as f:
            res = json.load(f)["results"][0]
        return sum(res["times"])

    ours(-1)  # warm-up
    xs, ys = alternate(args.rounds, ours, alt)
    return xs, ys, (f"{DISK_CALLS} sequential tools/call sys_disk to one `tarnwick -mode mcp`"), \
        f"hyperfine -N --runs {DISK_CALLS} --warmup 5 'df -h' (sum of the {DISK_CALLS} times)"


def open_held(port, count, tls=None):
    """Opens `count` keep-alive connections, one answered GET /api/whitelist on each, and
    returns them still open. With `tls` (an ssl.SSLContext) each is a TLS connection."""
    req = f"GET /api/whitelist HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
    socks = []
    deadline = time.monotonic() + 120
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                raise BenchError(f"opened only {len(socks)} connections in 120 s")
            s = socket.create_connection((HOST, port), timeout=10)
            if tls is not None:
                try:
                    s = tls.wrap_socket(s, server_hostname=HOST)
                except BaseException:
                    s.close()
                    raise
            socks.append(s)
            s.sendall(req)
            data = b""
            while not data.endswith(WHITELIST_BODY):
                chunk = s.recv(4096)
                if not chunk:
                    raise BenchError(f"connection {len(socks)} closed by the server")
                data += chunk
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks


# How long after the last of the held connections closed the service's memory is read again.
AFTER_CLOSE_SECONDS = 10


def bench_rss(args, nginx):
    idle, held = {"ours": [], "alt": []}, {"ours": [], "alt": []}
    after = {"ours": [], "alt": []}

    def one(make, port, name):
        srv = make().start()
        try:
            time.sleep(0.5)
            idle[name].append(srv.rss()["VmRSS"])
            socks = open_held(port, HELD_CONNECTIONS)
            try:
                time.sleep(0.5)
                held[name].append(srv.rss()["VmRSS"])
                # Still open: the last connection answers a second request.
                socks[-1].sendall(f"GET /api/whitelist HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
                if WHITELIST_BODY not in socks[-1].recv(4096):
                    raise BenchError("a held connection did not answer again")
            finally:
                for s in socks:
                    s.close()
            if name == "ours":
                # What the service gives back once the burst is over.
                time.sleep(AFTER_CLOSE_SECONDS)
                after[name].append(srv.rss()["VmRSS"])
        finally:
            srv.stop()
        return held[name][-1]

    alternate(args.rounds, lambda i: one(lambda: Tarnwick(args.bin, args.repo, args.work, "rss"), PORT, "ours"),
              lambda i: one(lambda: nginx, NGINX_PORT, "alt"))
    return idle, held, after


def make_certificate(workdir):
    """A self-signed ECDSA P-256 certificate for 127.0.0.1, valid 90 days, and its key."""
    d = os.path.join(workdir, "tls")
    os.makedirs(d, exist_ok=True)
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "90", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


HANDSHAKE_THREADS = 4


def handshakes(args, port, cert):
    """Full handshakes per second by bench/tls_handshakes.c (a fresh session each time)."""
    cmd = [args.handshaker, str(port), "/api/whitelist", str(HANDSHAKE_THREADS),
           str(args.seconds), cert]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.seconds + 60)
    m = re.search(r"(\d+) exchanges in ([\d.]+) s: ([\d.]+)/s, (\d+) failed", out.stdout)
    if out.returncode != 0 or not m or int(m.group(4)) != 0:
        raise BenchError(f"{shlex.join(cmd)}: {out.stdout} {out.stderr}")
    return float(m.group(3)), shlex.join(cmd).replace(cert, "cert.pem")


def bench_tls(args, nginx, cert, key):
    """Over TLS, both with the same certificate: GET /api/whitelist keep-alive, full
    handshakes (one request each, Connection: close, never a resumption), and the RSS
    holding 10,000 idle TLS connections."""
    import ssl
    args.handshaker = os.path.join(args.work, "tls_handshakes")
    subprocess.run(["cc", "-O2", "-o", args.handshaker, os.path.join(args.bench, "tls_handshakes.c"),
                    "-lssl", "-lcrypto", "-lpthread"], check=True)
    env = {"TARNWICK_TLS_CERT_FILE": cert, "TARNWICK_TLS_KEY_FILE": key}
    srv = Tarnwick(args.bin, args.repo, args.work, "tls", env).start()
    res = {"keepalive": ([], []), "handshakes": ([], []), "held": ([], []), "cmds": {}}
    try:
        def run(port, side, name, header=None):
            r = wrk(port, "/api/whitelist", args.seconds, scheme="https", header=header)
            if r["non2xx"] or r["errors"]:
                raise BenchError(f"TLS {name} on {port}: {r}")
            res["cmds"][(name, side)] = r["cmd"]
            return r["rps"]

        for port in (PORT, nginx.port):
            wrk(port, "/api/whitelist", 1, scheme="https")  # warm-up, not counted
        xs, ys = alternate(args.rounds, lambda i: run(PORT, "ours", "keepalive"),
                           lambda i: run(nginx.port, "alt", "keepalive"))
        res["keepalive"] = (xs, ys)
        def full(port, side):
            rate, cmd = handshakes(args, port, cert)
            res["cmds"][("handshakes", side)] = cmd
            return rate

        full(PORT, "ours")  # warm-up, not counted
        full(nginx.port, "alt")
        xs, ys = alternate(args.rounds, lambda i: full(PORT, "ours"),
                           lambda i: full(nginx.port, "alt"))
        res["handshakes"] = (xs, ys)
    finally:
        srv.stop()
        nginx.stop()

    ctx = ssl.create_default_context(cafile=cert)

    def held(make, port):
        server = make().start()
        try:
            time.sleep(0.5)
            socks = open_held(port, HELD_CONNECTIONS, ctx)
            try:
                time.sleep(0.5)
                rss = server.rss()["VmRSS"]
                socks[-1].sendall(f"GET /api/whitelist HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
                if WHITELIST_BODY not in socks[-1].recv(4096):
                    raise BenchError("a held TLS connection did not answer again")
            finally:
                for s in socks:
                    s.close()
        finally:
            server.stop()
        return rss

    res["held"] = alternate(
        args.rounds, lambda i: held(lambda: Tarnwick(args.bin, args.repo, args.work, "tls-rss", env), PORT),
        lambda i: held(lambda: nginx, nginx.port))
    return res


def bench_start(args):
    req = f"GET /api/whitelist HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
    env = dict(os.environ, Tailscale_Addr=HOST)
    connected, answered = [], []
    for i in range(START_RUNS + 1):
        t0 = time.perf_counter()
        p = spawn([args.bin], cwd=args.repo, env=env, stdin=subprocess.DEVNULL,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)
        try:
            deadline = time.monotonic() + 10
            while True:
                if time.monotonic() > deadline:
                    raise BenchError("tarnwick did not accept within 10 s")
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    s.connect((HOST, PORT))
                    break
                except ConnectionRefusedError:
                    s.close()
            t1 = time.perf_counter()
            with s:
                s.settimeout(10)
                s.sendall(req)
                data = b""
                while not data.endswith(WHITELIST_BODY):
                    chunk = s.recv(4096)
                    if not chunk:
                        raise BenchError("connection closed before the answer")
                    data += chunk
            t2 = time.perf_counter()
        finally:
            end(p)
        if i > 0:  # the first run warms the page cache
            connected.append(t1 - t0)
            answered.append(t2 - t0)
    # The floor of this way of measuring: spawning /bin/true and reaping it.
    floor = []
    for _ in range(START_RUNS):
        t0 = time.perf_counter()
        p = spawn(["/bin/true"], cwd=args.repo, env=env, stdin=subprocess.DEVNULL,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)
        if p.wait(timeout=10) != 0:
            raise BenchError(f"/bin/true exited with {p.returncode}")
        floor.append(time.perf_counter() - t0)
        del _children[p.pid]
    return connected, answered, floor


def bench_micro(args):
    out = subprocess.run([args.micro, f"--benchmark_min_time={args.micro_time}",
                          "--benchmark_format=json"], capture_output=True, text=True,
                         timeout=600, check=True).stdout
    return json.loads(out)["benchmarks"]


# ---------------------------------------------------------------- report


def machine_line():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    return f"{model}, {os.cpu_count()} cores, {mem_kib / 1048576:.1f} GiB RAM, Linux {platform.release()}"


def versions(bench_dir):
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    with open(os.path.join(bench_dir, "node_modules/@modelcontextprotocol/sdk/package.json")) as f:
        sdk = json.load(f)["version"]
    node = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
    wrk_v = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.splitlines()[0]
    hyper = subprocess.run(["hyperfine", "--version"], capture_output=True, text=True).stdout.strip()
    return {"nginx": nginx.replace("nginx version: ", ""), "sdk": sdk, "node": node,
            "wrk": wrk_v.split(" [")[0], "hyperfine": hyper}


def source_line(repo):
    head = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"], capture_output=True,
                          text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no",
                            "--", "src", "CMakeLists.txt"], capture_output=True, text=True).stdout
    changed = sorted({line[3:] for line in dirty.splitlines()})
    return f"commit {head}" + (f", built with uncommitted changes in {', '.join(changed)}"
                               if changed else "")


def med(xs):
    return statistics.median(xs)


def fmt_list(xs, f):
    return ", ".join(f(x) for x in xs)


def write_results(args, res, started, finished, load_before, load_after):
    v = versions(args.bench)
    rows = []

    def row(name, ours, alt, ratio, ratio_s, goal, met):
        rows.append(f"| {name} | {ours} | {alt} | {ratio_s} | {goal} | {'met' if met else '**missed**'} |")

    if "whitelist" in res:
        xs, ys, _, _ = res["whitelist"]
        r = med(xs) / med(ys)
        row("GET /api/whitelist, wrk -t2 -c64 keep-alive (requests/s)", f"{med(xs):,.0f}",
            f"{med(ys):,.0f}", r, f"{r:.2f}x", ">= 1.2x nginx", r >= 1.2)
    if "scrape" in res:
        plain, scraped, costs, fewest, size = res["scrape"]
        r = med(scraped) / med(plain)
        row(f"GET /api/whitelist while /metrics is scraped every 100 ms (requests/s; at least "
            f"{fewest} scrapes a run) vs without", f"{med(scraped):,.0f}", f"{med(plain):,.0f}",
            r, f"{r:.3f}x", "no more than 3 % below without", r >= 0.97)
        row(f"one GET /metrics scrape, {size:,} bytes, wrk -t1 -c1 (µs)", f"{med(costs)*1e6:.0f}",
            "—", 0, "—", "reported", True)
    if "too_many" in res:
        xs, ys, _, _ = res["too_many"]
        r = med(xs) / med(ys)
        row("POST /api/run answered 429, 20 slots held (requests/s)", f"{med(xs):,.0f}",
            f"{med(ys):,.0f}", r, f"{r:.2f}x", ">= 1.2x nginx", r >= 1.2)
    if "ls" in res:
        xs, ys, _, _ = res["ls"]
        r = med(xs) / med(ys)
        row(f"POST /api/run ls_all, {FILES:,} files, time to last byte (ms)", f"{med(xs)*1e3:.0f}",
            f"{med(ys)*1e3:.0f}", r, f"{r:.2f}x", "<= 1.10x ls -la", r <= 1.10)
    if "tools_list" in res:
        times, rss, _, _ = res["tools_list"]
        r = med(times["alt"]) / med(times["ours"])
        row(f"MCP {MCP_REQUESTS:,} pipelined tools/list, time to last reply (ms)",
            f"{med(times['ours'])*1e3:.0f}", f"{med(times['alt'])*1e3:.0f}", r,
            f"{r:.1f}x faster", "reported (the SDK's own time moves between machines)", True)
        f = med(times["ours"]) / med(times["floor"])
        row(f"MCP {MCP_REQUESTS:,} pipelined tools/list vs the pipe floor: the same reply bytes "
            f"through the same pipe by cat (ms)", f"{med(times['ours'])*1e3:.0f}",
            f"{med(times['floor'])*1e3:.0f}", f, f"{f:.2f}x", "<= 2x the pipe floor", f <= 2)
        q = med(rss["ours"]) / med(rss["alt"])
        row("MCP tools/list run, peak RSS (MiB)", f"{med(rss['ours'])/1024:.1f}",
            f"{med(rss['alt'])/1024:.1f}", q, f"{q:.3f} (1/{1/q:.0f})", "<= 1/5 of the SDK server",
            q <= 0.2)
    if "mcp_http" in res:
        xs, ys, (ours_kib, alt_kib), fewest, _, _ = res["mcp_http"]
        r = med(xs) / med(ys)
        row(f"MCP over HTTP: POST /mcp tools/list, wrk -t2 -c{MCP_HTTP_CONNECTIONS} keep-alive "
            f"(requests/s; at least {fewest:,} per run)", f"{med(xs):,.0f}", f"{med(ys):,.0f}", r,
            f"{r:.1f}x", ">= 10x the SDK's stateless server", r >= 10)
        q = ours_kib / alt_kib
        row("MCP over HTTP: peak RSS after those runs (MiB)", f"{ours_kib/1024:.1f}",
            f"{alt_kib/1024:.1f}", q, f"{q:.3f} (1/{1/q:.0f})", "<= 1/5 of the SDK server",
            q <= 0.2)
    if "mcp_http_modern" in res:
        xs, ys, (ours_kib, alt_kib), fewest, _, _ = res["mcp_http_modern"]
        r = med(xs) / med(ys)
        row(f"MCP over HTTP at 2026-07-28: POST /mcp tools/list, wrk -t2 -c{MCP_HTTP_CONNECTIONS} "
            f"keep-alive (requests/s; at least {fewest:,} per run)", f"{med(xs):,.0f}",
            f"{med(ys):,.0f}", r, f"{r:.1f}x", ">= 10x the SDK v2's stateless server", r >= 10)
        q = ours_kib / alt_kib
        row("MCP over HTTP at 2026-07-28: peak RSS after those runs (MiB)", f"{ours_kib/1024:.1f}",
            f"{alt_kib/1024:.1f}", q, f"{q:.3f} (1/{1/q:.0f})", "<= 1/5 of the SDK v2 server",
            q <= 0.2)
    if "sys_disk" in res:
        xs, ys, _, _ = res["sys_disk"]
        r = med(xs) / med(ys)
        row(f"MCP tools/call sys_disk, {DISK_CALLS} sequential calls (ms)", f"{med(xs)*1e3:.0f}",
            f"{med(ys)*1e3:.0f}", r, f"{r:.2f}x", f"<= 1.1x df -h x{DISK_CALLS}", r <= 1.1)
    if "rss" in res:
        idle, held, after = res["rss"]
        a, b = med(idle["ours"]) / 1024, med(idle["alt"]) / 1024
        row("idle RSS, http mode (MiB; nginx: master + workers)", f"{a:.1f}", f"{b:.1f}", a / b,
            f"{a/b:.2f}x", "<= 4 MiB", a <= 4)
        a, b = med(held["ours"]) / 1024, med(held["alt"]) / 1024
        row(f"RSS holding {HELD_CONNECTIONS:,} idle keep-alive connections (MiB)", f"{a:.1f}",
            f"{b:.1f}", a / b, f"{a/b:.2f}x", "<= nginx's", a <= b)
        a, b = med(after["ours"]) / 1024, med(idle["ours"]) / 1024
        row(f"resident memory {AFTER_CLOSE_SECONDS} s after {HELD_CONNECTIONS:,} connections "
            f"closed vs idle (MiB; tarnwick both)", f"{a:.1f}", f"{b:.1f}", a / b,
            f"+{a-b:.1f} MiB", "<= idle + 2 MiB", a - b <= 2)
    if "start" in res:
        connected, answered, floor = res["start"]
        m = med(answered) * 1e3
        f = med(answered) / med(floor)
        row("start to first answered GET vs the spawn floor: /bin/true spawned and reaped the "
            "same way (ms)", f"{m:.2f}", f"{med(floor)*1e3:.2f}", f, f"{f:.2f}x",
            "<= 1.5x the spawn floor", f <= 1.5)
        row("start to first accepted connection (ms)", f"{med(connected)*1e3:.2f}", "—", 0, "—",
            "<= 5 ms", med(connected) * 1e3 <= 5)
    # Below the plain rows.
    if "tls" in res:
        t = res["tls"]
        xs, ys = t["keepalive"]
        r = med(xs) / med(ys)
        row("TLS: GET /api/whitelist, wrk -t2 -c64 keep-alive over TLS (requests/s)",
            f"{med(xs):,.0f}", f"{med(ys):,.0f}", r, f"{r:.2f}x", ">= 1.2x nginx", r >= 1.2)
        xs, ys = t["handshakes"]
        r = med(xs) / med(ys)
        row(f"TLS: full handshakes, one GET each with Connection: close, no resumption, "
            f"{HANDSHAKE_THREADS} client threads (handshakes/s)", f"{med(xs):,.0f}", f"{med(ys):,.0f}", r, f"{r:.2f}x",
            ">= 0.95x nginx", r >= 0.95)
        xs, ys = t["held"]
        a, b = med(xs) / 1024, med(ys) / 1024
        row(f"TLS: RSS holding {HELD_CONNECTIONS:,} idle TLS keep-alive connections (MiB)",
            f"{a:.1f}", f"{b:.1f}", a / b, f"{a/b:.2f}x", "<= nginx's", a <= b)

    L = []
    L.append("# tarnwick benchmarks\n")
    L.append("Written by `bench/run`; numbers from one run on the machine below. Benchmarks "
             "report, they never fail a build.\n")
    L.append(f"- Command: `{args.command}`")
    L.append(f"- Date: {started} to {finished}")
    L.append(f"- Source: {source_line(args.repo)}")
    L.append(f"- Machine: {machine_line()}")
    L.append(f"- Load average (1, 5, 15 min) before: {load_before}; after: {load_after}")
    L.append(f"- Versions: nginx {v['nginx']} (Debian), @modelcontextprotocol/sdk {v['sdk']} on "
             f"Node {v['node']}, {v['wrk']}, {v['hyperfine']}")
    L.append(f"- Method: each benchmark alternates tarnwick and its alternative, A B A B, "
             f"{args.rounds} rounds each after one warm-up run of each; figures are medians, "
             f"ratio = ours / alternative (for \"faster\": alternative / ours). wrk runs last "
             f"{args.seconds} s. Everything runs on 127.0.0.1"
             f"{' in a private network namespace' if args.netns else ''}: "
             f"tarnwick on port {PORT}, nginx on {NGINX_PORT}.")
    L.append("")
    L.append("| benchmark | tarnwick | alternative | ratio | goal | |")
    L.append("| --- | ---: | ---: | ---: | --- | --- |")
    L.extend(rows)
    L.append("")
    missed = [r for r in rows if "**missed**" in r]
    if missed:
        L.append(f"{len(missed)} goal(s) missed; where the time or the memory goes is in "
                 "[profile.md](profile.md).\n")
    L.append("## Per-round figures and commands\n")
    if "whitelist" in res:
        xs, ys, ca, cb = res["whitelist"]
        L.append(f"- whitelist, tarnwick `{ca}`: {fmt_list(xs, lambda x: f'{x:,.0f}')} req/s")
        L.append(f"- whitelist, nginx `{cb}` ({args.nginx_workers} workers, static file): "
                 f"{fmt_list(ys, lambda x: f'{x:,.0f}')} req/s")
    if "too_many" in res:
        xs, ys, ca, cb = res["too_many"]
        L.append(f"- 429, tarnwick `{ca}` (body `{{}}`; 20 slots held by unread ls_all runs, every "
                 f"answer checked to be the 28-byte 429 before, during and after): "
                 f"{fmt_list(xs, lambda x: f'{x:,.0f}')} req/s")
        L.append(f"- 429, nginx `{cb}` (`return 429` with the same body and Content-Type): "
                 f"{fmt_list(ys, lambda x: f'{x:,.0f}')} req/s")
    if "ls" in res:
        xs, ys, ca, cb = res["ls"]
        L.append(f"- ls_all, `{ca}` (curl's time_total): {fmt_list(xs, lambda x: f'{x*1e3:.0f}')} ms")
        L.append(f"- ls, `{cb}` (spawn to exit): {fmt_list(ys, lambda x: f'{x*1e3:.0f}')} ms")
    if "tools_list" in res:
        times, rss, ca, cb = res["tools_list"]
        L.append(f"- tools/list, `{ca}` (initialize first; spawn to the last of {MCP_REQUESTS + 1:,} "
                 f"reply lines read from the pipe; peak RSS from GNU time): {fmt_list(times['ours'], lambda x: f'{x*1e3:.0f}')} ms; "
                 f"peak RSS {fmt_list(rss['ours'], lambda x: f'{x/1024:.1f}')} MiB")
        L.append(f"- tools/list, `{cb}`: {fmt_list(times['alt'], lambda x: f'{x*1e3:.0f}')} ms; "
                 f"peak RSS {fmt_list(rss['alt'], lambda x: f'{x/1024:.1f}')} MiB")
        L.append(f"- tools/list pipe floor, `cat <tools-list-replies.jsonl` (tarnwick's own "
                 f"{MCP_REQUESTS + 1:,} reply lines, read the same way): "
                 f"{fmt_list(times['floor'], lambda x: f'{x*1e3:.0f}')} ms")
    if "mcp_http" in res:
        xs, ys, (ours_kib, alt_kib), fewest, ca, cb = res["mcp_http"]
        L.append(f"- tools/list over HTTP, tarnwick `{ca}` (POST /mcp, protocol version "
                 f"2025-06-18; both servers' tool lists checked equal first): "
                 f"{fmt_list(xs, lambda x: f'{x:,.0f}')} req/s; peak RSS {ours_kib/1024:.1f} MiB")
        L.append(f"- tools/list over HTTP, SDK `node bench/mcp-sdk-http-server.mjs` (stateless "
                 f"Streamable HTTP, JSON answers) `{cb}`: {fmt_list(ys, lambda x: f'{x:,.0f}')} "
                 f"req/s; peak RSS {alt_kib/1024:.1f} MiB")
    if "mcp_http_modern" in res:
        xs, ys, (ours_kib, alt_kib), fewest, ca, cb = res["mcp_http_modern"]
        L.append(f"- tools/list over HTTP at 2026-07-28, tarnwick `{ca}` (POST /mcp with the "
                 f"revision's _meta and headers; both servers' tool lists and cache hints checked "
                 f"equal first): {fmt_list(xs, lambda x: f'{x:,.0f}')} req/s; peak RSS "
                 f"{ours_kib/1024:.1f} MiB")
        L.append(f"- tools/list over HTTP at 2026-07-28, SDK v2 `node bench/mcp-sdk-v2-http-server.mjs` "
                 f"(createMcpHandler, modern only, JSON answers) `{cb}`: "
                 f"{fmt_list(ys, lambda x: f'{x:,.0f}')} req/s; peak RSS {alt_kib/1024:.1f} MiB")
    if "sys_disk" in res:
        xs, ys, ca, cb = res["sys_disk"]
        L.append(f"- sys_disk, {ca}: {fmt_list(xs, lambda x: f'{x*1e3:.0f}')} ms")
        L.append(f"- df, `{cb}`: {fmt_list(ys, lambda x: f'{x*1e3:.0f}')} ms")
    if "rss" in res:
        idle, held, after = res["rss"]
        L.append(f"- idle VmRSS (0.5 s after listening), tarnwick: "
                 f"{fmt_list(idle['ours'], lambda x: f'{x/1024:.1f}')} MiB; nginx (sum of master "
                 f"and {args.nginx_workers} workers): {fmt_list(idle['alt'], lambda x: f'{x/1024:.1f}')} MiB")
        L.append(f"- VmRSS with {HELD_CONNECTIONS:,} kept-alive connections (one answered GET "
                 f"/api/whitelist each, held open), tarnwick: "
                 f"{fmt_list(held['ours'], lambda x: f'{x/1024:.1f}')} MiB; nginx: "
                 f"{fmt_list(held['alt'], lambda x: f'{x/1024:.1f}')} MiB")
        L.append(f"- VmRSS {AFTER_CLOSE_SECONDS} s after those connections closed, tarnwick: "
                 f"{fmt_list(after['ours'], lambda x: f'{x/1024:.1f}')} MiB")
    if "tls" in res:
        t = res["tls"]
        for name, what in (("keepalive", "keep-alive"), ("handshakes", "handshakes")):
            xs, ys = t[name]
            L.append(f"- TLS {what}, tarnwick `{t['cmds'][(name, 'ours')]}`: "
                     f"{fmt_list(xs, lambda x: f'{x:,.0f}')} req/s; nginx "
                     f"`{t['cmds'][(name, 'alt')]}`: {fmt_list(ys, lambda x: f'{x:,.0f}')} req/s")
        xs, ys = t["held"]
        L.append(f"- TLS: VmRSS with {HELD_CONNECTIONS:,} idle TLS connections (Python's ssl "
                 f"client, TLS 1.3, one answered GET each), tarnwick: "
                 f"{fmt_list(xs, lambda x: f'{x/1024:.1f}')} MiB; nginx: "
                 f"{fmt_list(ys, lambda x: f'{x/1024:.1f}')} MiB. Both serve the same self-signed "
                 f"ECDSA P-256 certificate, TLS 1.2 and 1.3, the same TLS 1.2 suites in the "
                 f"server's order, session tickets on.")
    if "start" in res:
        connected, answered, floor = res["start"]
        L.append(f"- start-up, {len(answered)} runs (one more, first, to warm the page cache): "
                 f"spawn to connection established, median {med(connected)*1e3:.2f} ms "
                 f"(min {min(connected)*1e3:.2f}, max {max(connected)*1e3:.2f}); spawn to the "
                 f"answered GET /api/whitelist, median {med(answered)*1e3:.2f} ms "
                 f"(min {min(answered)*1e3:.2f}, max {max(answered)*1e3:.2f}). The spawn itself "
                 f"is Python's subprocess, counted against tarnwick: spawning and reaping /bin/true the "
                 f"same way takes {med(floor)*1e3:.2f} ms (median of {len(floor)}).")
    L.append("")
    if "micro" in res:
        L.append("## Micro-benchmarks (Google Benchmark, bench/micro_bench.cpp)\n")
        L.append("Debian's libbenchmark reports itself as a debug build; the code measured is "
                 "the release build's.\n")
        L.append("| benchmark | time (ns) | CPU (ns) | throughput |")
        L.append("| --- | ---: | ---: | ---: |")
        for b in res["micro"]:
            if b.get("run_type") == "aggregate":
                continue
            tp = ""
            if "bytes_per_second" in b:
                tp = f"{b['bytes_per_second'] / 1048576:,.0f} MiB/s"
            elif "items_per_second" in b:
                tp = f"{b['items_per_second'] / 1e6:,.1f} M items/s"
            L.append(f"| {b['name']} | {b['real_time']:,.0f} | {b['cpu_time']:,.0f} | {tp} |")
        L.append("")
    L.append(f"Limits: {args.nofile} open files for the client and both servers (the "
             f"container's hard limit); nginx with `keepalive_requests 100000000` (its default "
             f"closes a connection after 1000 requests, tarnwick never does) and `access_log off`.")
    L.append("")
    with open(args.out, "w") as f:
        # Paths inside the repository are shown relative to its root.
        f.write("\n".join(L).replace(args.repo.rstrip("/") + "/", ""))
    log(f"wrote {args.out}")
    return rows


def loadavg():
    with open("/proc/loadavg") as f:
        return ", ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--micro", required=True)
    ap.add_argument("--repo", required=True)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--files", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--command", default="bench/run")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--micro-time", default="0.5")
    ap.add_argument("--nginx-workers", type=int, default=2)
    ap.add_argument("--netns", action="store_true", help="running in a private network namespace")
    ap.add_argument("--only",
                    default="whitelist,scrape,too_many,ls,tools_list,mcp_http,mcp_http_modern,"
                            "sys_disk,rss,tls,"
                            "start,micro")
    args = ap.parse_args()
    only = set(args.only.split(","))

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    args.nofile = limit
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = args.bench
    post_lua, check_lua = os.path.join(bench, "post-run.lua"), os.path.join(bench, "check-429.lua")

    started = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M:%S %Z")
    load_before = loadavg()
    res = {}
    nginx = Nginx(args.work, args.nginx_workers, args.nofile)
    nginx.prepare()
    try:
        if {"whitelist", "too_many"} & only:
            nginx.start()
            try:
                if "whitelist" in only:
                    log("GET /api/whitelist: tarnwick vs nginx")
                    res["whitelist"] = bench_whitelist(args, nginx)
                if "too_many" in only:
                    log("POST /api/run 429 with 20 slots held: tarnwick vs nginx")
                    res["too_many"] = bench_too_many(args, nginx, post_lua, check_lua)
            finally:
                nginx.stop()
        if "scrape" in only:
            log("GET /api/whitelist with and without a scrape every 100 ms")
            res["scrape"] = bench_scrape(args)
        if "ls" in only:
            log("ls_all of 200,000 files vs ls -la")
            res["ls"] = bench_ls(args)
        if "tools_list" in only:
            log("MCP tools/list x 100,000: tarnwick vs SDK server")
            res["tools_list"] = bench_tools_list(args)
        if "mcp_http" in only:
            log("MCP tools/list over HTTP: tarnwick /mcp vs the SDK's Streamable HTTP server")
            res["mcp_http"] = bench_mcp_http(args)
        if "mcp_http_modern" in only:
            log("MCP tools/list over HTTP at 2026-07-28: tarnwick /mcp vs the SDK v2's server")
            res["mcp_http_modern"] = bench_mcp_http(args, modern=True)
        if "sys_disk" in only:
            log("MCP sys_disk x 200 vs df -h x 200")
            res["sys_disk"] = bench_sys_disk(args)
        if "rss" in only:
            log("RSS idle and with 10,000 connections: tarnwick vs nginx")
            res["rss"] = bench_rss(args, nginx)
        if "tls" in only:
            log("TLS: keep-alive, handshakes and 10,000 idle connections: tarnwick vs nginx")
            cert, key = make_certificate(args.work)
            nginx_tls = Nginx(args.work, args.nginx_workers, args.nofile, (cert, key))
            nginx_tls.prepare()
            nginx_tls.start()
            res["tls"] = bench_tls(args, nginx_tls, cert, key)
        if "start" in only:
            log("start to first accepted connection")
            res["start"] = bench_start(args)
        if "micro" in only:
            log("micro-benchmarks")
            res["micro"] = bench_micro(args)
    finally:
        end_all()
    finished = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M:%S %Z")
    rows = write_results(args, res, started, finished, load_before, loadavg())
    print("\n".join(rows))


if __name__ == "__main__":
    main()
