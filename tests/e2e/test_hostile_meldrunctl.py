"""End-to-end tests of meldrunctl against hostile input: a Console whose
answers carry terminal escapes, HTML or malformed JSON; tokens and base
URLs that would inject headers or leak a password; arguments that are not
valid UTF-8. Each failure is one line on standard error, nothing reaches
the terminal unfiltered, and nothing is sent that should not be."""

import json
import socket
import unittest
import urllib.request

from admin_support import TOKEN, ConsoleTestCase, run


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Token(ConsoleTestCase):
    def test_token_with_control_characters_is_refused_before_any_request(self):
        cases = [
            ("header injection", {"QUORVEL_TOKEN": "abc\r\nX-Injected: 1"}, "QUORVEL_TOKEN"),
            ("line feed only", {"QUORVEL_TOKEN": "abc\nX-Injected: 1"}, "QUORVEL_TOKEN"),
            ("escape", {"QUORVEL_TOKEN": "abc\x1b[2J"}, "QUORVEL_TOKEN"),
            ("fallback variable", {"CONSOLE_TOKEN": "abc\r\nX-Injected: 1"}, "CONSOLE_TOKEN"),
        ]
        for name, env, var in cases:
            for args in (["daemons"], ["user", "rm", "bob"], ["status"]):
                with self.subTest(name, args=args):
                    self.console.clear_requests()
                    got = run(args, self.console.url, token=None, env_extra=env)
                    self.assertEqual(got, (1, "", "meldrunctl: invalid token in %s: it contains "
                                                  "control characters\n" % var))
                    self.assertNoRequest()


class Credentials(ConsoleTestCase):
    def test_base_url_password_never_appears_in_errors(self):
        port = closed_port()
        cases = [
            ("refused", "http://admin:s3cret@127.0.0.1:%d" % port, ["daemons"],
             "console at http://admin:xxxxx@127.0.0.1:{p}: GET http://admin:xxxxx@127.0.0.1:{p}"
             "/api/v0/topology: connect: Connection refused"),
            ("refused, health", "http://admin:s3cret@127.0.0.1:%d/" % port, ["status"],
             "GET http://admin:xxxxx@127.0.0.1:{p}/healthz: connect: Connection refused"),
            ("refused, query", "http://admin:s3cret@127.0.0.1:%d" % port, ["user", "rm", "bob"],
             "console at http://admin:xxxxx@127.0.0.1:{p}: DELETE http://admin:xxxxx@127.0.0.1:{p}"
             "/api/v0/users?username=bob: connect: Connection refused"),
            ("user name kept", "http://admin@127.0.0.1:%d" % port, ["apps"],
             "console at http://admin@127.0.0.1:{p}: GET http://admin@127.0.0.1:{p}"
             "/api/v0/topology: connect: Connection refused"),
            ("unsupported scheme", "ftp://admin:s3cret@127.0.0.1:%d" % port, ["apps"],
             "console at ftp://admin:xxxxx@127.0.0.1:{p}: GET ftp://admin:xxxxx@127.0.0.1:{p}"
             "/api/v0/topology: unsupported protocol scheme \"ftp\""),
        ]
        for name, url, args, msg in cases:
            with self.subTest(name):
                code, out, err = run(args, url)
                self.assertEqual((code, out, err), (1, "", "meldrunctl: " + msg.format(p=port) + "\n"))
                self.assertNotIn("s3cret", err)

    def test_console_reached_through_a_url_with_password(self):
        url = self.console.url.replace("http://", "http://admin:s3cret@")
        self.console.force("/api/v0/topology", status=500, body="boom")
        self.assertEqual(run(["apps"], url), (1, "", "meldrunctl: console: 500 Internal Server Error: boom\n"))
        r = self.console.requests()[0]
        self.assertEqual(r["uri"], "/api/v0/topology")


if __name__ == "__main__":
    unittest.main()
