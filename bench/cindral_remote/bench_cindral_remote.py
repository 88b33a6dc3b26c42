#!/usr/bin/env python3
"""Benchmark of cindral's remote transports next to their baselines, all in
one run and all on loopback: keystroke round trip and output throughput of

- `cindral connect localhost` through a real OpenSSH server started here on
  a loopback port (its own host key, a key authorised for this run; the far
  side's cindral-proxy is the testbed's stdio proxy to the testbed session
  daemon), next to `ssh -t localhost` running the same command in a
  pseudo-terminal on the far side without cindral, and `ssh -T` on pipes
  (the bare channel cindral rides on, no terminal at either end);
- `cindral attach-remote` through the built meldrunctl and the testbed mesh
  relay to a workstation whose app is the same session daemon, next to
  `meldrunctl attach` straight to the workstation's echo app (no cindral,
  no session daemon, no pseudo-terminal on the far side).

Each program runs on a pseudo-terminal owned by this script, which plays the
terminal (meldrunctl attach alone runs on pipes: it joins standard input and
output to the app). The far side's session is `cat` in raw mode for the
round trip, and `yes | head -c N` for throughput. Punching is switched off
at the mesh, so the mesh rows go through its relay.

Loopback figures vary from run to run; compare rows of the same run only.
Prints a Markdown section; --out also writes it to a file."""

import argparse
import json
import os
import platform
import select
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "cindral"))
from pty_bench import Sessiond, Terminal, count_bytes, latency_samples, pct, report, stop_process  # noqa: E402

SSHD = "/usr/sbin/sshd"
LINE = 79  # bytes per line of the output, line end included
OUTPUT_TIMEOUT = 300.0  # seconds a throughput run may take at the most

SSHD_CONFIG = """Port {port}
ListenAddress 127.0.0.1
HostKey {dir}/host_key
AuthorizedKeysFile {dir}/authorized_keys
PidFile {dir}/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv {env}
"""

SSH_CONFIG = """Host localhost
  HostName 127.0.0.1
  Port {port}
Host *
  IdentityFile {dir}/client_key
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
"""

# Variables that would send meldrunctl elsewhere or change what it does.
SCRUB = ("QUORVEL_TOKEN", "CONSOLE_TOKEN", "QUORVEL_CONSOLE", "http_proxy", "https_proxy", "HTTP_PROXY",
         "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "MELDRUN_DEBUG",
         "MELDRUN_TEST_DIAL_TIMEOUT", "MELDRUN_TEST_QUIC_TIMEOUT")


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o700)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            raise TimeoutError("waiting for " + what)
        time.sleep(0.02)


class Pipes:
    """A program on pipes, read and written like a terminal."""

    def __init__(self, argv, env, errfile):
        self.err = open(errfile, "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, env=env,
                                     start_new_session=True)
        self.out = self.proc.stdout.fileno()

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_some(self, timeout):
        r, _, _ = select.select([self.out], [], [], timeout)
        if not r:
            return b""
        return os.read(self.out, 1 << 16) or None

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait()
        self.proc.stdout.close()
        self.err.close()


def mibps(nbytes, seconds):
    return nbytes / seconds / (1 << 20) if seconds > 0 else float("nan")


# The far side's sessions. The round trip: the session's PTY in raw mode
# without echo, cat writing each keystroke back. Throughput: a line from the
# terminal starts `total` bytes of text (the PTY turns each line end into
# CR LF, so total + total/LINE bytes reach the terminal).
LATENCY_CMD = "stty raw -echo; printf READY; exec cat"


def output_cmd(total):
    return "printf READY; read go; yes %s | head -c %d; exec cat" % ("x" * (LINE - 1), total)


def ready_terminal(term):
    """The terminal once its session answers, after a warm-up."""
    try:
        term.drain_until(b"READY")
        latency_samples(term, 20)
    except BaseException:
        term.close()
        raise
    return term


def ready_pipes(client):
    """The client once its first echo came back, after a warm-up."""
    try:
        latency_samples(client, 1, timeout=60.0)  # logged in, attached
        latency_samples(client, 20)
    except BaseException:
        client.close()
        raise
    return client


