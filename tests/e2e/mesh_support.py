"""Support for the mesh-client end-to-end tests: a testbed mesh process per
test class (Console HTTP API, control listener over QUIC and TLS/TCP, one
or more workstation agents), its switches and event log, and a runner for
the built meldrunctl.

Every test runs over both transports: `over_both_transports` turns a mixin
of tests into one test class per transport. The TCP class drops the
clients' UDP at the Console (the testbed's drop_udp switch), so the QUIC
attempt gets no answer and the client falls back to TLS over TCP; the
variable MELDRUN_TEST_QUIC_TIMEOUT keeps that attempt short.

The MELDRUN_TEST_* variables are read only by meldrunctl-testhooks, the
test build of the program: `binary` picks it for a run that sets one."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from process_support import stop_process

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MELDRUNCTL = os.environ.get("MELDRUNCTL") or os.path.join(ROOT, "build", "dev", "bin", "meldrunctl")
TESTBED_BIN = os.environ.get("TESTBED_BIN") or os.path.join(ROOT, "build", "dev", "testbed", "bin")
MESH_BIN = os.path.join(TESTBED_BIN, "mesh")
MELDRUNCTL_TESTHOOKS = os.environ.get("MELDRUNCTL_TESTHOOKS") or os.path.join(
    os.path.dirname(MELDRUNCTL), "meldrunctl-testhooks")


def binary(env):
    """The program to run with this environment: meldrunctl, or its test
    build when a MELDRUN_TEST_* limit is set."""
    if any(k.startswith("MELDRUN_TEST_") for k in (env or {})):
        return MELDRUNCTL_TESTHOOKS
    return MELDRUNCTL

API_TOKEN = "mesh-e2e-token"

# Variables that would send the program elsewhere or change what it prints.
_SCRUB = ("QUORVEL_TOKEN", "CONSOLE_TOKEN", "QUORVEL_CONSOLE", "http_proxy", "https_proxy",
          "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
          "MELDRUN_DEBUG", "MELDRUN_TEST_DIAL_TIMEOUT", "MELDRUN_TEST_QUIC_TIMEOUT")

# Files are created with the modes the program asks for, less this.
os.umask(0o022)

_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _http(method, url, body=None, headers=None, timeout=10):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, method=method)
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with _opener.open(req, timeout=timeout) as resp:
        return resp.read()


class Mesh:
    """One testbed mesh on free loopback ports, with its agents."""

    def __init__(self, args=(), listen="127.0.0.1:0", api_listen="127.0.0.1:0"):
        self.dir = tempfile.mkdtemp(prefix="mesh-e2e-")
        # Single-use enrolment tokens, handed out by client_token.
        self._tokens = ["e2e-join-%d" % i for i in range(100)]
        token_args = []
        for tok in self._tokens:
            token_args += ["-join-token", "alice:" + tok]
        state_file = os.path.join(self.dir, "state.json")
        self.log = open(os.path.join(self.dir, "mesh.log"), "wb")
        self._argv = [MESH_BIN, "-state-file", state_file, "-events", os.path.join(self.dir, "events.jsonl"),
                      "-ca-dir", os.path.join(self.dir, "ca"), "-token", API_TOKEN] + token_args + list(args)
        self._start(listen, api_listen)

    def _start(self, listen, api_listen):
        state_file = os.path.join(self.dir, "state.json")
        if os.path.exists(state_file):
            os.unlink(state_file)
        argv = self._argv + ["-listen", listen, "-api-listen", api_listen]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 60
        self.state = None
        while time.monotonic() < deadline and self.proc.poll() is None:
            if os.path.exists(state_file):
                with open(state_file) as f:
                    text = f.read()
                if text.strip():
                    self.state = json.loads(text)
                    break
            time.sleep(0.02)
        if self.state is None:
            self.stop()
            raise RuntimeError("testbed mesh did not start")
        self.api_url = self.state["api_url"]
        self.admin_url = self.state["admin_url"]
        self.control_addr = self.state["control_addr"]
        self.control_port = self.state["control_port"]
        self.ca_file = self.state["ca_file"]

    def kill(self):
        """Ends the mesh process (Console and agents) without a word to its
        peers, keeping its directory for restart."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def restart(self):
        """Starts the mesh again after kill: the same CA and the same control
        and API addresses (the admin address and the event log are new)."""
        self._start(self.control_addr, self.api_url.split("://", 1)[1].rstrip("/"))

    def stop(self):
        stop_process(self.proc)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # The admin endpoints.
    def switches(self, **kw):
        return json.loads(_http("POST", self.admin_url + "/switches", kw))

    def revoke(self, identity):
        _http("POST", self.admin_url + "/revoke", {"identity": identity})

    def drop(self, identity):
        """Ends every open session of the client identity."""
        return json.loads(_http("POST", self.admin_url + "/drop", {"identity": identity}))

    def events(self, since=0):
        text = _http("GET", "%s/events?since=%d" % (self.admin_url, since)).decode()
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def seq(self):
        ev = self.events()
        return ev[-1]["seq"] if ev else 0

    def wait_events(self, since, match, n=1, timeout=10):
        """Waits until n events after seq `since` satisfy match; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            got = [e for e in self.events(since) if match(e)]
            if len(got) >= n or time.monotonic() > deadline:
                return got
            time.sleep(0.02)

    # The Console HTTP API of the same process.
    def api(self, method, path, body=None):
        text = _http(method, self.api_url + path, body,
                     headers={"Authorization": "Bearer " + API_TOKEN})
        return json.loads(text) if text.strip() else None

    def client_token(self):
        """A fresh single-use enrolment token of alice."""
        return self._tokens.pop(0)

    def testbed(self, method, path, body=None):
        text = _http(method, self.api_url + "/_testbed/" + path, body)
        return json.loads(text) if text.strip() else None

    def logins(self):
        return self.testbed("GET", "logins") or []

    def requests(self):
        reqs = self.testbed("GET", "requests") or []
        for r in reqs:
            r["body"] = base64.b64decode(r.get("body") or "")
        return reqs


def run(args, env_extra=None, input=None, timeout=60):
    """Runs meldrunctl; returns (exit status, standard output, standard
    error) as text."""
    env = {k: v for k, v in os.environ.items() if k not in _SCRUB}
    env.update(env_extra or {})
    p = subprocess.run([binary(env)] + list(args), env=env, timeout=timeout,
                       input=input if input is not None else b"",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return (p.returncode, p.stdout.decode("utf-8", "surrogateescape"),
            p.stderr.decode("utf-8", "surrogateescape"))


def skip_without_ipv6_loopback():
    """Raises SkipTest on a machine without an IPv6 loopback address."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        raise unittest.SkipTest("no IPv6 loopback")


