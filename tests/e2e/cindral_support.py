"""Support for cindral's end-to-end tests: the built programs, the testbed
session daemon with its frame log, and tmux panes with their own servers."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def _default_build():
    return os.path.join(ROOT, "build", "dev")


CINDRAL = os.environ.get("CINDRAL") or os.path.join(_default_build(), "bin", "cindral")
TESTBED_BIN = os.environ.get("TESTBED_BIN") or os.path.join(_default_build(), "testbed", "bin")
SESSIOND = os.path.join(TESTBED_BIN, "sessiond")
PROXY = os.path.join(TESTBED_BIN, "proxy")

# Message types of the session protocol.
MSG_INPUT = 128
MSG_RESIZE = 130
MSG_DETACH = 135
MSG_LIST = 136
MSG_CREATE = 137
MSG_KILL = 138
MSG_ATTACH = 139
MSG_KILL_ON_DISCONNECT = 140
MSG_LIST2 = 141

# Generous bound for anything a test waits for; tests normally finish far
# sooner because every wait polls for the condition itself.
WAIT = 15.0


def require_cindral():
    """cindral is what these tests are about: its absence is a failure."""
    if not os.access(CINDRAL, os.X_OK):
        raise AssertionError("cindral not built: %s" % CINDRAL)


def require_sessiond():
    """Skip only when the testbed daemon genuinely is not built."""
    require_cindral()
    if not os.access(SESSIOND, os.X_OK):
        raise unittest.SkipTest("testbed sessiond not built: %s" % SESSIOND)


def wait_until(cond, timeout=WAIT, what="condition"):
    """Polls cond until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    delay = 0.005
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(delay)
        delay = min(delay * 2, 0.1)


def short_tempdir():
    """A fresh directory with a short path (Unix socket paths are limited)."""
    return tempfile.mkdtemp(prefix="cdl-", dir="/tmp")