def interleaved_latency(paths, samples, chunk=10):
    """Round trips of every path, all open at once and sampled in turn, a
    few keystrokes each, so the machine's load falls on all of them alike.
    paths: (name, opener); returns (name, samples) in the same order."""
    open_ = []
    try:
        for name, opener in paths:
            open_.append((name, opener(), []))
        taken = 0
        while taken < samples:
            n = min(chunk, samples - taken)
            for _, client, got in open_:
                got.extend(latency_samples(client, n))
            taken += n
    finally:
        for _, client, _ in open_:
            client.close()
    return [(name, got) for name, _, got in open_]


def measure_output(term, total):
    term.drain_until(b"READY")
    term.write(b"\r")
    seconds, got = count_bytes(term, total + total // LINE, OUTPUT_TIMEOUT)
    return mibps(got, seconds), got


class Sshd:
    """An OpenSSH server on a loopback port with its own host key, and a
    client configuration with a key authorised for it."""

    def __init__(self, workdir, far_env):
        self.dir = os.path.join(workdir, "ssh")
        os.mkdir(self.dir)
        if os.getuid() == 0 and not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755)  # the server's privilege separation directory
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, key)],
                           check=True, timeout=60)
        shutil.copy(os.path.join(self.dir, "client_key.pub"), os.path.join(self.dir, "authorized_keys"))
        port = free_port()
        with open(os.path.join(self.dir, "sshd_config"), "w") as f:
            f.write(SSHD_CONFIG.format(port=port, dir=self.dir,
                                       env=" ".join("%s=%s" % kv for kv in far_env.items())))
        self.config = os.path.join(self.dir, "ssh_config")
        with open(self.config, "w") as f:
            f.write(SSH_CONFIG.format(port=port, dir=self.dir))
        self.log = os.path.join(self.dir, "sshd.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(self.dir, "sshd_config")],
                                         stdout=subprocess.DEVNULL, stderr=log)
        try:
            wait_for(lambda: "Server listening" in self.text() or self.proc.poll() is not None, 30, "sshd")
        except TimeoutError:
            self.close()
            raise
        if self.proc.poll() is not None:
            raise RuntimeError("sshd did not start: " + self.text())

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Mesh:
    """The testbed mesh on free loopback ports, with one workstation agent
    and an enrolled client state."""

    def __init__(self, binary, workdir, agent):
        self.dir = os.path.join(workdir, "mesh")
        os.mkdir(self.dir)
        state_file = os.path.join(self.dir, "state.json")
        self.client_state = os.path.join(self.dir, "client")
        self.log = open(os.path.join(self.dir, "mesh.log"), "wb")
        self.proc = subprocess.Popen([binary, "-state-file", state_file, "-events",
                                      os.path.join(self.dir, "events.jsonl"), "-ca-dir", os.path.join(self.dir, "ca"),
                                      "-token", "bench-token", "-listen", "127.0.0.1:0", "-api-listen",
                                      "127.0.0.1:0", "-client-state", self.client_state, "-agent", agent],
                                     stdout=subprocess.DEVNULL, stderr=self.log)

        def state():
            if self.proc.poll() is not None:
                raise RuntimeError("testbed mesh ended")
            if os.path.exists(state_file):
                with open(state_file) as f:
                    text = f.read()
                return json.loads(text) if text.strip() else None
            return None

        try:
            self.state = wait_for(state, 60, "the testbed mesh")
        except BaseException:
            self.close()
            raise
        # No punched direct path: clients go through the relay.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        req = urllib.request.Request(self.state["admin_url"] + "/switches", data=b'{"no_punch": true}',
                                     method="POST", headers={"Content-Type": "application/json"})
        with opener.open(req, timeout=10) as resp:
            resp.read()

    def close(self):
        stop_process(self.proc)
        self.log.close()


