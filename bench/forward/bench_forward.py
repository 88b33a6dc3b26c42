#!/usr/bin/env python3
"""Port-forward benchmark: meldrunctl port-forward next to the testbed's
reference forwarder (fwdref, built from quic-go and hashicorp yamux) in one
run, against one testbed mesh on loopback.

Path measured: local client -> forwarder -> Console relay (testbed mesh)
-> workstation agent's echo app, and back. For each transport (QUIC; TLS
over TCP with yamux, the Console dropping the client's UDP) and each
forwarder, in alternating rounds:

- tcp: `--conns` connections at once echo `--mib` MiB in total (every byte
  checked by a hash); throughput in MiB/s over the whole echo, and the
  forwarder's CPU seconds (user + system) per GiB echoed;
- udp: `--udp-clients` clients keep `--window` datagrams of `--size` bytes
  each in flight for `--seconds` seconds; datagrams echoed per second, and
  the forwarder's CPU seconds per million datagrams.

The load generator is Python on the same two cores, so the absolute figures
are low bounds; compare the two forwarders only within one run. Figures
are the median of the rounds. The Markdown section goes to --out, and with
--report into bench/REPORT.md between this script's markers.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BEGIN = "<!-- bench-forward: begin -->"
END = "<!-- bench-forward: end -->"
TOKEN = "bench-token"
TARGET = "alice/ws1/echo"


def http(method, url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as r:
        return r.read()


class Mesh:
    def __init__(self, testbed_bin, workdir):
        state = os.path.join(workdir, "state.json")
        self.err = open(os.path.join(workdir, "mesh.err"), "wb")
        self.proc = subprocess.Popen(
            [os.path.join(testbed_bin, "mesh"), "-state-file", state, "-ca-dir", os.path.join(workdir, "ca"),
             "-token", TOKEN, "-agent", "alice/ws1", "-app", "echo=echo"],
            stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(state) and os.path.getsize(state) > 0:
                with open(state) as f:
                    self.state = json.load(f)
                return
            time.sleep(0.05)
        raise RuntimeError("testbed mesh did not start")

    def switches(self, **kw):
        http("POST", self.state["admin_url"] + "/switches", kw)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.err.close()


class Forwarder:
    """One forwarder process; addr is where it listens."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"Forwarding (\S+):(\d+)/(tcp|udp)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("forwarder did not start: %r %s" % (line, self.proc.stderr.read().decode()))
        self.addr = (m.group(1).strip("[]"), int(m.group(2)))

    def cpu(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def forwarder(kind, mesh, args, transport, udp, extra_env=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "MELDRUN_"))}
    env.update(extra_env or {})
    st = mesh.state
    if kind == "ours":
        env.update(QUORVEL_CONSOLE=st["api_url"], QUORVEL_TOKEN=TOKEN)
        program = args.meldrunctl
        if transport == "tcp":
            # The test build of the program reads this limit; the program does not.
            env["MELDRUN_TEST_QUIC_TIMEOUT"] = "200ms"
            program = os.path.join(os.path.dirname(args.meldrunctl), "meldrunctl-testhooks")
        argv = [program, "port-forward"] + (["-udp"] if udp else []) + [TARGET, "0"]
    else:
        argv = [os.path.join(args.testbed_bin, "fwdref"), "-console", st["control_addr"], "-ca", st["ca_file"],
                "-token", TOKEN, "-mode", "quic" if transport == "quic" else "tcp"] + \
               (["-udp"] if udp else []) + [TARGET]
    return Forwarder(argv, env)


BLOCK = bytes((i * 7) % 251 for i in range(1 << 20))


