#!/usr/bin/env python3
"""Benchmark of cindral's reconnect: the time from the end of an outage to
the first keystroke echoed through the session, median and worst over
--rounds outages of each kind:

- link cut: the client's link (its NAT router's LAN side, in network
  namespaces as the NAT tests build them) down for --cut seconds, then up;
  `cindral attach-remote` over the relay (both NATs port-changing) and over
  the direct path (both port-keeping), with the Console's default heartbeats
  and with one-second heartbeats (where the cut ends the control session and
  cindral attaches again); beside plain `ssh -tt` from the same client
  namespace to an sshd on the public network, in the same cut;
- Console restart: the testbed Console killed and started again on the same
  address (loopback), timed from the new Console's start;
- stop: cindral and meldrunctl stopped for --stop seconds (SIGSTOP), timed
  from SIGCONT, with default and with one-second heartbeats.

The keystroke is a short unique word typed into the pane (tmux) every
250 ms until it shows on the screen, which is read every 10 ms or so (each
read is a tmux command, so times carry that much uncertainty). Needs root
(namespaces) and the built cindral, meldrunctl and testbed. Prints a
Markdown section; --out also writes it to a file."""

import argparse
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tests", "e2e"))

import test_cindral_reconnect as rc  # noqa: E402
import test_cindral_remote as remote  # noqa: E402

PROBE_EVERY = 0.25


def echo_after(pane, t0, limit=60.0):
    """Seconds from t0 until a keystroke typed into pane (a Tmux) is echoed."""
    while time.monotonic() - t0 < limit:
        word = "k%sz" % uuid.uuid4().hex[:6]
        pane.tmux("send-keys", "-t", "t", "-l", word)
        until = time.monotonic() + PROBE_EVERY
        while time.monotonic() < until:
            if word in pane.screen():
                took = time.monotonic() - t0
                pane.send("C-u")
                return took
            time.sleep(0.005)
    return float("inf")


def case(name, run):
    """Runs a fixture's test case without unittest's runner: set-up, the
    outages, clean-up."""
    try:
        return run()
    except unittest_skip() as e:
        return "skipped: %s" % e


def unittest_skip():
    import unittest
    return unittest.SkipTest


def link_cut(rounds, cut, nat, console_args):
    cls = type("Cut", (rc.LinkCutTest,), {"CONSOLE_ARGS": list(console_args)})
    cls.setUpClass()
    t = cls("test_link_cut_relay")
    try:
        t.start(nat)
        t.before()
        router = t.topo.router["b"]
        times = []
        for _ in range(rounds):
            t.topo.net.ip(router, ["link", "set", "lan", "down"])
            time.sleep(cut)
            t.topo.net.ip(router, ["link", "set", "lan", "up"])
            times.append(echo_after(t.t, time.monotonic()))
        return times
    finally:
        t.doCleanups()


def ssh_link_cut(rounds, cut):
    """Plain ssh from home b to an sshd on the public network, same cut."""
    cls = rc.LinkCutTest
    cls.setUpClass()
    t = cls("test_link_cut_relay")
    try:
        d = remote.short_tempdir()
        t.addCleanup(shutil.rmtree, d, True)
        t.topo = rc.LinkCutTest.ns.NatTopology({"a": "symmetric", "b": "symmetric"})
        t.addCleanup(t.topo.close)
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)], check=True)
        shutil.copy(os.path.join(d, "client_key.pub"), os.path.join(d, "authorized_keys"))
        cfg = os.path.join(d, "sshd_config")
        with open(cfg, "w") as f:
            f.write(remote.SSHD_CONFIG.format(port=2222, dir=d, env="PS1=$").replace(
                "ListenAddress 127.0.0.1", "ListenAddress " + rc.LinkCutTest.ns.CONSOLE_IP))
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        t.topo.net.spawn(t.topo.public, [remote.SSHD, "-D", "-e", "-f", cfg])
        t.t = remote.Tmux()
        t.addCleanup(t.t.close)
        ssh = [rc.LinkCutTest.ns.tool("ip"), "netns", "exec", t.topo.home["b"], shutil.which("ssh"), "-tt",
               "-p", "2222", "-i", os.path.join(d, "client_key"), "-o", "UserKnownHostsFile=/dev/null",
               "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
               rc.LinkCutTest.ns.CONSOLE_IP, "PS1='$ ' exec /bin/sh"]
        # sshd needs a moment to listen: the client is retried until it is in.
        t.t.start("until %s; do sleep 0.1; done" % " ".join(shlex.quote(a) for a in ssh))
        remote.wait_until(lambda: "$" in t.t.screen(), timeout=30, what="the ssh shell")
        router = t.topo.router["b"]
        times = []
        for _ in range(rounds):
            t.topo.net.ip(router, ["link", "set", "lan", "down"])
            time.sleep(cut)
            t.topo.net.ip(router, ["link", "set", "lan", "up"])
            times.append(echo_after(t.t, time.monotonic()))
        return times
    finally:
        t.doCleanups()


