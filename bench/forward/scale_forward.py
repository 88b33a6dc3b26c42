#!/usr/bin/env python3
"""Port-forward at scale: many concurrent forwarded TCP connections and UDP
flows through meldrunctl port-forward (or the reference fwdref) against one
testbed mesh on loopback, over QUIC and over TLS/TCP.

For each transport: the forwarder starts, one connection goes through (the
baseline: RSS, threads, descriptors); then --conns connections are opened
in batches, each echoing a few bytes (so its relay stream is open and
served), with the figures taken at 1,000 and at --conns open; then all are
closed and the script waits until descriptors and threads are back (or 60
s pass). UDP: --flows clients each make a flow with one echoed datagram,
the figures at --flows flows, and after the flows' idle expiry (3 s) the
same back-to-start check. Prints one Markdown table.

The script raises its descriptor limit to the hard limit; the mesh and the
forwarder inherit it. The testbed mesh runs with -max-streams so that the
Console and agent let a session have every stream.
"""

import argparse
import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_forward as bf  # noqa: E402


class Mesh(bf.Mesh):
    def __init__(self, testbed_bin, workdir, max_streams):
        state = os.path.join(workdir, "state.json")
        self.err = open(os.path.join(workdir, "mesh.err"), "wb")
        self.proc = subprocess.Popen(
            [os.path.join(testbed_bin, "mesh"), "-state-file", state, "-ca-dir", os.path.join(workdir, "ca"),
             "-token", bf.TOKEN, "-agent", "alice/ws1", "-app", "echo=echo",
             "-max-streams", str(max_streams)],
            stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(state) and os.path.getsize(state) > 0:
                with open(state) as f:
                    self.state = json.load(f)
                return
            time.sleep(0.05)
        raise RuntimeError("testbed mesh did not start")


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = int(v.split()[0])
    out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return out


def echo_batch(addr, n, sel, socks):
    """Opens n connections, each echoing its own 16 bytes; adds them to socks."""
    want = {}
    for _ in range(n):
        s = socket.create_connection(addr, timeout=30)
        s.setblocking(False)
        msg = ("c%015d" % len(socks)).encode()
        s.send(msg)
        want[s] = msg
        socks.append(s)
        sel.register(s, selectors.EVENT_READ)
    got = {s: b"" for s in want}
    deadline = time.monotonic() + 120
    while want and time.monotonic() < deadline:
        for key, _ in sel.select(1):
            s = key.fileobj
            b = s.recv(64)
            if not b:
                raise RuntimeError("a connection ended before its echo")
            got[s] += b
            if got[s] == want[s]:
                del want[s]
                sel.unregister(s)
            elif len(got[s]) >= len(want[s]):
                raise RuntimeError("echo differs")
    if want:
        raise RuntimeError("%d echoes missing" % len(want))


def back_to(pid, base, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        st = status(pid)
        if st["fds"] <= base["fds"] and st["Threads"] <= base["Threads"]:
            return st, time.monotonic() - (deadline - timeout)
        time.sleep(0.1)
    return status(pid), None


def tcp_scale(fw, conns):
    pid = fw.proc.pid
    warm = []
    sel = selectors.DefaultSelector()
    echo_batch(fw.addr, 1, sel, warm)
    warm[0].close()
    time.sleep(0.5)
    base = status(pid)
    socks = []
    at1000 = None
    t0 = time.monotonic()
    while len(socks) < conns:
        echo_batch(fw.addr, min(250, conns - len(socks)), sel, socks)
        if at1000 is None and len(socks) >= 1000:
            at1000 = status(pid)
    opened = time.monotonic() - t0
    full = status(pid)
    for s in socks:
        s.close()
    after, took = back_to(pid, base)
    return base, at1000, full, after, took, opened


def udp_scale(fw, flows):
    pid = fw.proc.pid
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.settimeout(10)
    probe.sendto(b"warm", fw.addr)
    probe.recv(100)
    probe.close()
    time.sleep(4)  # the warm flow expires
    base = status(pid)
    socks = []
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    for i in range(flows):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        s.sendto(b"f%07d" % i, fw.addr)
        socks.append(s)
        sel.register(s, selectors.EVENT_READ)
    left = set(socks)
    deadline = time.monotonic() + 120
    while left and time.monotonic() < deadline:
        for key, _ in sel.select(1):
            key.fileobj.recv(100)
            left.discard(key.fileobj)
            sel.unregister(key.fileobj)
    opened = time.monotonic() - t0
    full = status(pid)
    full["missing"] = len(left)
    for s in socks:
        s.close()
    after, took = back_to(pid, base)
    return base, full, after, took, opened


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--meldrunctl", required=True)
    p.add_argument("--testbed-bin", required=True)
    p.add_argument("--conns", type=int, default=10000)
    p.add_argument("--flows", type=int, default=4096)
    p.add_argument("--transports", default="quic,tcp")
    p.add_argument("--forwarders", default="ours")
    p.add_argument("--skip-tcp", action="store_true", help="only the UDP flows")
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # The forwarder must be the build with test hooks (the UDP idle time).
    args.meldrunctl = os.path.join(os.path.dirname(args.meldrunctl), "meldrunctl-testhooks")
    work = tempfile.mkdtemp(prefix="scale-forward-")
    mesh = Mesh(args.testbed_bin, work, max_streams=args.conns + 100)
    rows = []
    try:
        for transport in args.transports.split(","):
            mesh.switches(drop_udp=transport == "tcp")
            for kind in args.forwarders.split(","):
                if args.skip_tcp:
                    pass
                else:
                    fw = bf.forwarder(kind, mesh, args, transport, udp=False)
                    try:
                        base, at1000, full, after, took, opened = tcp_scale(fw, args.conns)
                    finally:
                        fw.stop()
                    per = (full["VmRSS"] - base["VmRSS"]) / args.conns
                    rows.append("| %s | %s | tcp %d conns | %d KiB | %.1f KiB | %s | %d / %d | %d / %d | %d / %d (%s) | %.1f s |" % (
                        kind, transport, args.conns, base["VmRSS"], per,
                        at1000["Threads"] if at1000 else "-", base["Threads"], base["fds"],
                        full["Threads"], full["fds"], after["Threads"], after["fds"],
                        "%.1f s" % took if took is not None else "not back in 60 s", opened))
                    print(rows[-1], flush=True)
                if kind == "ours":
                    # The echo app returns the frames as they came.
                    fw = bf.forwarder(kind, mesh, args, transport, udp=True,
                                      extra_env={"MELDRUN_TEST_UDP_IDLE": "3s"})
                    try:
                        base, full, after, took, opened = udp_scale(fw, args.flows)
                    finally:
                        fw.stop()
                    per = (full["VmRSS"] - base["VmRSS"]) / args.flows
                    rows.append("| %s | %s | udp %d flows (%d unanswered) | %d KiB | %.1f KiB | - | %d / %d | %d / %d | %d / %d (%s) | %.1f s |" % (
                        kind, transport, args.flows, full["missing"], base["VmRSS"], per,
                        base["Threads"], base["fds"], full["Threads"], full["fds"],
                        after["Threads"], after["fds"],
                        "%.1f s" % took if took is not None else "not back in 60 s", opened))
                    print(rows[-1], flush=True)
    finally:
        mesh.stop()
    print()
    print("| forwarder | transport | load | RSS at start | RSS per connection/flow | threads at 1,000 open |"
          " threads / fds at start | threads / fds all open | threads / fds after (time) | time to open all |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(r)


if __name__ == "__main__":
    main()
