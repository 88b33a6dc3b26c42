"""What cindral's benchmarks share: a program on a pseudo-terminal this
process plays the terminal of, reading what arrives and typing into it; the
testbed session daemon; throughput and round-trip measurements, percentiles
of them, and the report."""

import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import time

# Ending a child process as the end-to-end tests do.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "e2e"))
from process_support import stop_process  # noqa: E402

COLS, ROWS = 120, 40


class Terminal:
    """A program on a fresh pseudo-terminal of COLS x ROWS. detach: what
    ends it gracefully when typed (nothing: it is terminated)."""

    def __init__(self, argv, env, errfile, detach=b""):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        self.err = open(errfile, "ab")
        self.detach = detach
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=self.err, env=env,
                                     start_new_session=True, close_fds=True)
        os.close(slave)

    def write(self, data):
        os.write(self.master, data)

    def read_some(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return b""
        try:
            return os.read(self.master, 1 << 16)
        except OSError:  # EIO once the other side is gone
            return None

    def drain_until(self, needle, timeout=60.0):
        deadline = time.monotonic() + timeout
        buf = b""
        while needle not in buf:
            if time.monotonic() > deadline:
                raise TimeoutError("waiting for %r" % needle)
            chunk = self.read_some(0.5)
            if chunk is None:
                raise EOFError("the program ended before %r" % needle)
            buf = (buf + chunk)[-4096:]

    def close(self):
        if self.proc.poll() is None and self.detach:
            os.write(self.master, self.detach)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        while self.read_some(0) not in (b"", None):
            pass
        os.close(self.master)
        self.err.close()


class Sessiond:
    """The testbed session daemon on a socket in workdir; args: its flags
    beyond the socket's."""

    def __init__(self, binary, workdir, args):
        self.sock = os.path.join(workdir, "d.sock")
        self.proc = subprocess.Popen([binary, "-socket", self.sock, "-print-socket"] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        r, _, _ = select.select([self.proc.stdout], [], [], 30)
        if not r or not self.proc.stdout.readline().strip():
            self.close()
            raise RuntimeError("sessiond did not start")

    def close(self):
        stop_process(self.proc)
        self.proc.stdout.close()


def count_bytes(term, total, timeout=120.0):
    """Reads until `total` bytes arrived; returns (seconds, bytes) timed from
    the first byte."""
    got = 0
    start = None
    deadline = time.monotonic() + timeout
    while got < total and time.monotonic() < deadline:
        chunk = term.read_some(1.0)
        if chunk is None:
            break
        if chunk and start is None:
            start = time.perf_counter()
        got += len(chunk)
    end = time.perf_counter()
    return (end - (start or end)), got


def latency_samples(term, n, send_byte=b"k", timeout=10.0):
    """n round trips of one keystroke, each in microseconds: written, then
    read until it came back."""
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        term.write(send_byte)
        got = b""
        while send_byte not in got:
            chunk = term.read_some(timeout)
            if not chunk:
                raise TimeoutError("no echo")
            got += chunk
        out.append((time.perf_counter() - t0) * 1e6)
    return out


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def report(text, out):
    """Prints a benchmark's Markdown section; out: a file to write it to as
    well (none when empty)."""
    sys.stdout.write(text)
    if out:
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        with open(out, "w") as f:
            f.write(text)
