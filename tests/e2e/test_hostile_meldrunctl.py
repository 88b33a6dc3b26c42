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


if __name__ == "__main__":
    unittest.main()
