"""Support for the administration end-to-end tests: a testbed Console
process per test class, its recording and switches, and a runner for the
built meldrunctl that points it at that Console."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

from process_support import stop_process

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MELDRUNCTL = os.environ.get("MELDRUNCTL") or os.path.join(ROOT, "build", "dev", "bin", "meldrunctl")
TESTBED_BIN = os.environ.get("TESTBED_BIN") or os.path.join(ROOT, "build", "dev", "testbed", "bin")
CONSOLE_BIN = os.path.join(TESTBED_BIN, "console")
FIXTURES = os.path.join(ROOT, "testbed", "fixtures")

TOKEN = "adm-e2e-token"

# Variables that would send the program's requests elsewhere or change its
# configuration.
_SCRUB = ("QUORVEL_TOKEN", "CONSOLE_TOKEN", "QUORVEL_CONSOLE", "http_proxy", "https_proxy",
          "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
          "MELDRUN_DEBUG")


class Console:
    """One testbed Console on a free loopback port."""

    def __init__(self, fixture="console.json", extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="admin-e2e-")
        addr_file = os.path.join(self.dir, "console.url")
        args = [CONSOLE_BIN, "-token", TOKEN, "-addr-file", addr_file]
        if fixture:
            args += ["-fixture", os.path.join(FIXTURES, fixture)]
        args += list(extra_args)
        self.log = open(os.path.join(self.dir, "console.log"), "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 30
        self.url = ""
        while time.monotonic() < deadline:
            if os.path.exists(addr_file):
                with open(addr_file) as f:
                    self.url = f.read().strip()
                if self.url:
                    break
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        if not self.url:
            self.stop()
            raise RuntimeError("testbed console did not start")

    def stop(self):
        stop_process(self.proc)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # The control API under /_testbed/.
    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + "/_testbed/" + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as resp:
            text = resp.read()
        return json.loads(text) if text.strip() else None

    def reset(self):
        self._call("POST", "reset")

    def requests(self):
        """The recorded requests, oldest first, each with its body as bytes."""
        reqs = self._call("GET", "requests") or []
        for r in reqs:
            r["body"] = base64.b64decode(r.get("body") or "")
        return reqs

    def clear_requests(self):
        self._call("DELETE", "requests")

    def delay(self, path, ms, method="", times=0):
        self._call("POST", "delay", {"path": path, "ms": ms, "method": method, "times": times})

    def force(self, path, status=200, body="", method="", content_type="", headers=None,
              drop=False):
        rule = {"path": path, "status": status, "body": body, "method": method}
        if content_type:
            rule["content_type"] = content_type
        if headers:
            rule["headers"] = headers
        if drop:
            rule["drop"] = True
        self._call("POST", "force", rule)

    def health(self, status, body):
        self._call("PUT", "health", {"status": status, "body": body})

    def state(self):
        return self._call("GET", "state")

    def put_state(self, state):
        self._call("PUT", "state", state)


def run(args, console_url, token=TOKEN, env_extra=None, stdout=None, timeout=60):
    """Runs meldrunctl; returns (exit status, standard output, standard error)
    as text."""
    env = {k: v for k, v in os.environ.items() if k not in _SCRUB}
    env["TZ"] = "UTC"
    if console_url is not None:
        env["QUORVEL_CONSOLE"] = console_url
    if token is not None:
        env["QUORVEL_TOKEN"] = token
    env.update(env_extra or {})
    p = subprocess.run([MELDRUNCTL] + list(args), env=env, timeout=timeout,
                       stdout=stdout if stdout is not None else subprocess.PIPE,
                       stderr=subprocess.PIPE)
    out = p.stdout.decode("utf-8", "surrogateescape") if p.stdout is not None else ""
    return p.returncode, out, p.stderr.decode("utf-8", "surrogateescape")


class ConsoleTestCase(unittest.TestCase):
    """A test class with one Console, reset before every test."""

    FIXTURE = "console.json"

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(MELDRUNCTL):
            raise unittest.SkipTest("meldrunctl not built")
        if not os.path.exists(CONSOLE_BIN):
            raise unittest.SkipTest("testbed console not built")
        cls.console = Console(cls.FIXTURE)

    @classmethod
    def tearDownClass(cls):
        cls.console.stop()

    def setUp(self):
        self.console.reset()

    def meldrunctl(self, *args, **kw):
        return run(args, self.console.url, **kw)

    def assertRun(self, args, out="", err="", code=0, **kw):
        got = run(args, self.console.url, **kw)
        self.assertEqual(got, (code, out, err), args)

    def assertOneRequest(self, method, uri, body=None):
        """Exactly one request reached the Console, as given: method, request
        target, body bytes (None: no body), the bearer token, and a JSON
        Content-Type exactly when there is a body."""
        reqs = self.console.requests()
        self.assertEqual(len(reqs), 1, [(r["method"], r["uri"]) for r in reqs])
        r = reqs[0]
        self.assertEqual((r["method"], r["uri"]), (method, uri))
        headers = r.get("headers") or {}
        self.assertEqual(headers.get("Authorization"), ["Bearer " + TOKEN])
        if body is None:
            self.assertEqual(r["body"], b"")
            self.assertNotIn("Content-Type", headers)
        else:
            self.assertEqual(r["body"], body if isinstance(body, bytes) else body.encode())
            self.assertEqual(headers.get("Content-Type"), ["application/json"])
        return r

    def assertNoRequest(self):
        self.assertEqual([(r["method"], r["uri"]) for r in self.console.requests()], [])