class Sessiond:
    """One testbed session daemon on its own socket, with a frame log.

    Use as a context manager; extra arguments are sessiond flags."""

    def __init__(self, *args):
        self.dir = short_tempdir()
        self.sock = os.path.join(self.dir, "d.sock")
        self.log = os.path.join(self.dir, "frames.log")
        self.args = list(args)
        self.proc = None

    def __enter__(self):
        cmd = [SESSIOND, "-socket", self.sock, "-print-socket", "-frame-log", self.log] + self.args
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], WAIT)
        line = self.proc.stdout.readline() if ready else b""
        if line.strip() != self.sock.encode():
            self.proc.kill()
            err = self.proc.stderr.read().decode(errors="replace")
            shutil.rmtree(self.dir, ignore_errors=True)
            raise AssertionError("sessiond did not start: %r %s" % (line, err))
        return self

    def stop(self):
        """Stops the daemon (SIGTERM); the directory and its log stay."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
            self.proc.stderr.close()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def events(self):
        """Every frame-log record so far; payloads decoded to bytes."""
        out = []
        try:
            with open(self.log, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return out
        for line in data.split(b"\n"):
            if not line.strip():
                continue
            try:
                rec = json.loads(line)
            except ValueError:
                continue  # a line still being written
            if "payload" in rec:
                rec["payload"] = bytes.fromhex(rec["payload"])
            out.append(rec)
        return out

    def received(self, type_=None):
        """Frames the daemon received, optionally of one type."""
        return [e for e in self.events() if e.get("dir") == "in" and (type_ is None or e.get("type") == type_)]

    def env(self, **extra):
        env = dict(os.environ)
        env["CINDRAL_SOCKET"] = self.sock
        env.update(extra)
        return env


def run_cindral(args, env=None, input=None, timeout=WAIT):
    """Runs cindral to completion; returns the CompletedProcess (bytes)."""
    return subprocess.run([CINDRAL] + list(args), env=env, input=input, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def u16(v):
    return v.to_bytes(2, "big")


def u32(v):
    return v.to_bytes(4, "big")


class Tmux:
    """A tmux server of its own (tmux -L) with an empty configuration, one
    session and one pane of a fixed size."""

    # The only settings: no status line (the pane is the whole window) and
    # panes that stay after their program ends, so their screen can be read.
    CONFIG = "set -g status off\nset -g remain-on-exit on\n"

    def __init__(self, cols=100, rows=30):
        self.name = "cindral-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
        self.cols, self.rows = cols, rows
        self.started = False
        self.dir = short_tempdir()
        self.config = os.path.join(self.dir, "tmux.conf")
        with open(self.config, "w") as f:
            f.write(self.CONFIG)

    def tmux(self, *args, check=True):
        p = subprocess.run(["tmux", "-L", self.name, "-f", self.config] + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=WAIT)
        if check and p.returncode != 0:
            raise AssertionError("tmux %s: %s" % (" ".join(args), p.stderr.decode(errors="replace")))
        return p.stdout.decode(errors="replace")

    def start(self, command, env=None):
        """Starts the session running `sh -c command` in the pane."""
        env_args = []
        for k, v in (env or {}).items():
            env_args += ["-e", "%s=%s" % (k, v)]
        self.tmux("new-session", "-d", "-s", "t", "-x", str(self.cols), "-y", str(self.rows), *env_args,
                  "sh", "-c", command)
        self.started = True

    def send(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def send_hex(self, data):
        self.tmux("send-keys", "-t", "t", "-H", *["%02x" % b for b in data])

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t")

    def pane_title(self):
        return self.tmux("display-message", "-p", "-t", "t", "#{pane_title}").rstrip("\n")

    def resize(self, cols, rows):
        self.tmux("resize-window", "-t", "t", "-x", str(cols), "-y", str(rows))

    def close(self):
        if self.started:
            self.tmux("kill-server", check=False)
            self.started = False
        shutil.rmtree(self.dir, ignore_errors=True)


def frame(type_, payload=b""):
    return bytes([type_]) + u32(len(payload)) + payload


class FrameConn:
    """A daemon-side connection that reads whole frames."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = b""
        self.frames = []  # every frame received, in order

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("daemon: timed out reading")
            r, _, _ = select.select([self.conn], [], [], left)
            if r:
                chunk = self.conn.recv(65536)
                if not chunk:
                    raise EOFError
                self.buf += chunk

    def recv(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        self._fill(5, deadline)
        n = int.from_bytes(self.buf[1:5], "big")
        self._fill(5 + n, deadline)
        f = (self.buf[0], self.buf[5:5 + n])
        self.buf = self.buf[5 + n:]
        self.frames.append(f)
        return f

    def recv_until(self, type_, timeout=WAIT):
        while True:
            f = self.recv(timeout)
            if f[0] == type_:
                return f

    def send(self, data):
        self.conn.sendall(data)


class ScriptedDaemon:
    """A daemon on a Unix socket whose one connection is played by a test
    function, script(conn), in a thread, after the hello exchange. What the
    client sent is in conn.frames; an exception in the script is kept in
    self.error and re-raised by join()."""

    def __init__(self, script, caps=0x2E1, hello_len=18):
        import socket
        import threading
        self.dir = short_tempdir()
        self.sock = os.path.join(self.dir, "d.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.sock)
        self.listener.listen(1)
        self.script = script
        self.caps, self.hello_len = caps, hello_len
        self.conn = None
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.listener.settimeout(WAIT)
            c, _ = self.listener.accept()
            with c:
                self.conn = FrameConn(c)
                self.conn.recv()  # client hello
                hello = (b"CIND" + u16(0) + self.caps.to_bytes(8, "big") + b"\0" * 64)[:self.hello_len]
                self.conn.send(frame(11, hello))
                self.script(self.conn)
        except EOFError:
            pass
        except BaseException as e:  # reported by join()
            self.error = e

    def join(self):
        self.thread.join(WAIT)
        if self.thread.is_alive():
            raise AssertionError("scripted daemon still running")
        if self.error is not None:
            raise self.error

    def close(self):
        self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class PtyCindral:
    """cindral attach on a pseudo-terminal of its own (its controlling
    terminal, so window changes reach it as SIGWINCH)."""

    def __init__(self, sock, session, cols=80, rows=24, ctty=True, prepare=None):
        import fcntl
        import pty
        import struct
        import termios
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        if prepare is not None:
            # prepare(settings) returns the settings to start from.
            termios.tcsetattr(slave, termios.TCSANOW, prepare(termios.tcgetattr(slave)))
        self.before = termios.tcgetattr(slave)
        self.slave_path = os.ttyname(slave)

        def controlling_tty():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        # Without a controlling terminal no window change reaches cindral,
        # but closing the master side is a plain end of input, not a hangup.
        env = dict(os.environ, CINDRAL_SOCKET=sock)
        self.proc = subprocess.Popen([CINDRAL, "attach", session], stdin=slave, stdout=slave,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True,
                                     preexec_fn=controlling_tty if ctty else None)
        self.slave = slave  # kept open to read the settings afterwards
        self.screen = b""

    def read_until(self, needle, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while needle not in self.screen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r not on the terminal: %r" % (needle, self.screen[-200:]))
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    self.screen += os.read(self.master, 65536)
                except OSError:
                    raise AssertionError("terminal closed before %r" % needle)

    def type(self, data):
        os.write(self.master, data)

    def resize(self, cols, rows):
        import fcntl
        import struct
        import termios
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def settings(self):
        """The terminal settings cindral's standard input has right now."""
        import termios
        return termios.tcgetattr(self.slave)

    def close_master(self):
        """Closes the terminal's master side: cindral's input ends."""
        os.close(self.master)
        self.master = None

    def finish(self, timeout=WAIT):
        """Waits for cindral; returns (status, stderr text, settings
        restored: None when the terminal can no longer be read)."""
        import termios
        err = self.proc.stderr.read() if self.proc.wait(timeout) is not None else b""
        self.proc.stderr.close()
        try:
            restored = termios.tcgetattr(self.slave) == self.before
        except termios.error:
            restored = None  # the terminal is gone (master closed)
        while self.master is not None:
            r, _, _ = select.select([self.master], [], [], 0)
            if not r:
                break
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.screen += chunk
        os.close(self.slave)
        if self.master is not None:
            os.close(self.master)
        return self.proc.returncode, err.decode(errors="replace"), restored