def file_mode(path):
    return os.stat(path).st_mode & 0o7777


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def snapshot(state_dir):
    """The state directory as a failed command must leave it: its mode and
    every entry's name, mode and bytes (temporary files included)."""
    entries = {}
    for name in sorted(os.listdir(state_dir)):
        path = os.path.join(state_dir, name)
        entries[name] = (file_mode(path), read(path, "rb"))
    return file_mode(state_dir), entries


class MeshTestCase(unittest.TestCase):
    """A test class with one mesh. TRANSPORT is "quic" or "tcp"; every
    switch goes back to its default before each test, with UDP dropped for
    "tcp"."""

    TRANSPORT = "quic"
    MESH_ARGS = ("-agent", "alice/ws1")
    MESH_LISTEN = "127.0.0.1:0"

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(MELDRUNCTL) or not os.path.exists(MELDRUNCTL_TESTHOOKS):
            raise unittest.SkipTest("meldrunctl not built")
        if not os.path.exists(MESH_BIN):
            raise unittest.SkipTest("testbed mesh not built")
        cls.mesh = Mesh(cls.MESH_ARGS, listen=cls.MESH_LISTEN, api_listen=cls.MESH_LISTEN)

    @classmethod
    def tearDownClass(cls):
        cls.mesh.stop()

    def setUp(self):
        self.mesh.switches(hello="ok", requests="ok", drop_udp=self.TRANSPORT == "tcp")
        self.tmp = tempfile.mkdtemp(prefix="mesh-client-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.start_seq = self.mesh.seq()

    def env(self, **extra):
        env = {}
        if self.TRANSPORT == "tcp":
            env["MELDRUN_TEST_QUIC_TIMEOUT"] = "200ms"
        env.update(extra)
        return env

    def meldrunctl(self, *args, env=None, input=None):
        return run(args, env_extra=self.env(**(env or {})), input=input)

    def state_dir(self, name="state"):
        return os.path.join(self.tmp, name)

    def enroll(self, state_dir=None, name="term", extra=()):
        """Enrols a client into state_dir (by default a new one) and
        returns its path."""
        state_dir = state_dir or self.state_dir()
        got = self.meldrunctl("client", "enroll", "-token", self.mesh.client_token(),
                              "-console", self.mesh.control_addr, "-ca", self.mesh.ca_file,
                              "-state-dir", state_dir, "-name", name, *extra)
        self.assertEqual(got[0], 0, got)
        return state_dir

    def assertFails(self, got, message):
        """The command failed with exactly this message and printed nothing
        else."""
        self.assertEqual(got, (1, "", "meldrunctl: %s\n" % message))

    def assertTransport(self, n=1):
        """At least n hellos reached the Console since the test began, all
        over this class's transport."""
        hellos = self.mesh.wait_events(
            self.start_seq, lambda e: e["event"] == "hello" and e.get("kind") != "daemon", n=n)
        self.assertGreaterEqual(len(hellos), n)
        self.assertEqual({e["transport"] for e in hellos}, {self.TRANSPORT}, hellos)
        return hellos

    def assertNoConnection(self):
        """No client said hello to the Console since the test began. (The
        agents' own sessions are not counted: a revoked one may still be
        trying to come back.)"""
        self.assertEqual([e for e in self.mesh.events(self.start_seq)
                          if e["event"] == "hello" and e.get("kind") != "daemon"], [])


def over_both_transports(module_globals, mixin, base=MeshTestCase, **attrs):
    """Defines <Mixin>QUIC and <Mixin>TCP in the module: mixin's tests over
    each transport."""
    for transport in ("quic", "tcp"):
        name = mixin.__name__ + transport.upper()
        module_globals[name] = type(name, (mixin, base), dict(attrs, TRANSPORT=transport))
