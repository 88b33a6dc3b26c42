"""End-to-end tests of meldrunctl against hostile input: a Console whose
answers carry terminal escapes, HTML or malformed JSON; tokens and base
URLs that would inject headers or leak a password; arguments that are not
valid UTF-8. Each failure is one line on standard error, nothing reaches
the terminal unfiltered, and nothing is sent that should not be."""

import json
import os
import socket
import unittest
import urllib.request

from admin_support import TOKEN, ConsoleTestCase, run


EVIL = "evil/\x1b[31mRED\x1b]0;TITLE\x07/a\rOVERWRITE"
EVIL_SHOWN = "evil/?[31mRED?]0;TITLE?/a?OVERWRITE"
# Printable text, non-ASCII included, comes out exactly as it is.
NICE = "caf\u00e9-\u65e5\u672c \u2192 \u00a0ok"


def table(rows):
    """The elastic-tab-stop layout of the listing tables, written here
    independently: every column but the last as wide as its widest cell
    (in characters) plus two blanks."""
    widths = [max(len(r[i]) for r in rows) + 2 for i in range(len(rows[0]) - 1)]
    return "".join("".join(c.ljust(w) for c, w in zip(r, widths)) + r[-1] + "\n" for r in rows)


def no_controls(text):
    """True when text holds no C0 control but line feeds, no DEL and no C1
    control."""
    return not any((ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f for c in text)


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


class TerminalEscapes(ConsoleTestCase):
    def force_json(self, path, value):
        self.console.force(path, status=200, body=json.dumps(value), content_type="application/json")

    def test_console_texts_in_tables(self):
        daemon = {"name": EVIL, "version": "1.0\t\x0b2", "remote_addr": "", "apps": [
                      {"name": "a\x00b", "protocol": "tcp\x1b[2J", "local_host": "h\x9b", "local_port": 1,
                       "public_host": "p\x85q"}],
                  "proxy_ports": [], "workstation_capable": True, "cindral_version": "\x7f9",
                  "gateway_ports": [{"port": 5, "proto": "t\tcp", "target": "x/y/z", "state": "up\r",
                                     "error": "bind: \x1b]0;pwned\x07denied"}],
                  "containers": [{"name": "c\x1b", "image": "img\tv1",
                                  "ports": [{"port": 80, "proto": "t\ncp"}]}]}
        nice = {"name": NICE, "version": NICE, "remote_addr": "", "apps": [], "proxy_ports": []}
        self.force_json("/api/v0/topology", {"daemons": [daemon, nice]})
        self.force_json("/api/v0/users", [
            {"username": "bob\tadmin", "role": "user\x1b[8m", "has_password": True, "email": "b@x\r.io"},
            {"username": NICE, "role": "admin", "email": ""}])
        self.force_json("/api/v0/takedowns", [{"host": "h\x1b]8;;http://x\x07", "reason": "r\x0bs"}])
        self.force_json("/api/v0/audit", [{"action": "user\x1b[1A.add", "detail": "a\x00b\tc",
                                          "created_at": 1714566605}])
        self.force_json("/api/v0/usage", [{"target": "a/b/\x1b[2Jc", "bytes_in": 1, "bytes_out": 2}])
        self.force_json("/api/v0/grants", [{"target": "a/b/c\x07", "grantee": "\x1bx"}])
        self.force_json("/api/v0/exposures", [{"port": 9, "target": "a\rb", "proto": "u\x7fdp"}])
        self.force_json("/api/v0/exports", [{"daemon": "d\x1b", "name": "n\t", "container": "c\x00",
                                            "port": 1, "proto": "p\x9d", "public": True}])
        cases = [
            (["daemons"], table([
                ["NAME", "STATE", "VERSION", "CINDRAL", "REMOTE", "UP", "APPS", "PROXY PORTS"],
                [EVIL_SHOWN, "offline", "1.0??2", "?9", "-", "-", "1", "0"],
                [NICE, "offline", NICE, "-", "-", "-", "0", "0"]])),
            (["apps"], table([
                ["DAEMON/APP", "PROTO", "LOCAL", "PUBLIC HOST"],
                [EVIL_SHOWN + "/a?b", "tcp?[2J", "h?:1", "p?q"]])),
            (["gateway", "list"], table([
                ["DAEMON", "PORT", "PROTO", "TARGET", "STATE", "DETAIL"],
                [EVIL_SHOWN, "5", "t?cp", "x/y/z", "up?", "bind: ?]0;pwned?denied"]])),
            (["containers"], table([
                ["DAEMON", "CONTAINER", "IMAGE", "PORTS"],
                [EVIL_SHOWN, "c?", "img?v1", "80/t?cp"]])),
            (["user", "list"], "bob?admin\tuser?[8m\tlogin\tb@x?.io\n" + NICE + "\tadmin\tno-login\t-\n"),
            (["takedown", "list"], table([["HOST", "REASON"], ["h?]8;;http://x?", "r?s"]])),
            (["audit"], table([["WHEN", "ACTION", "DETAIL"], ["2024-05-01 12:30:05", "user?[1A.add", "a?b?c"]])),
            (["usage"], table([["TARGET", "BYTES IN", "BYTES OUT"], ["a/b/?[2Jc", "1", "2"]])),
            (["share", "list"], table([["TARGET", "SHARED WITH"], ["a/b/c?", "?x"]])),
            (["expose", "list"], table([["PORT", "PROTO", "TARGET"], ["9", "u?dp", "a?b"]])),
            (["export", "list"], table([["DAEMON", "APP", "CONTAINER:PORT", "PROTO", "PUBLIC"],
                                        ["d?", "n?", "c?:1", "p?", "yes"]])),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertRun(args, out=want)

    def test_update_status(self):
        self.force_json("/api/v0/updates", {"env": "prod\x1b]0;t\x07", "update_target": "\x1b[2J",
                                           "auto_update_enabled": True, "published": "1.0\r",
                                           "hosted": ["1.0", "2.0\t3"]})
        self.force_json("/api/v0/topology", {"daemons": [
            {"name": "a/b\x1b[K", "version": "1\x00", "auto_update": True, "update_target": "9\x0b",
             "update": {"meldrund": {"version": "1", "state": "fail\x1b[5m",
                                     "error": "boom\n\x1b]52;c;Zm9v\x07"}}},
            {"name": NICE, "version": NICE, "auto_update": True, "workstation_capable": True,
             "update_capable": True,
             "update": {"meldrund": {"version": "1", "state": "current"},
                        "cindral": {"version": "1", "state": "st\x1b"}}}]})
        want = ("env:          prod?]0;t?\n"
                "target:       ?[2J\n"
                "auto-update:  on\n"
                "published:    1.0?\n"
                "hosted:       1.0 2.0?3\n\n") + table([
            ["HOST", "MELDRUND", "CINDRAL", "TARGET", "STATE", "NOTE"],
            ["a/b?[K", "1?", "-", "9?", "fail?[5m", "boom??]52;c;Zm9v?"],
            [NICE, NICE, "unknown", "(none)", "cindral:st?", ""]])
        self.assertRun(["update", "status"], out=want)

    def test_health_text_and_minted_token(self):
        self.console.health(200, "ok\x1b]0;pwned\x07 " + NICE)
        self.force_json("/api/v0/topology", {"daemons": []})
        code, out, err = self.meldrunctl("status")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.split("\n")[0], "console:     ok?]0;pwned? " + NICE)
        self.force_json("/api/v0/tokens", {"token": "qvjt_\x1b[2Jabc", "daemon": "alice-\x1b]0;x\x07t"})
        self.assertRun(["token", "new", "-user", "alice", "-daemon", "t"],
                       out="qvjt_?[2Jabc\n", err="daemon name: alice-?]0;x?t\n")

    def test_error_bodies(self):
        cases = [
            ("OSC and clear", "den\x1b]0;pwned\x07ied\x1b[2J", "den?]0;pwned?ied?[2J"),
            ("line breaks inside", "first\nsecond\r\nthird\n", "first?second??third"),
            ("C1 and tab", "a\tb\u009bc\u0085d", "a?b?c?d"),
            ("printable", NICE + " \u2026", NICE + " \u2026"),
        ]
        for name, body, shown in cases:
            with self.subTest(name):
                self.console.reset()
                self.console.force("/api/v0/users", status=409, body=body, method="DELETE")
                self.assertRun(["user", "rm", "bob"], code=1,
                               err="meldrunctl: console: 409 Conflict: %s\n" % shown)


class CharacterBoundaries(ConsoleTestCase):
    """Texts cut at a byte limit are cut before a character that would
    cross it, so the output stays valid UTF-8."""

    def test_report_details(self):
        seen = "a" * 47 + "seen from "  # 57 bytes
        cases = [
            ("two-byte character crosses 57", seen + "\u00e9tage and more", seen + "\u2026"),
            ("60 bytes kept whole", "\u00e9" * 30, "\u00e9" * 30),
            ("61 bytes of two-byte text", "\u00e9" * 30 + "x", "\u00e9" * 28 + "\u2026"),
            ("ellipsis at the limit", "a" * 56 + "\u2026\u2026", "a" * 56 + "\u2026"),
            ("four-byte character", "a" * 54 + "\U0001F600xxx", "a" * 54 + "\u2026"),
        ]
        for name, detail, shown in cases:
            with self.subTest(name):
                body = json.dumps([{"id": 1, "host": "h", "detail": detail, "created_at": 0}])
                self.console.force("/api/v0/reports", status=200, body=body, content_type="application/json")
                code, out, err = self.meldrunctl("reports")
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out.split("\n")[1], "1970-01-01 00:00  h     " + shown)

    def test_error_body_and_health_text(self):
        # 1,023 ASCII bytes and a two-byte character: the character would end
        # at byte 1,025 and is left out. The health text is cut the same way
        # at 256 bytes.
        body = "x" * 1023 + "\u00e9" + "y" * 50
        self.console.force("/api/v0/users", status=400, body=body, method="DELETE")
        self.assertRun(["user", "rm", "bob"], code=1,
                       err="meldrunctl: console: 400 Bad Request: %s\n" % ("x" * 1023))
        self.console.force("/api/v0/users", status=400, body="x" * 1022 + "\u00e9" + "y", method="DELETE")
        self.assertRun(["user", "rm", "bob"], code=1,
                       err="meldrunctl: console: 400 Bad Request: %s\n" % ("x" * 1022 + "\u00e9"))
        self.console.health(200, "h" * 254 + "\u2026 more")
        code, out, err = self.meldrunctl("status")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.split("\n")[0], "console:     " + "h" * 254)


