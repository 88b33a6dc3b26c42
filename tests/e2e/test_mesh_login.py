"""meldrunctl client login against the testbed mesh: the two HTTP
exchanges with the Console's login endpoints, the approval prompt on
standard error, the code typed on standard input, the browser opener, and
the enrolment that follows over QUIC or TCP."""

import base64
import json
import os
import select
import signal
import socket
import subprocess
import time
import unittest

import mesh_support
from mesh_support import (MELDRUNCTL, binary, MeshTestCase, _SCRUB, file_mode, over_both_transports,
                          read, snapshot)

PROMPT = "Enter the 8-digit code from the Console: "


class Login:
    """One running client login, driven like a user at a terminal."""

    def __init__(self, test, args, env=None):
        self.test = test
        full_env = {k: v for k, v in os.environ.items() if k not in _SCRUB}
        full_env["PATH"] = test.bin_dir + ":" + full_env.get("PATH", "")
        full_env.update(env or {})
        self.proc = subprocess.Popen([binary(full_env), "client", "login"] + list(args), env=full_env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        test.addCleanup(self.kill)
        self.err = b""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f:
                f.close()

    def wait_prompt(self, timeout=20):
        """Reads standard error until the code prompt; returns it all."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stderr.fileno()
        while not self.err.decode(errors="replace").endswith(PROMPT):
            left = deadline - time.monotonic()
            self.test.assertGreater(left, 0, self.err)
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                self.test.assertTrue(chunk, "standard error ended: %r" % self.err)
                self.err += chunk
        return self.err.decode()

    def type(self, text):
        """Types text and ends the input."""
        self.proc.stdin.write(text.encode())
        self.proc.stdin.close()

    def finish(self, timeout=30):
        """Waits for the end (standard input stays as it is) and returns
        (status, standard output, all of standard error)."""
        out = b""
        pipes = {self.proc.stdout.fileno(): "out", self.proc.stderr.fileno(): "err"}
        deadline = time.monotonic() + timeout
        while pipes:
            left = deadline - time.monotonic()
            self.test.assertGreater(left, 0, "meldrunctl did not finish: %r" % self.err)
            ready, _, _ = select.select(list(pipes), [], [], left)
            for fd in ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    del pipes[fd]
                elif pipes[fd] == "out":
                    out += chunk
                else:
                    self.err += chunk
        self.proc.wait(max(deadline - time.monotonic(), 1))
        return self.proc.returncode, out.decode(), self.err.decode()


class LoginTestCase(MeshTestCase):
    MESH_ARGS = ("-agent", "alice/ws1")

    def setUp(self):
        super().setUp()
        self.mesh.testbed("POST", "reset")
        # A browser opener that notes the page it was asked to open.
        self.bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin_dir)
        self.opened = os.path.join(self.tmp, "opened")
        for opener in ("xdg-open", "open"):
            path = os.path.join(self.bin_dir, opener)
            with open(path, "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "$*" > "%s.tmp" && mv "%s.tmp" "%s"\n'
                        % (self.opened, self.opened, self.opened))
            os.chmod(path, 0o755)

    def login(self, *args, env=None):
        return Login(self, args, self.env(**(env or {})))

    def wait_opened(self, timeout=10):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.opened) and time.monotonic() < deadline:
            time.sleep(0.02)
        return read(self.opened) if os.path.exists(self.opened) else None

    def code_of(self, login_id):
        for entry in self.mesh.logins():
            if entry["id"] == login_id:
                return entry["code"]
        self.fail("no pending login %s in %s" % (login_id, self.mesh.logins()))

    def login_requests(self):
        return [(r["method"], r["uri"], r["body"]) for r in self.mesh.requests()]

    def force(self, path, status=200, body="", content_type="application/json"):
        self.mesh.testbed("POST", "force", {"path": path, "method": "POST", "status": status,
                                            "body": body if isinstance(body, str) else json.dumps(body),
                                            "content_type": content_type})


class LoginTests:
    def test_login_with_typed_code(self):
        state = os.path.join(self.tmp, "a", "state")
        login = self.login("-console-url", self.mesh.api_url + "/ignored/path?q=1#frag", "-state-dir", state,
                           "-name", "laptop")
        err = login.wait_prompt()
        pending = self.mesh.logins()
        self.assertEqual(len(pending), 1)
        url = "%s/client-login/%s" % (self.mesh.api_url, pending[0]["id"])
        self.assertEqual(err, "Open this Console approval page:\n%s\n\n%s" % (url, PROMPT))
        self.assertEqual(self.wait_opened(), url + "\n")
        login.type("  %s \t\n" % pending[0]["code"])
        got = login.finish()
        self.assertEqual(got, (0, "", err + "logged in as alice/laptop; certificate saved in %s\n" % state))

        # The two requests, bodies with their keys in order.
        reqs = self.mesh.requests()
        self.assertEqual([(r["method"], r["uri"]) for r in reqs],
                         [("POST", "/api/v0/client-login/start"), ("POST", "/api/v0/client-login/redeem")])
        self.assertEqual(reqs[0]["body"], json.dumps({"client_name": "laptop", "device_label": socket.gethostname()},
                                                     separators=(",", ":")).encode())
        self.assertEqual(reqs[1]["body"], ('{"code":"%s","id":"%s"}' % (pending[0]["code"], pending[0]["id"])).encode())
        for r in reqs:
            self.assertEqual(r["headers"].get("Content-Type"), ["application/json"])

        # The state directory, enrolled against the control port the Console named.
        self.assertEqual(sorted(os.listdir(state)), ["ca.pem", "cert.pem", "key.pem", "settings.json"])
        self.assertEqual(file_mode(state), 0o700)
        self.assertEqual(file_mode(os.path.join(state, "ca.pem")), 0o600)
        self.assertEqual(read(os.path.join(state, "ca.pem"), "rb"), read(self.mesh.ca_file, "rb"))
        self.assertEqual(read(os.path.join(state, "settings.json")),
                         '{"console":"127.0.0.1:%d","server_name":"127.0.0.1"}' % self.mesh.control_port)
        enrol = self.mesh.wait_events(self.start_seq, lambda e: e["event"] == "enrol")
        self.assertEqual([e.get("identity") for e in enrol], ["alice/laptop"])
        self.assertTransport()
        got = self.meldrunctl("workstations", "-state-dir", state, "-name", "laptop")
        self.assertEqual(got[0], 0, got)

    def test_absolute_approval_url(self):
        state = self.state_dir()
        self.force("/api/v0/client-login/start",
                   body={"expires_at": "2030-01-01T00:00:00Z", "id": "abc", "url": "https://approve.example/p?id=abc"})
        self.force("/api/v0/client-login/redeem",
                   body={"token": self.mesh.client_token(), "username": "alice", "client_name": "term",
                         "control_port": str(self.mesh.control_port), "ca_pem": read(self.mesh.ca_file)})
        login = self.login("-console-url", self.mesh.api_url, "-state-dir", state)
        err = login.wait_prompt()
        self.assertEqual(err, "Open this Console approval page:\nhttps://approve.example/p?id=abc\n\n" + PROMPT)
        self.assertEqual(self.wait_opened(), "https://approve.example/p?id=abc\n")
        login.type("12345678\n")
        self.assertEqual(login.finish(), (0, "", err + "logged in as alice/term; certificate saved in %s\n" % state))
        self.assertEqual(self.mesh.requests()[1]["body"], b'{"code":"12345678","id":"abc"}')
        self.assertTransport()


over_both_transports(globals(), LoginTests, base=LoginTestCase)


class LoginFailureTests(LoginTestCase):
    """The failures of a login, each leaving what it should."""

    def run_login(self, *args, typed="", env=None):
        login = self.login(*args, env=env)
        login.type(typed)
        return login.finish()

    def test_console_url_must_be_absolute(self):
        for url in ("console.example", "console.example:8443", "/client-login", "http:opaque", "http://"):
            got = self.run_login("-console-url", url, "-state-dir", self.state_dir())
            self.assertEqual(got, (1, "", "meldrunctl: -console-url must be an absolute URL, "
                                          "e.g. https://console.quorvel.net\n"), url)
        self.assertFalse(os.path.exists(self.state_dir()))

    def test_end_of_input_at_the_prompt(self):
        for typed in ("", "12345678"):
            self.mesh.testbed("DELETE", "requests")
            code, out, err = self.run_login("-console-url", self.mesh.api_url, "-state-dir", self.state_dir(),
                                            "-no-browser", typed=typed)
            self.assertEqual((code, out), (1, ""))
            self.assertTrue(err.endswith(PROMPT + "meldrunctl: EOF\n"), err)
            # The redeem endpoint was never called.
            self.assertEqual([r["uri"] for r in self.mesh.requests()], ["/api/v0/client-login/start"])
        self.assertFalse(os.path.exists(self.opened))
        self.assertFalse(os.path.exists(self.state_dir()))

    def test_http_refusals(self):
        self.force("/api/v0/client-login/start", status=400, body="  bad things happened \n",
                   content_type="text/plain")
        got = self.run_login("-console-url", self.mesh.api_url, "-state-dir", self.state_dir())
        self.assertEqual(got, (1, "", "meldrunctl: 400 Bad Request: bad things happened\n"))
        # The Console's text cannot steer the terminal.
        self.force("/api/v0/client-login/start", status=409, body="no\x1b[2J\tway\r\nreally\n",
                   content_type="text/plain")
        got = self.run_login("-console-url", self.mesh.api_url, "-state-dir", self.state_dir())
        self.assertEqual(got, (1, "", "meldrunctl: 409 Conflict: no?[2J?way??really\n"))
        self.mesh.testbed("DELETE", "force")

        login = self.login("-console-url", self.mesh.api_url, "-state-dir", self.state_dir(), "-no-browser")
        err = login.wait_prompt()
        login.type("00000000\n")
        self.assertEqual(login.finish(), (1, "", err + "meldrunctl: 403 Forbidden: wrong code\n"))
        self.assertFalse(os.path.exists(self.state_dir()))

    def test_console_unreachable(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        url = "http://127.0.0.1:%d" % port
        code, out, err = self.run_login("-console-url", url, "-state-dir", self.state_dir())
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith('meldrunctl: Post "%s/api/v0/client-login/start": ' % url), err)

    def test_missing_control_port_dials_9443(self):
        state = self.state_dir()
        self.force("/api/v0/client-login/redeem",
                   body={"token": "e2e-unused", "username": "alice", "client_name": "term",
                         "ca_pem": read(self.mesh.ca_file)})
        login = self.login("-console-url", self.mesh.api_url, "-state-dir", state, "-no-browser",
                           env={"MELDRUN_TEST_QUIC_TIMEOUT": "200ms", "MELDRUN_TEST_DIAL_TIMEOUT": "3s"})
        login.wait_prompt()
        login.type("12345678\n")
        code, out, err = login.finish()
        self.assertEqual((code, out), (1, ""))
        self.assertIn("127.0.0.1:9443", err)
        # A failed login leaves the key, nothing more: the CA is pinned
        # only together with a certificate.
        self.assertEqual(sorted(os.listdir(state)), ["key.pem"])

    def test_failed_login_leaves_the_identity_as_it_was(self):
        """An enrolled directory, then a login that fails after the code
        was redeemed: every file stays byte for byte (the CA included), and
        the old identity still works."""
        state = self.state_dir()
        got = self.meldrunctl("client", "enroll", "-token", self.mesh.client_token(), "-console",
                              self.mesh.control_addr, "-ca", self.mesh.ca_file, "-state-dir", state)
        self.assertEqual(got[0], 0, got)
        before = snapshot(state)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        other_ca = read(os.path.join(state, "cert.pem"))  # a certificate, but not the Console's CA
        redeem = {"username": "alice", "client_name": "term", "control_port": str(self.mesh.control_port),
                  "ca_pem": read(self.mesh.ca_file)}
        cases = [
            # A Console whose CA changed, behind a port that does not answer.
            ("control port unreachable", dict(redeem, control_port=str(closed_port), ca_pem=other_ca), {},
             "127.0.0.1:%d" % closed_port),
            ("ca_pem without certificates", dict(redeem, ca_pem="not a CA\n"), {},
             "meldrunctl: tlsutil: no certificates in PEM\n"),
            ("ca_pem of another CA", dict(redeem, ca_pem=other_ca), {}, "The certificate issuer is unknown"),
            ("used token", redeem, {}, "meldrunctl: console rejected session: invalid_token: "),
            ("unusable certificate", None, {"issued_cert": "other_ca"},
             "meldrunctl: console issued an unusable certificate: tlsutil: issued certificate not CA-vouched: "),
        ]
        for name, reply, switches, message in cases:
            with self.subTest(name):
                self.mesh.testbed("POST", "reset")
                if reply is not None:
                    self.force("/api/v0/client-login/redeem", body=dict(reply, token="e2e-used-token"))
                self.mesh.switches(issued_cert=switches.get("issued_cert", "ok"))
                login = self.login("-console-url", self.mesh.api_url, "-state-dir", state, "-no-browser",
                                   env={"MELDRUN_TEST_QUIC_TIMEOUT": "200ms", "MELDRUN_TEST_DIAL_TIMEOUT": "3s"})
                login.wait_prompt()
                code = self.mesh.logins()[0]["code"] if reply is None else "12345678"
                login.type(code + "\n")
                status, out, err = login.finish()
                self.assertEqual((status, out), (1, ""))
                self.assertIn(message, err)
                self.assertNotIn("logged in", err)
                self.assertEqual(snapshot(state), before)
        self.mesh.switches(issued_cert="ok")
        got = self.meldrunctl("workstations", "-state-dir", state)
        self.assertEqual(got[0], 0, got)

    def test_password_in_console_url_is_never_shown(self):
        """A password in -console-url reaches the Console, but no message,
        no approval page shown and not the opener's arguments."""
        secret = "s3cret-pw"
        with_password = self.mesh.api_url.replace("://", "://admin:%s@" % secret, 1)
        shown = self.mesh.api_url.replace("://", "://admin:xxxxx@", 1)

        # A whole login: the page shown redacted, the opener without user information.
        state = self.state_dir()
        login = self.login("-console-url", with_password, "-state-dir", state)
        err = login.wait_prompt()
        pending = self.mesh.logins()
        path = "/client-login/%s" % pending[0]["id"]
        self.assertEqual(err, "Open this Console approval page:\n%s%s\n\n%s" % (shown, path, PROMPT))
        self.assertEqual(self.wait_opened(), self.mesh.api_url + path + "\n")
        login.type(pending[0]["code"] + "\n")
        status, out, err = login.finish()
        self.assertEqual(status, 0, err)
        self.assertNotIn(secret, out + err)
        # The Console was asked with the credentials all the same.
        auth = self.mesh.requests()[0]["headers"].get("Authorization")
        self.assertEqual(auth, ["Basic " + base64.b64encode(("admin:" + secret).encode()).decode()])

        # The errors that name the URL.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        cases = [
            ("unreachable", "http://admin:%s@127.0.0.1:%d" % (secret, port), None,
             'meldrunctl: Post "http://admin:xxxxx@127.0.0.1:%d/api/v0/client-login/start": ' % port),
            ("interrupted", with_password, {"path": "/api/v0/client-login/start", "ms": 60000, "times": 1},
             'meldrunctl: Post "%s/api/v0/client-login/start": context canceled\n' % shown),
        ]
        for name, url, delay, message in cases:
            with self.subTest(name):
                self.mesh.testbed("POST", "reset")
                if delay:
                    self.mesh.testbed("POST", "delay", delay)
                login = self.login("-console-url", url, "-state-dir", self.state_dir(name))
                if delay:
                    deadline = time.monotonic() + 20
                    while not self.mesh.requests() and time.monotonic() < deadline:
                        time.sleep(0.02)
                    login.proc.send_signal(signal.SIGINT)
                else:
                    login.type("")
                status, out, err = login.finish()
                self.assertEqual((status, out), (1, ""))
                self.assertTrue(err.startswith(message), err)
                self.assertNotIn(secret, err)

    def test_console_text_is_made_safe(self):
        # Control characters in the approval URL are shown as "?", and a URL
        # that is not a web page never reaches the opener.
        for url, shown in (("/x\x1b[31my", self.mesh.api_url + "/x?[31my"), ("--help", "--help")):
            self.force("/api/v0/client-login/start", body={"expires_at": "", "id": "i", "url": url})
            login = self.login("-console-url", self.mesh.api_url, "-state-dir", self.state_dir())
            err = login.wait_prompt()
            self.assertEqual(err, "Open this Console approval page:\n%s\n\n%s" % (shown, PROMPT))
            login.type("")
            self.assertEqual(login.finish()[0], 1)
        self.assertFalse(os.path.exists(self.opened))

    def test_interrupt_at_the_prompt(self):
        login = self.login("-console-url", self.mesh.api_url, "-state-dir", self.state_dir(), "-no-browser")
        err = login.wait_prompt()
        login.proc.send_signal(signal.SIGINT)
        self.assertEqual(login.finish(timeout=10), (1, "", err + "meldrunctl: context canceled\n"))
        self.assertEqual([r["uri"] for r in self.mesh.requests()], ["/api/v0/client-login/start"])

    def test_interrupt_while_the_console_stalls(self):
        self.mesh.testbed("POST", "delay", {"path": "/api/v0/client-login/start", "ms": 60000, "times": 1})
        login = self.login("-console-url", self.mesh.api_url, "-state-dir", self.state_dir())
        deadline = time.monotonic() + 20
        while not self.mesh.requests() and time.monotonic() < deadline:
            time.sleep(0.02)
        login.proc.send_signal(signal.SIGINT)
        got = login.finish(timeout=10)
        self.assertEqual(got, (1, "", 'meldrunctl: Post "%s/api/v0/client-login/start": context canceled\n'
                               % self.mesh.api_url))


class LoginIPv6Tests(LoginTestCase):
    """A Console reached at a bracketed IPv6 address."""

    MESH_LISTEN = "[::1]:0"

    @classmethod
    def setUpClass(cls):
        mesh_support.skip_without_ipv6_loopback()
        super().setUpClass()

    def test_control_address_in_brackets(self):
        state = self.state_dir()
        self.assertTrue(self.mesh.api_url.startswith("http://[::1]:"), self.mesh.api_url)
        login = self.login("-console-url", self.mesh.api_url, "-state-dir", state, "-no-browser")
        login.wait_prompt()
        login.type(self.mesh.logins()[0]["code"] + "\n")
        got = login.finish()
        self.assertEqual(got[0], 0, got)
        self.assertEqual(read(os.path.join(state, "settings.json")),
                         '{"console":"[::1]:%d","server_name":"::1"}' % self.mesh.control_port)
        self.assertEqual(self.meldrunctl("workstations", "-state-dir", state)[0], 0)


if __name__ == "__main__":
    unittest.main()