def echo_output(client, total, chunk=1 << 16):
    """Bytes written to an echo app and read back: (MiB/s, bytes) of what
    came back, timed from the first byte."""
    block = (b"x" * (LINE - 1) + b"\n") * (chunk // LINE)

    def feed():
        sent = 0
        try:
            while sent < total:
                client.write(block)
                sent += len(block)
        except OSError:
            pass

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    seconds, got = count_bytes(client, (total + len(block) - 1) // len(block) * len(block), OUTPUT_TIMEOUT)
    writer.join(30)
    return mibps(got, seconds), got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cindral", required=True)
    ap.add_argument("--meldrunctl", required=True)
    ap.add_argument("--testbed-bin", required=True)
    ap.add_argument("--out", default="")
    ap.add_argument("--mib", type=int, default=32, help="MiB of output per throughput run")
    ap.add_argument("--samples", type=int, default=300, help="keystrokes per latency run")
    args = ap.parse_args()
    total = args.mib << 20
    sessiond_bin = os.path.join(args.testbed_bin, "sessiond")
    proxy_bin = os.path.join(args.testbed_bin, "proxy")
    mesh_bin = os.path.join(args.testbed_bin, "mesh")
    for path in (args.cindral, sessiond_bin, proxy_bin):
        if not os.access(path, os.X_OK):
            sys.exit("bench_cindral_remote: %s not built" % path)

    work = tempfile.mkdtemp(prefix="cdr-", dir="/tmp")
    cleanup = []
    lat_paths, lat, out, notes = [], [], [], []
    try:
        sessions = [("lat-ssh", LATENCY_CMD), ("lat-mesh", LATENCY_CMD), ("out-ssh", output_cmd(total)),
                    ("out-mesh", output_cmd(total))]
        d = Sessiond(sessiond_bin, work, ["-scrollback", "64"] +
                     [a for name, cmd in sessions for a in ("-session", "%s=%s" % (name, cmd))])
        cleanup.append(d.close)
        # cindral with meldrunctl beside it, and the far side's programs.
        local_bin = os.path.join(work, "bin")
        far_bin = os.path.join(work, "far")
        home = os.path.join(work, "home")
        for p in (local_bin, far_bin, home):
            os.mkdir(p)
        cindral = os.path.join(local_bin, "cindral")
        shutil.copy(args.cindral, cindral)
        if os.access(args.meldrunctl, os.X_OK):
            os.symlink(os.path.abspath(args.meldrunctl), os.path.join(local_bin, "meldrunctl"))
        os.symlink(os.path.abspath(proxy_bin), os.path.join(far_bin, "cindral-proxy"))
        # The far side runs a login shell, whose system profile resets PATH;
        # the user's own profile puts cindral-proxy on it.
        with open(os.path.join(home, ".profile"), "w") as f:
            f.write("PATH=%s:$PATH\n" % shlex.quote(far_bin))
        env = {k: v for k, v in os.environ.items() if k not in SCRUB and not k.startswith("CINDRAL")}
        env.update(PATH=local_bin + ":/usr/bin:/bin", HOME=home, TERM="xterm")
        errfile = os.path.join(work, "err")

        # --- ssh ---
        if not (os.access(SSHD, os.X_OK) and shutil.which("ssh") and shutil.which("ssh-keygen")):
            notes.append("OpenSSH server or client not installed: the ssh rows are missing.")
        else:
            sshd = Sshd(work, {"HOME": home, "CINDRAL_SOCKET": d.sock})
            cleanup.append(sshd.close)
            ssh = shutil.which("ssh")
            write_script(os.path.join(local_bin, "ssh"), "#!/bin/sh\nexec %s -F %s \"$@\"\n" %
                         (shlex.quote(ssh), shlex.quote(sshd.config)))

            def cindral_connect(session):
                return Terminal([cindral, "connect", "localhost", session], env, errfile, detach=b"\x1c")

            def plain_ssh(cmd):
                return Terminal([ssh, "-F", sshd.config, "-t", "localhost", cmd], env, errfile)

            # The session daemon's sessions already run their command: the
            # marker is replayed on attach; the ssh sessions start it now.
            for name, start, lat_arg, out_arg in (
                    ("`cindral connect localhost` (ssh, proxy, session daemon)", cindral_connect, "lat-ssh",
                     "out-ssh"),
                    ("baseline: `ssh -t localhost` running the same command", plain_ssh, LATENCY_CMD,
                     output_cmd(total))):
                lat_paths.append((name, lambda start=start, a=lat_arg: ready_terminal(start(a))))
                t = start(out_arg)
                try:
                    out.append((name,) + measure_output(t, total))
                finally:
                    t.close()

            # The transport as cindral connect uses it: no pseudo-terminal
            # at either end, just the ssh channel on pipes.
            name = "baseline: `ssh -T localhost cat` on pipes (no terminal at either end)"
            lat_paths.append((name, lambda: ready_pipes(
                Pipes([ssh, "-F", sshd.config, "-T", "localhost", "cat"], env, errfile))))
            name = "baseline: `ssh -T localhost` writing the same text on pipes"
            c = Pipes([ssh, "-F", sshd.config, "-T", "localhost", "yes %s | head -c %d" % ("x" * (LINE - 1), total)],
                      env, errfile)
            try:
                seconds, got = count_bytes(c, total, OUTPUT_TIMEOUT)
                out.append((name, mibps(got, seconds), got))
            finally:
                c.close()

        # --- mesh relay ---
        if not os.access(mesh_bin, os.X_OK) or not os.access(args.meldrunctl, os.X_OK):
            notes.append("meldrunctl or the testbed mesh not built: the mesh rows are missing.")
        else:
            mesh = Mesh(mesh_bin, work, "alice/ws1,shell=sessiond:%s,echo=echo" % d.sock)
            cleanup.append(mesh.close)
            state = mesh.client_state

            def attach_remote(session):
                return Terminal([cindral, "attach-remote", "--state-dir", state, "--target", "alice/ws1/shell",
                                 session], env, errfile, detach=b"\x1c")

            name = "`cindral attach-remote` (meldrunctl, mesh relay, session daemon)"
            lat_paths.append((name, lambda: ready_terminal(attach_remote("lat-mesh"))))
            t = attach_remote("out-mesh")
            try:
                out.append((name,) + measure_output(t, total))
            finally:
                t.close()

            name = "baseline: `meldrunctl attach` to the echo app (mesh relay, pipes)"
            lat_paths.append((name, lambda: ready_pipes(
                Pipes([args.meldrunctl, "attach", "alice/ws1/echo", "-state-dir", state], env, errfile))))
            c = Pipes([args.meldrunctl, "attach", "alice/ws1/echo", "-state-dir", state], env, errfile)
            try:
                latency_samples(c, 1, timeout=60.0)
                out.append((name + ", bytes sent and echoed back",) + echo_output(c, total))
            finally:
                c.close()

        lat = interleaved_latency(lat_paths, args.samples)
    except BaseException:
        if os.path.exists(os.path.join(work, "err")):
            with open(os.path.join(work, "err"), errors="replace") as f:
                sys.stderr.write(f.read())
        raise
    finally:
        for close in reversed(cleanup):
            try:
                close()
            except Exception as e:  # keep closing the rest
                sys.stderr.write("bench_cindral_remote: cleanup: %s\n" % e)
        shutil.rmtree(work, ignore_errors=True)

    lines = ["## cindral remote transports", "",
             "Host: %s, %s, %d CPUs. All traffic on loopback. %d MiB per throughput run, %d keystrokes per "
             "latency path (after 20 of warm-up; all paths open at once and sampled in turn, 10 keystrokes "
             "at a time). Mesh rows go through the relay (punching off)." %
             (platform.node(), platform.machine(), os.cpu_count() or 0, args.mib, args.samples), "",
             "### Keystroke round trip (terminal to the far side's session and back)", "",
             "| path | median µs | p90 µs | p99 µs |", "|---|---:|---:|---:|"]
    for name, s in lat:
        lines.append("| %s | %.0f | %.0f | %.0f |" % (name, statistics.median(s), pct(s, 90), pct(s, 99)))
    lines += ["", "### Output throughput, far side to terminal", "",
              "| path | MiB/s | bytes |", "|---|---:|---:|"]
    for name, rate, got in out:
        lines.append("| %s | %.1f | %d |" % (name, rate, got))
    if notes:
        lines += [""] + ["(%s)" % n for n in notes]
    report("\n".join(lines) + "\n", args.out)


if __name__ == "__main__":
    main()