class ArgumentBytes(ConsoleTestCase):
    def test_arguments_that_are_not_utf8_are_refused_before_any_request(self):
        bad = os.fsdecode(b"bad\xff\xfe")
        quoted = '"bad\\xff\\xfe": not valid UTF-8'
        cases = [
            (["user", "add", bad, "bob@x.io"], "invalid username " + quoted),
            (["user", "rm", bad], "invalid username " + quoted),
            (["user", "email", bad, "bob@x.io"], "invalid username " + quoted),
            (["daemon", "rm", bad], "invalid daemon " + quoted),
            (["token", "new", "-user", "alice", "-daemon", bad], "invalid daemon " + quoted),
            (["proxy-port", "rm", "-daemon", "a/b", "-listen", bad], "invalid listen " + quoted),
            (["gateway", "add", "-daemon", "a/b", "-port", "1", "-target", bad], "invalid target " + quoted),
            (["export", "rm", "-daemon", "a/b", "-name", bad], "invalid name " + quoted),
            (["share", "add", "a/b/c", "-with", bad], "invalid grantee " + quoted),
            (["share", "rm", bad, "-with", "bob"], "invalid target " + quoted),
            (["expose", "add", "-target", bad], "invalid target " + quoted),
            (["takedown", "add", "h", "-reason", bad], "invalid reason " + quoted),
            (["takedown", "rm", bad], "invalid host " + quoted),
            (["update", "set", bad], "invalid version " + quoted),
            (["update", "pin", "a/b", bad], "invalid pin " + quoted),
            (["update", "apply", bad], "invalid daemon " + quoted),
        ]
        for args, msg in cases:
            with self.subTest(args=args):
                self.console.clear_requests()
                self.assertRun(args, code=1, err="meldrunctl: %s\n" % msg)
                self.assertNoRequest()

    def test_created_name_can_be_removed(self):
        # A valid non-ASCII name travels unchanged both ways.
        name = "j\u00fcrgen"
        self.assertRun(["user", "add", name, "j@x.io"], out="created user %s <j@x.io>\n" % name)
        self.assertRun(["user", "rm", name], out="deleted user %s\n" % name)


