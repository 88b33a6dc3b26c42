#!/usr/bin/env python3
"""Benchmark of `meldrunctl workstations -sessions`: the live session lists
of N online workstations, fetched over one control session with 8 queries at
a time.

One testbed mesh runs N workstation agents in one process; every agent's app
is the same testbed session daemon, holding a few list-only sessions. For
each N the command runs several times with `-sessions -json` (all live) and
with `-sessions -live none` (the list alone, no queries); figures are the
median wall time and the largest peak resident set size of the meldrunctl
process (from wait4's rusage). Memory should stay flat in N beyond the rows
themselves; time should grow with N/8 round trips.

Loopback figures vary from run to run; compare rows of the same run only.
Prints a Markdown section; --report rewrites that section of a report file."""

import argparse
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- fanout-bench: begin -->"
END = "<!-- fanout-bench: end -->"


def start(argv, ready, timeout=120):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with %d" % (argv[0], proc.returncode))
        if os.path.exists(ready) and open(ready).read().strip():
            return proc
        time.sleep(0.02)
    proc.kill()
    raise RuntimeError("%s did not start" % argv[0])


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_once(meldrunctl, args):
    """Runs meldrunctl; returns (seconds, peak RSS in KiB, stdout)."""
    out = tempfile.TemporaryFile()
    t0 = time.monotonic()
    proc = subprocess.Popen([meldrunctl] + args, stdout=out, stderr=subprocess.PIPE,
                            env={k: v for k, v in os.environ.items() if not k.startswith("MELDRUN_")})
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - t0
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("meldrunctl failed: %s" % err)
    out.seek(0)
    text = out.read().decode(errors="replace")
    rss = usage.ru_maxrss if platform.system() != "Darwin" else usage.ru_maxrss // 1024
    return took, rss, text


def measure(meldrunctl, testbed, n, rounds, work):
    sock = os.path.join(work, "d.sock")
    sessiond = start([os.path.join(testbed, "sessiond"), "-socket", sock, "-ready-file",
                      os.path.join(work, "sessiond.ready"),
                      "-fake", "name=main,pid=100,clients=1,cols=120,rows=40,created=1700000000,title=vim",
                      "-fake", "name=build,pid=101,cols=80,rows=24,created=1700000001,title=make -j8",
                      "-fake", "name=logs,pid=102,cols=200,rows=60,created=1700000002"],
                     os.path.join(work, "sessiond.ready"))
    mesh = None
    try:
        state = os.path.join(work, "mesh-%d.json" % n)
        argv = [os.path.join(testbed, "mesh"), "-state-file", state, "-ca-dir", os.path.join(work, "ca"),
                "-client-state", os.path.join(work, "client")]
        for i in range(n):
            argv += ["-agent", "alice/w%03d,shell=sessiond:%s" % (i, sock)]
        mesh = start(argv, state, timeout=300)
        client = json.load(open(state))["client_state"]
        base = ["workstations", "-sessions", "-state-dir", client]
        figures = {}
        for mode, extra in (("live", ["-json"]), ("list only", ["-live", "none"])):
            times, rss = [], []
            for _ in range(rounds):
                took, peak, text = run_once(meldrunctl, base + extra)
                if mode == "live":
                    rows = json.loads(text)
                    bad = [r["target"] for r in rows if len(r.get("live") or []) != 3]
                    if len(rows) != n or bad:
                        raise RuntimeError("incomplete rows: %s" % bad[:5])
                times.append(took)
                rss.append(peak)
            figures[mode] = (statistics.median(times), max(rss), times)
        return figures
    finally:
        if mesh:
            stop(mesh)
        stop(sessiond)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--meldrunctl", required=True)
    ap.add_argument("--testbed-bin", required=True)
    ap.add_argument("--sizes", default="10,50,100")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--report", default="")
    args = ap.parse_args()

    sizes = [int(x) for x in args.sizes.split(",")]
    results = {}
    load = os.getloadavg()
    for n in sizes:
        work = tempfile.mkdtemp(prefix="fanout-bench-", dir="/tmp")
        try:
            results[n] = measure(args.meldrunctl, args.testbed_bin, n, args.rounds, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print("n=%d done" % n, file=sys.stderr)

    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    lines = [BEGIN, "## Workstation session fan-out: `workstations -sessions`", "",
             "Run %s by bench/fanout/bench_fanout.py on commit %s, %s." % (
                 time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), commit or "?",
                 os.path.relpath(args.meldrunctl, os.getcwd())),
             "",
             "**Machine:** %d cores, load average at start %.2f, %.2f, %.2f; the testbed mesh (Console, relay "
             "and all agents in one Go process) and one session daemon run on the same machine over loopback." % (
                 os.cpu_count() or 0, *load),
             "",
             "**What runs:** one mesh with N online workstations, each agent's app the same testbed session "
             "daemon with three list-only sessions; `meldrunctl workstations -sessions -json` (every workstation "
             "queried live, 8 at a time, over one control session) and `-live none` (the list request alone). "
             "Median of %d runs; peak RSS is the largest of the runs (wait4's ru_maxrss). Aim: under 1.5 s for "
             "100 workstations, memory flat in N beyond the rows." % args.rounds,
             "",
             "| workstations | mode | median time (s) | peak RSS (MiB) | runs (s) |",
             "|---:|---|---:|---:|---|"]
    for n in sizes:
        for mode in ("live", "list only"):
            med, rss, times = results[n][mode]
            lines.append("| %d | %s | %.3f | %.1f | %s |" % (n, mode, med, rss / 1024.0,
                                                           ", ".join("%.3f" % t for t in times)))
    top = max(sizes)
    med = results[top]["live"][0]
    lines += ["", "- %d workstations live: %.3f s median — aim (1.5 s) %s." % (
        top, med, "met" if med < 1.5 else "not met")]
    rss_small = results[min(sizes)]["live"][1]
    rss_big = results[top]["live"][1]
    lines.append("- Peak RSS from %d to %d workstations: %.1f → %.1f MiB (%+.1f MiB)." % (
        min(sizes), top, rss_small / 1024.0, rss_big / 1024.0, (rss_big - rss_small) / 1024.0))
    lines.append(END)
    section = "\n".join(lines) + "\n"
    print(section)
    if args.report:
        text = open(args.report).read() if os.path.exists(args.report) else "# Benchmark report\n"
        if BEGIN in text and END in text:
            head, rest = text.split(BEGIN, 1)
            _, tail = rest.split(END, 1)
            text = head + section.rstrip("\n") + tail
        else:
            text = text.rstrip("\n") + "\n\n" + section
        with open(args.report, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