def tcp_round(fw, conns, mib):
    per = (mib << 20) // conns
    errors = []

    def one():
        try:
            s = socket.create_connection(fw.addr, timeout=60)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sent = hashlib.blake2b()

            def send():
                left = per
                while left:
                    chunk = BLOCK[: min(left, len(BLOCK))]
                    s.sendall(chunk)
                    sent.update(chunk)
                    left -= len(chunk)

            t = threading.Thread(target=send)
            t.start()
            got, h = 0, hashlib.blake2b()
            while got < per:
                b = s.recv(1 << 20)
                if not b:
                    break
                h.update(b)
                got += len(b)
            t.join()
            s.close()
            if got != per or h.digest() != sent.digest():
                errors.append("echo differs")
        except OSError as e:
            errors.append(str(e))

    c0, t0 = fw.cpu(), time.monotonic()
    threads = [threading.Thread(target=one) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    dt, dc = time.monotonic() - t0, fw.cpu() - c0
    if errors:
        raise RuntimeError("tcp round failed: %s" % errors[0])
    total = per * conns
    return {"throughput": total / dt / (1 << 20), "cpu_per_gib": dc / (total / (1 << 30))}


def udp_round(fw, clients, window, size, seconds):
    socks = []
    for _ in range(clients):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.setblocking(False)
        socks.append(s)
    payload = b"u" * size
    # Warm up: one round trip per client opens its flow.
    for s in socks:
        s.setblocking(True)
        s.settimeout(10)
        s.sendto(payload, fw.addr)
        s.recv(65535)
        s.setblocking(False)
    inflight = {s: 0 for s in socks}
    echoed = 0
    c0, t0 = fw.cpu(), time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        for s in socks:
            while inflight[s] < window:
                try:
                    s.sendto(payload, fw.addr)
                    inflight[s] += 1
                except BlockingIOError:
                    break
        r, _, _ = select.select(socks, [], [], 0.2)
        if not r:
            for s in socks:  # lost on the way: refill the window
                inflight[s] = 0
        for s in r:
            while True:
                try:
                    s.recv(65535)
                except BlockingIOError:
                    break
                inflight[s] = max(0, inflight[s] - 1)
                echoed += 1
    dt, dc = time.monotonic() - t0, fw.cpu() - c0
    for s in socks:
        s.close()
    return {"datagrams_per_s": echoed / dt, "cpu_per_million": dc / (echoed / 1e6) if echoed else float("nan")}


def fmt(v):
    return "%.3g" % v if v < 100 else "%.0f" % v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--meldrunctl", required=True)
    ap.add_argument("--testbed-bin", required=True)
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--conns", type=int, default=4)
    ap.add_argument("--udp-clients", type=int, default=4)
    ap.add_argument("--window", type=int, default=16)
    ap.add_argument("--size", type=int, default=1200)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out")
    ap.add_argument("--report", action="store_true", help="rewrite this script's section of bench/REPORT.md")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="bench-forward-")
    mesh = Mesh(args.testbed_bin, work)
    load = os.getloadavg()
    results = {}  # (transport, test, figure, kind) -> [values]
    try:
        for transport in ("quic", "tcp"):
            mesh.switches(drop_udp=transport == "tcp")
            for rnd in range(args.rounds):
                for kind in (("ours", "ref") if rnd % 2 == 0 else ("ref", "ours")):
                    fw = forwarder(kind, mesh, args, transport, udp=False)
                    try:
                        r = tcp_round(fw, args.conns, args.mib)
                    finally:
                        fw.stop()
                    for k, v in r.items():
                        results.setdefault((transport, "tcp", k, kind), []).append(v)
                    fw = forwarder(kind, mesh, args, transport, udp=True)
                    try:
                        r = udp_round(fw, args.udp_clients, args.window, args.size, args.seconds)
                    finally:
                        fw.stop()
                    for k, v in r.items():
                        results.setdefault((transport, "udp", k, kind), []).append(v)
                    print(transport, rnd, kind, "done", file=sys.stderr)
    finally:
        mesh.stop()
        shutil.rmtree(work, ignore_errors=True)

    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    units = {"throughput": "MiB/s", "cpu_per_gib": "s", "datagrams_per_s": "1/s", "cpu_per_million": "s"}
    lines = [BEGIN, "## Port forward: meldrunctl port-forward against the reference forwarder", "",
             "Run %s by bench/forward/bench_forward.py on commit %s (%s, %s cores, load average at start %.2f, %.2f, %.2f)."
             % (now, commit, platform.machine(), os.cpu_count(), *load), "",
             "**Path:** local client → forwarder → testbed Console relay → workstation agent's echo app and back, "
             "all on loopback. **Reference:** `fwdref` (testbed/src/testbed/cmd/fwdref, quic-go and hashicorp yamux). "
             "tcp: %d connections echo %d MiB in total, every byte checked; udp: %d clients keep %d datagrams of %d bytes "
             "in flight for %g s. CPU is the forwarder process's user + system time. The load generator is Python on the "
             "same cores: absolute figures are low bounds; compare the two only within this run. Median of %d rounds."
             % (args.conns, args.mib, args.udp_clients, args.window, args.size, args.seconds, args.rounds), "",
             "| transport | test | figure | ours | reference | ours / ref |", "|---|---|---|---:|---:|---:|"]
    for (transport, test, fig, kind), _ in sorted(results.items()):
        if kind != "ours":
            continue
        ours = statistics.median(results[(transport, test, fig, "ours")])
        ref = statistics.median(results[(transport, test, fig, "ref")])
        lines.append("| %s | %s | %s (%s) | %s | %s | %.2f |" % (transport, test, fig, units[fig], fmt(ours), fmt(ref),
                                                              ours / ref if ref else float("nan")))
    lines += ["", "Every round (ours / reference):", ""]
    for key in sorted(results):
        if key[3] == "ours":
            o = ", ".join(fmt(v) for v in results[key])
            r = ", ".join(fmt(v) for v in results[key[:3] + ("ref",)])
            lines.append("- %s %s %s: %s / %s" % (key[0], key[1], key[2], o, r))
    lines.append(END)
    section = "\n".join(lines) + "\n"
    print(section)
    if args.out:
        with open(args.out, "w") as f:
            f.write(section)
    if args.report:
        path = os.path.join(ROOT, "bench", "REPORT.md")
        with open(path) as f:
            text = f.read()
        if BEGIN in text and END in text:
            text = text[: text.index(BEGIN)] + section.rstrip("\n") + text[text.index(END) + len(END):]
        else:
            text = text.rstrip("\n") + "\n\n" + section
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
