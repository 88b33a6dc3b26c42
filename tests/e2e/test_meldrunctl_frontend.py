"""End-to-end tests of meldrunctl's front end: what the built program prints
and how it exits for help, version, dispatch errors and bad words, with no
Console running (nothing here needs one)."""

import http.server
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MELDRUNCTL = os.environ.get("MELDRUNCTL") or os.path.join(ROOT, "build", "dev", "bin", "meldrunctl")

NO_TOKEN = "no token: set QUORVEL_TOKEN (or CONSOLE_TOKEN)"


def run(args, env_extra=None, token=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORVEL_TOKEN", "CONSOLE_TOKEN", "QUORVEL_CONSOLE")}
    if token is not None:
        env["QUORVEL_TOKEN"] = token
    # Nothing listens here: commands that reach the Console fail fast.
    env["QUORVEL_CONSOLE"] = "http://127.0.0.1:9"
    env.update(env_extra or {})
    p = subprocess.run([MELDRUNCTL] + args, env=env, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class FrontEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(MELDRUNCTL):
            raise unittest.SkipTest("meldrunctl not built")

    def test_help_words(self):
        code, out, err = run([])
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("meldrunctl \u2014 manage Quorvel from the Console\n"))
        self.assertTrue(out.endswith("(falls back to CONSOLE_TOKEN)\n"))
        for word in ("-h", "help", "--help"):
            self.assertEqual(run([word]), (0, out, ""), word)

    def test_version_needs_no_token(self):
        self.assertEqual(run(["version"]), (0, "meldrunctl 0.1.2\n", ""))

    def test_dispatch_errors(self):
        cases = [
            (["-help"], None, NO_TOKEN),
            (["-help"], "t", 'unknown command "-help" (see meldrunctl help)'),
            (["Status"], "t", 'unknown command "Status" (see meldrunctl help)'),
            (["nope"], None, NO_TOKEN),
            (["client"], None, "usage: meldrunctl client login|enroll <args>"),
            (["client", "logout"], None, "usage: meldrunctl client login|enroll <args>"),
            (["token"], "t", "usage: meldrunctl token new -user <u> -daemon <d> [-ttl 1h]"),
            (["user"], "t", "user needs a subcommand: add | list | email | rm"),
            (["user", "del"], "t", 'unknown user subcommand "del"'),
            (["gateway", "x\x1by"], "t", 'unknown gateway subcommand "x\\x1by"'),
        ]
        for args, token, msg in cases:
            with self.subTest(args=args):
                code, out, err = run(args, token=token)
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertEqual(err, "meldrunctl: " + msg + "\n")

    def test_token_from_console_token_when_quorvel_token_empty(self):
        # With a token the command reaches the dispatcher; an unknown word
        # proves the client was built without the no-token error.
        code, _, err = run(["nope"], env_extra={"QUORVEL_TOKEN": "", "CONSOLE_TOKEN": "c"})
        self.assertEqual(code, 1)
        self.assertEqual(err, 'meldrunctl: unknown command "nope" (see meldrunctl help)\n')

    def test_malformed_words_never_crash(self):
        words = ["", "-", "--", "\xff", b"\xff\xfe", "-=", "--=x", "a" * 100000, "\t", "user\n"]
        for w in words:
            for args in ([w], ["user", w], ["gateway", "add", w], ["audit", w], ["client", w]):
                with self.subTest(args=args[:2]):
                    code, _, err = run(args, token="t")
                    self.assertEqual(code, 1 if args != ["help"] else 0)
                    self.assertTrue(err.endswith("\n"))
                    self.assertIn("meldrunctl: ", err)

    def test_closed_stdout_is_an_error(self):
        # A table command opens a connection after start-up; with standard
        # output closed, that socket must not take its place.
        class Empty(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Empty)
        t = threading.Thread(target=srv.serve_forever, daemon=True)
        t.start()
        try:
            env = dict(os.environ, QUORVEL_TOKEN="t",
                       QUORVEL_CONSOLE="http://127.0.0.1:%d" % srv.server_address[1])
            for args in (["version"], ["daemons"]):
                with self.subTest(args=args):
                    p = subprocess.run([MELDRUNCTL] + args, env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, timeout=60,
                                       preexec_fn=lambda: os.close(1))
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertTrue(p.stderr.decode().startswith("meldrunctl: "))
        finally:
            srv.shutdown()
            srv.server_close()

    def test_interrupt_ends_an_admin_command_at_once(self):
        # A Console that accepts and never answers: only the signal can end
        # the request before its time-out.
        ln = socket.socket()
        ln.bind(("127.0.0.1", 0))
        ln.listen(1)
        port = ln.getsockname()[1]
        env = dict(os.environ, QUORVEL_TOKEN="t", QUORVEL_CONSOLE="http://127.0.0.1:%d" % port)
        p = subprocess.Popen([MELDRUNCTL, "daemons"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        try:
            conn, _ = ln.accept()
            start = time.monotonic()
            p.send_signal(signal.SIGINT)
            p.wait(timeout=5)
            self.assertLess(time.monotonic() - start, 5)
            self.assertEqual(p.returncode, -signal.SIGINT)
            self.assertEqual(p.stdout.read(), b"")
            conn.close()
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()
            ln.close()


if __name__ == "__main__":
    unittest.main()