class UnexpectedAnswers(ConsoleTestCase):
    HTML = ("<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n<body>"
            + "<p>upstream gone</p>\n" * 200 + "</body></html>\n")

    def test_answers_that_are_not_the_expected_json_name_the_request(self):
        not_json = "meldrunctl: console: answer to %s is not the expected JSON: %s\n"
        cases = [
            ("HTML page", "/api/v0/topology", "", ["daemons"], self.HTML, "text/html",
             "GET /api/v0/topology", "invalid character '<' looking for beginning of value"),
            ("HTML to a POST", "/api/v0/tokens", "POST", ["token", "new", "-user", "a", "-daemon", "d"],
             self.HTML, "text/html", "POST /api/v0/tokens", "invalid character '<' looking for beginning of value"),
            ("malformed JSON", "/api/v0/exposures", "POST", ["expose", "add", "-target", "a/b/c"],
             '{"port": 80,,}', "application/json", "POST /api/v0/exposures",
             "invalid character ',' looking for beginning of object key string"),
            ("query kept in the path", "/api/v0/audit", "", ["audit", "-n", "5"], "{\"x\":", "application/json",
             "GET /api/v0/audit?limit=5", "unexpected EOF"),
            ("empty answer", "/api/v0/grants", "", ["share", "list"], "", "application/json",
             "GET /api/v0/grants", "EOF"),
            ("escape in a quoted value", "/api/v0/topology", "", ["daemons"],
             '{"daemons":[{"connected_at":"\\u001b]0;x\\u0007"}]}', "application/json",
             "GET /api/v0/topology", 'parsing time "\\x1b]0;x\\a": not an RFC 3339 date-time'),
        ]
        for name, path, method, args, body, ctype, request, cause in cases:
            with self.subTest(name):
                self.console.reset()
                self.console.force(path, status=200, body=body, method=method, content_type=ctype)
                code, out, err = self.meldrunctl(*args)
                self.assertEqual((code, out, err), (1, "", not_json % (request, cause)))

    def test_long_decoder_texts_are_cut(self):
        # A huge number or time text is not pasted whole into the line.
        self.console.force("/api/v0/topology", status=200, content_type="application/json",
                           body='{"daemons":[{"name":"x","connected_at":"' + "9" * 5000 + '"}]}')
        code, out, err = self.meldrunctl("daemons")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("meldrunctl: console: answer to GET /api/v0/topology is not the "
                                       'expected JSON: parsing time "999'), err)
        self.assertTrue(err.endswith("9\u2026\n"), err[-20:])
        self.assertLess(len(err), 400)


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
