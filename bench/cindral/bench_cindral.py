#!/usr/bin/env python3
"""Benchmark of cindral's raw attach: output throughput from the daemon to
the terminal, and keystroke round-trip latency.

cindral runs on a pseudo-terminal owned by this script, which plays the
terminal: it reads what cindral writes and types into it. Two daemons:

- a minimal scripted daemon in this process (the cost is then mostly
  cindral's own loop and the terminal), and
- the testbed session daemon with a real PTY session (the whole path).

A reference figure with no cindral at all, `cat` writing the same bytes
straight to the terminal, shows the terminal's own ceiling. Loopback figures
vary from run to run; compare rows of the same run only.

Prints a Markdown section; --out also writes it to a file."""

import argparse
import fcntl
import os
import platform
import pty
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import tempfile
import termios
import time

import pty_bench
from pty_bench import COLS, ROWS, Terminal, count_bytes, latency_samples, pct, report

MSG_SERVER_HELLO = 11
MSG_OUTPUT = 12
MSG_EXIT = 8
MSG_INPUT = 128
MSG_RESIZE = 130
MSG_ATTACH = 139


def frame(type_, payload):
    return bytes([type_]) + struct.pack(">I", len(payload)) + payload


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def recv_frame(conn):
    hdr = recv_exact(conn, 5)
    n = struct.unpack(">I", hdr[1:])[0]
    return hdr[0], recv_exact(conn, n) if n else b""


class ScriptedDaemon:
    """A daemon in a child process (so it never waits on this process's
    interpreter lock) that answers the hello, waits for the attach and the
    first resize (cindral is then in raw mode), and runs `serve(conn)`."""

    def __init__(self, directory, serve):
        self.path = os.path.join(directory, "bench.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.path)
        listener.listen(1)
        ready_r, ready_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(ready_r)
            code = 0
            try:
                conn, _ = listener.accept()
                recv_frame(conn)  # client hello
                hello = b"CIND" + struct.pack(">HQ", 0, 0x2E1) + b"\0" * 4
                conn.sendall(frame(MSG_SERVER_HELLO, hello))
                while recv_frame(conn)[0] != MSG_RESIZE:
                    pass
                os.write(ready_w, b"r")
                serve(conn)
            except (EOFError, OSError):
                pass
            except BaseException:
                code = 1
            os._exit(code)
        listener.close()
        os.close(ready_w)
        self.ready_fd = ready_r

    def wait_ready(self, timeout=15):
        r, _, _ = select.select([self.ready_fd], [], [], timeout)
        if not r or os.read(self.ready_fd, 1) != b"r":
            raise TimeoutError("cindral did not attach")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.ready_fd)


def attach(cindral, sock, session, workdir):
    """cindral attached to a fresh pseudo-terminal."""
    return Terminal([cindral, "attach", session], dict(os.environ, CINDRAL_SOCKET=sock),
                    os.path.join(workdir, "cindral.err"), detach=b"\x1c")


def mbps(nbytes, seconds):
    return nbytes / seconds / 1e6 if seconds > 0 else float("nan")


