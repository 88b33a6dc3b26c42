"""Support for the port-forward end-to-end tests: the apps behind the
testbed's workstation agent (a TCP app that speaks first and half-closes, a
UDP echo that names the flow), and a running `meldrunctl port-forward`."""

import os
import re
import select
import signal
import socket
import subprocess
import threading
import time

import mesh_support


class TCPApp:
    """A TCP server on loopback: to every connection it sends a banner,
    ends its sending side, then reads until the client ends and keeps what
    it got (see received)."""

    BANNER = b"banner from the app\n"

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._received = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._conn, args=(c,), daemon=True).start()

    def _conn(self, c):
        try:
            c.sendall(self.BANNER)
            c.shutdown(socket.SHUT_WR)
            got = b""
            while True:
                b = c.recv(65536)
                if not b:
                    break
                got += b
        except OSError:
            got = None
        finally:
            c.close()
        with self._cond:
            self._received.append(got)
            self._cond.notify_all()

    def wait_received(self, n, timeout=20):
        """Waits until n connections have ended; returns what each sent."""
        with self._cond:
            self._cond.wait_for(lambda: len(self._received) >= n, timeout)
            return list(self._received)

    def close(self):
        self.sock.close()


class UDPApp:
    """A UDP server on loopback that answers every datagram with the
    datagram, "|" and the sender's port: one port per flow, as the agent
    gives each relayed stream a socket of its own."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65535)
                self.sock.sendto(data + b"|%d" % peer[1], peer)
            except OSError:
                return

    def close(self):
        self.sock.close()


FORWARDING = re.compile(r"^Forwarding (\S+)/(tcp|udp) -> (\S+) \(session (\S+), ctrl-c to stop\)$")


class Forward:
    """A running meldrunctl port-forward. started is the parsed
    "Forwarding" line; stop() interrupts it and returns (status, standard
    error)."""

    def __init__(self, mesh, args, env=None, limits=None, timeout=30):
        full_env = {k: v for k, v in os.environ.items() if k not in mesh_support._SCRUB}
        full_env.update({"QUORVEL_CONSOLE": mesh.api_url, "QUORVEL_TOKEN": mesh_support.API_TOKEN})
        full_env.update(env or {})

        def preexec():
            os.setsid()
            if limits:
                import resource
                for res, value in limits.items():
                    resource.setrlimit(res, value)

        self.proc = subprocess.Popen([mesh_support.binary(full_env), "port-forward"] + list(args),
                                     env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec)
        self._err = b""
        self._err_lock = threading.Lock()
        self._err_thread = threading.Thread(target=self._read_err, daemon=True)
        self._err_thread.start()
        self.line = self._read_line(timeout)
        m = FORWARDING.match(self.line or "")
        self.started = m is not None
        if m:
            self.addr, self.proto, self.target, self.session = m.groups()
            host, port = self.addr.rsplit(":", 1)
            self.host, self.port = host.strip("[]"), int(port)

    def _read_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            with self._err_lock:
                self._err += chunk

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf and time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            if not r:
                break
            b = os.read(fd, 4096)
            if not b:
                break
            buf += b
        return buf.decode("utf-8", "replace").rstrip("\n") if buf else None

    def stderr(self):
        with self._err_lock:
            return self._err.decode("utf-8", "surrogateescape")

    def wait_stderr(self, pattern, timeout=20):
        """Waits until standard error matches the regular expression."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.stderr()):
                return True
            time.sleep(0.02)
        return False

    def wait(self, timeout=30):
        """Waits for the program to end by itself; returns (status, stderr)."""
        self.proc.wait(timeout)
        return self._finish()

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        return self._finish()

    def _finish(self):
        self.extra_stdout = self.proc.stdout.read().decode("utf-8", "replace")
        self.proc.stdout.close()
        self._err_thread.join(10)
        return self.proc.returncode, self.stderr()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._err_thread.join(10)
        for f in (self.proc.stdout, self.proc.stderr):
            if not f.closed:
                f.close()

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def forwarded_conns(self):
        # The process's TCP sockets on the forward's port other than its
        # listener: the local ends of forwarded connections.
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        n = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    lines = f.readlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == self.port and fields[3] != "0A" and fields[9] in inodes:
                    n += 1
        return n

    def thread_count(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return -1

    def connect(self, timeout=20):
        return socket.create_connection((self.host, self.port), timeout=timeout)


def recv_exactly(s, n):
    got = bytearray()
    while len(got) < n:
        b = s.recv(min(1 << 20, n - len(got)))
        if not b:
            break
        got += b
    return bytes(got)


def recv_all(s):
    got = bytearray()
    while True:
        b = s.recv(1 << 20)
        if not b:
            return bytes(got)
        got += b


def pattern(n, seed):
    """n bytes that differ per seed and position."""
    block = bytes((i * 31 + seed * 17) % 256 for i in range(65536 + 251))
    out = bytearray()
    off = seed % 251
    while len(out) < n:
        out += block[off:off + min(65536, n - len(out))]
    return bytes(out)
