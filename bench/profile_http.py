#!/usr/bin/env python3
"""Where a keep-alive HTTP answer's time goes, tarnwick beside nginx: system calls per request
(strace -c over the server's threads) and the machine's CPU split between the server, its
kernel work and the load generator (perf record -e cpu-clock -a). Run by bench/profile-http,
in the private network namespace bench/run uses; writes a Markdown report to stdout.

Both answers of bench/run are profiled: GET /api/whitelist and the 429 of POST /api/run with
the 20 slots held. wrk -t2 -c64, as bench/run. The figures are for explaining a ratio, not
for the results table: strace slows the traced server, so the request rates under strace are
not the benchmark's."""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HOST, NGINX_PORT, PORT  # noqa: E402


def pids_of(root_pid):
    """The server's processes: tarnwick itself, or nginx's master and workers."""
    return [root_pid] + list(harness.children_of(root_pid))


def syscalls(port, path, seconds, script, pids):
    """strace -c -f over `pids` while wrk runs: {name: calls}, requests."""
    out = "/tmp/profile-http-strace.txt"
    argv = ["strace", "-c", "-f", "-o", out]
    for p in pids:
        argv += ["-p", str(p)]
    tracer = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    r = harness.wrk(port, path, seconds, script=script)
    time.sleep(0.2)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    calls = {}
    for line in open(out):
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1))
    return calls, r["total"]


def cpu(port, path, seconds, script, server_comm):
    """perf record of the whole machine while wrk runs: shares of samples by command and, for
    the server, kernel against user space."""
    data = "/tmp/profile-http.perf"
    rec = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-a",
                            "-o", data, "--", "sleep", str(seconds - 1)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = harness.wrk(port, path, seconds, script=script)
    rec.wait(timeout=60)
    rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none",
                          "--sort", "comm,dso"], capture_output=True, text=True).stdout
    shares = {}
    for line in rep.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+(.+)$", line)
        if m:
            comm, dso = m.group(2), m.group(3).strip()
            where = "kernel" if dso.startswith("[kernel") else "user"
            key = (comm, where)
            shares[key] = shares.get(key, 0.0) + float(m.group(1))
    server = {w: sum(v for (c, ww), v in shares.items() if c == server_comm and ww == w)
              for w in ("user", "kernel")}
    client = sum(v for (c, _), v in shares.items() if c == "wrk")
    return server, client, r["rps"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--files", required=True)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--seconds", type=int, default=4)
    args = ap.parse_args()
    post = os.path.join(args.bench, "post-run.lua")
    nginx = harness.Nginx(args.work, 2, 65536)
    nginx.prepare()
    nginx.start()
    srv = harness.Tarnwick(args.bin, args.files, args.work, "profile").start()
    holders = []
    rows = []
    try:
        for answer, path, script in (("GET /api/whitelist", "/api/whitelist", None),
                                     ("429 of POST /api/run", "/api/run", post)):
            if script and not holders:
                holders = harness.hold_slots(args.files)
            for name, port, pids, comm in (("tarnwick", PORT, [srv.p.pid], "tarnwick"),
                                           ("nginx", NGINX_PORT, pids_of(nginx.p.pid), "nginx")):
                harness.wrk(port, path, 1, script=script)  # warm-up
                calls, total = syscalls(port, path, args.seconds, script, pids)
                server, client, rps = cpu(port, path, args.seconds, script, comm)
                per = {k: v / total for k, v in calls.items() if v / total >= 0.005}
                rows.append((answer, name, rps, server, client, sum(calls.values()) / total, per))
    finally:
        for s in holders:
            s.close()
        srv.stop()
        nginx.stop()
    print("| answer | server | requests/s (perf run) | server CPU: user / kernel (% of the machine) "
          "| wrk CPU (%) | system calls per request | of which |")
    print("| --- | --- | ---: | ---: | ---: | ---: | --- |")
    for answer, name, rps, server, client, per_req, per in rows:
        detail = ", ".join(f"{k} {v:.2f}" for k, v in sorted(per.items(), key=lambda kv: -kv[1]))
        print(f"| {answer} | {name} | {rps:,.0f} | {server['user']:.1f} / {server['kernel']:.1f} "
              f"| {client:.1f} | {per_req:.2f} | {detail} |")


if __name__ == "__main__":
    main()