def bench_scripted_throughput(cindral, total, frame_size):
    workdir = tempfile.mkdtemp(prefix="cdb-", dir="/tmp")
    # Plain text with a line end now and then, so the terminal does no
    # special work; written as large output frames.
    line = b"x" * 79 + b"\n"
    payload = (line * (frame_size // len(line) + 1))[:frame_size]
    frames = frame(MSG_OUTPUT, payload)

    def serve(conn):
        sent = 0
        while sent < total:
            conn.sendall(frames)
            sent += frame_size
        conn.sendall(frame(MSG_EXIT, struct.pack(">I", 0)))
        while conn.recv(4096):
            pass

    d = ScriptedDaemon(workdir, serve)
    term = attach(cindral, d.path, "bench", workdir)
    try:
        seconds, got = count_bytes(term, total)
    finally:
        term.close()
        d.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return mbps(got, seconds), got


def bench_cat_reference(total):
    """The terminal's own ceiling: cat writing the bytes straight to it."""
    workdir = tempfile.mkdtemp(prefix="cdb-", dir="/tmp")
    path = os.path.join(workdir, "blob")
    line = b"x" * 79 + b"\n"
    with open(path, "wb") as f:
        f.write((line * (total // len(line) + 1))[:total])
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST  # as in raw mode: no output processing
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    proc = subprocess.Popen(["cat", path], stdout=slave, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(slave)

    class T:
        def read_some(self, timeout):
            r, _, _ = select.select([master], [], [], timeout)
            if not r:
                return b""
            try:
                return os.read(master, 1 << 16)
            except OSError:
                return None

    seconds, got = count_bytes(T(), total)
    proc.wait()
    os.close(master)
    shutil.rmtree(workdir, ignore_errors=True)
    return mbps(got, seconds), got


def bench_scripted_latency(cindral, n):
    workdir = tempfile.mkdtemp(prefix="cdb-", dir="/tmp")

    def serve(conn):
        # Echo every input frame back as output at once.
        while True:
            t, p = recv_frame(conn)
            if t == MSG_INPUT:
                conn.sendall(frame(MSG_OUTPUT, p))

    d = ScriptedDaemon(workdir, serve)
    term = attach(cindral, d.path, "bench", workdir)
    try:
        d.wait_ready()
        latency_samples(term, 20)  # warm-up
        return latency_samples(term, n)
    finally:
        term.close()
        d.close()
        shutil.rmtree(workdir, ignore_errors=True)


class Sessiond(pty_bench.Sessiond):
    """The testbed session daemon with its frame log (to see cindral's first
    resize) and no scrollback replayed on attach."""

    def __init__(self, sessiond, workdir, *args):
        self.log = os.path.join(workdir, "frames.log")
        super().__init__(sessiond, workdir, ["-frame-log", self.log, "-scrollback", "0"] + list(args))

    def wait_resize(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.log) as f:
                    if '"type":130' in f.read():
                        return
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        raise TimeoutError("no resize at sessiond")


def bench_sessiond_throughput(cindral, sessiond, total):
    workdir = tempfile.mkdtemp(prefix="cdb-", dir="/tmp")
    # The session waits for a line, then writes `total` bytes of text.
    cmd = "read go; yes %s | head -c %d; exec cat" % ("x" * 78, total)
    d = Sessiond(sessiond, workdir, "-session", "bench=" + cmd)
    term = attach(cindral, d.sock, "bench", workdir)
    try:
        d.wait_resize()
        os.write(term.master, b"\r")
        # Lines of 79 bytes; the PTY turns each line end into CR LF.
        seconds, got = count_bytes(term, total + total // 79)
        return mbps(got, seconds), got
    finally:
        term.close()
        d.close()
        shutil.rmtree(workdir, ignore_errors=True)


def bench_sessiond_latency(cindral, sessiond, n):
    workdir = tempfile.mkdtemp(prefix="cdb-", dir="/tmp")
    # The session's PTY echoes each keystroke; cat in raw mode keeps the
    # line discipline from buffering: the echo is the round trip.
    d = Sessiond(sessiond, workdir, "-session", "bench=stty raw -echo; exec cat")
    term = attach(cindral, d.sock, "bench", workdir)
    try:
        d.wait_resize()
        latency_samples(term, 20)
        return latency_samples(term, n)
    finally:
        term.close()
        d.close()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cindral", required=True)
    ap.add_argument("--testbed-bin", default="")
    ap.add_argument("--out", default="")
    ap.add_argument("--mib", type=int, default=64, help="MiB of output per throughput run")
    ap.add_argument("--samples", type=int, default=500, help="keystrokes per latency run")
    args = ap.parse_args()
    total = args.mib << 20
    sessiond = os.path.join(args.testbed_bin, "sessiond") if args.testbed_bin else ""
    have_sessiond = sessiond and os.access(sessiond, os.X_OK)

    lines = ["## cindral raw attach", "",
             "Host: %s, %s, %d CPUs. %d MiB per throughput run, %d keystrokes per latency run." %
             (platform.node(), platform.machine(), os.cpu_count() or 0, args.mib, args.samples), "",
             "### Output throughput, daemon to terminal", "",
             "| path | MB/s | bytes |", "|---|---:|---:|"]
    rate, got = bench_cat_reference(total)
    lines.append("| reference: cat straight to the terminal (no cindral) | %.0f | %d |" % (rate, got))
    for size in (4096, 65536, 1 << 20):
        rate, got = bench_scripted_throughput(args.cindral, total, size)
        lines.append("| cindral, scripted daemon, %d-byte output frames | %.0f | %d |" % (size, rate, got))
    if have_sessiond:
        rate, got = bench_sessiond_throughput(args.cindral, sessiond, total)
        lines.append("| cindral, testbed sessiond, PTY session writing text | %.0f | %d |" % (rate, got))
    lines += ["", "### Keystroke round trip (terminal to daemon and back)", "",
              "| path | p50 µs | p90 µs | p99 µs | max µs |", "|---|---:|---:|---:|---:|"]
    rows = [("cindral, scripted daemon echoing input", bench_scripted_latency(args.cindral, args.samples))]
    if have_sessiond:
        rows.append(("cindral, testbed sessiond, PTY session (cat)",
                     bench_sessiond_latency(args.cindral, sessiond, args.samples)))
    for name, s in rows:
        lines.append("| %s | %.0f | %.0f | %.0f | %.0f |" % (name, statistics.median(s), pct(s, 90), pct(s, 99),
                                                              max(s)))
    if not have_sessiond:
        lines += ["", "(testbed sessiond not built: its rows are missing)"]
    report("\n".join(lines) + "\n", args.out)


if __name__ == "__main__":
    main()