def console_restart(rounds):
    t = rc.ConsoleRestartTest("test_console_restarted")
    try:
        t.setUp()
        t.before()
        times = []
        for _ in range(rounds):
            t.stop_process(t.console)
            remote.wait_until(lambda: t.err().count(rc.RECONNECTING) > len(times), timeout=60,
                              what="the loss noticed")
            t0 = time.monotonic()
            t.console = t.start_console(t.control)
            times.append(echo_after(t.t, t0))
        return times
    finally:
        t.doCleanups()


def stop(rounds, seconds, mesh_args):
    cls = type("Stop", (rc.RealMeshReconnectTest,), {"MESH_ARGS": tuple(mesh_args)})
    cls.setUpClass()
    t = cls("test_stopped_and_continued")
    try:
        t.setUp()
        t.before()
        times = []
        for _ in range(rounds):
            procs = [t.cindral_pid()] + t.transports()
            for p in procs:
                os.kill(p, 19)
            time.sleep(seconds)
            t0 = time.monotonic()
            for p in procs:
                os.kill(p, 18)
            times.append(echo_after(t.t, t0))
        return times
    finally:
        t.doCleanups()
        cls.tearDownClass()


def fmt(times):
    if isinstance(times, str):
        return times, "", ""
    return "%.2f" % statistics.median(times), "%.2f" % max(times), "%d" % len(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--cut", type=float, default=10.0)
    ap.add_argument("--stop", type=float, default=5.0)
    ap.add_argument("--out")
    ap.add_argument("--only", help="comma-separated row keys to run")
    a = ap.parse_args()
    rows = [
        ("cut-relay", "link cut %gs, relay, default heartbeats" % a.cut,
         lambda: link_cut(a.rounds, a.cut, {"a": "symmetric", "b": "symmetric"}, [])),
        ("cut-direct", "link cut %gs, direct, default heartbeats" % a.cut,
         lambda: link_cut(a.rounds, a.cut, {"a": "cone", "b": "cone"}, [])),
        ("cut-relay-1s", "link cut %gs, relay, 1 s heartbeats (reconnects)" % a.cut,
         lambda: link_cut(a.rounds, a.cut, {"a": "symmetric", "b": "symmetric"}, ["-heartbeat-seconds", "1"])),
        ("cut-direct-1s", "link cut %gs, direct, 1 s heartbeats (reconnects)" % a.cut,
         lambda: link_cut(a.rounds, a.cut, {"a": "cone", "b": "cone"}, ["-heartbeat-seconds", "1"])),
        ("cut-ssh", "link cut %gs, plain ssh -tt through the same NAT" % a.cut, lambda: ssh_link_cut(a.rounds, a.cut)),
        ("console", "Console restarted on the same address (loopback)", lambda: console_restart(a.rounds)),
        ("stop", "stopped %gs, default heartbeats" % a.stop, lambda: stop(a.rounds, a.stop, [])),
        ("stop-1s", "stopped %gs, 1 s heartbeats" % a.stop,
         lambda: stop(a.rounds, a.stop, ["-heartbeat-seconds", "1"])),
    ]
    only = set(a.only.split(",")) if a.only else None
    out = ["## cindral reconnect: end of an outage to the first echoed keystroke", "",
           "Run %s by bench/cindral_reconnect on %s (%d cores, load %s); times in seconds." % (
               time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), platform.node(), os.cpu_count(),
               ", ".join("%.2f" % x for x in os.getloadavg())), "",
           "| outage | median | worst | outages |", "|---|---:|---:|---:|"]
    for key, label, run in rows:
        if only and key not in only:
            continue
        med, worst, n = fmt(case(key, run))
        out.append("| %s | %s | %s | %s |" % (label, med, worst, n))
        print(out[-1], flush=True)
    text = "\n".join(out) + "\n"
    print(text)
    if a.out:
        os.makedirs(os.path.dirname(a.out), exist_ok=True)
        with open(a.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
