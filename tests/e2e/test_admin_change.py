"""End-to-end tests of meldrunctl's change commands against the testbed
Console: for each command the exact request the Console received (method,
request target, body bytes, headers), the confirmation line, standard error
and exit status; missing values and flag errors that send nothing; the
Console's refusals passed through unchanged."""

import re
import unittest

from admin_support import ConsoleTestCase

GW = "bob/build-server-with-a-really-long-name-for-column-width-checks"
GW_Q = "bob%2Fbuild-server-with-a-really-long-name-for-column-width-checks"


class ChangeCommands(ConsoleTestCase):
    def test_requests_and_confirmations(self):
        cases = [
            # (words, confirmation, method, request target, body or None)
            (["user", "add", "zed", "  Zed.Q@Example.COM \t"], "created user zed <zed.q@example.com>\n",
             "POST", "/api/v0/users", '{"email":"zed.q@example.com","username":"zed"}'),
            (["user", "email", "alice", "NEW@X.org", "stray"], "set email for alice to new@x.org\n",
             "PATCH", "/api/v0/users", '{"email":"new@x.org","username":"alice"}'),
            (["user", "rm", "bob", "stray"], "deleted user bob\n",
             "DELETE", "/api/v0/users?username=bob", None),
            (["daemon", "rm", "alice/ws1"], "revoked host alice/ws1\n",
             "DELETE", "/api/v0/daemons?daemon=alice%2Fws1", None),
            (["proxy-port", "add", "-daemon", "alice/ws1", "--listen=127.0.0.1:7000",
              "-target", "carol/nas/dns", "-proto", "udp", "leftover"],
             "assigned: 127.0.0.1:7000 (udp) on alice/ws1 \u2192 carol/nas/dns\n",
             "POST", "/api/v0/proxy-ports",
             '{"daemon":"alice/ws1","listen":"127.0.0.1:7000","proto":"udp","target":"carol/nas/dns"}'),
            (["proxy-port", "add", "-daemon", "alice/ws1", "-listen", "127.0.0.1:7001",
              "-target", "carol/nas/dns"],
             "assigned: 127.0.0.1:7001 (tcp) on alice/ws1 \u2192 carol/nas/dns\n",
             "POST", "/api/v0/proxy-ports",
             '{"daemon":"alice/ws1","listen":"127.0.0.1:7001","proto":"tcp","target":"carol/nas/dns"}'),
            (["proxy-port", "rm", "-daemon", "alice/ws1", "-listen", "127.0.0.1:9000"],
             "removed: 127.0.0.1:9000 on alice/ws1\n",
             "DELETE", "/api/v0/proxy-ports?daemon=alice%2Fws1&listen=127.0.0.1%3A9000", None),
            (["gateway", "add", "-daemon", GW, "-port", "8080", "-target", "alice/ws1/web"],
             "published: alice/ws1/web \u2192 " + GW + ":8080 (tcp)\n",
             "POST", "/api/v0/gateways",
             '{"daemon":"' + GW + '","port":8080,"proto":"tcp","target":"alice/ws1/web"}'),
            (["gateway", "add", "-daemon", GW, "-port", "0x1bb", "-target", "carol/nas/dns", "-proto", "udp"],
             "published: carol/nas/dns \u2192 " + GW + ":443 (udp)\n",
             "POST", "/api/v0/gateways",
             '{"daemon":"' + GW + '","port":443,"proto":"udp","target":"carol/nas/dns"}'),
            (["gateway", "rm", "-daemon", GW, "-port", "443"],
             "unpublished: " + GW + ":443 (tcp)\n",
             "DELETE", "/api/v0/gateways?daemon=" + GW_Q + "&port=443&proto=tcp", None),
            (["gateway", "rm", "-daemon", GW, "-port", "53", "-proto", "udp"],
             "unpublished: " + GW + ":53 (udp)\n",
             "DELETE", "/api/v0/gateways?daemon=" + GW_Q + "&port=53&proto=udp", None),
            (["export", "add", "-daemon", "alice/ws1", "-container", "nginx", "-port", "8080"],
             'exported: nginx:8080 on alice/ws1 as app "nginx" (http)\n',
             "POST", "/api/v0/exports",
             '{"daemon":"alice/ws1","name":"nginx","container":"nginx","port":8080,"proto":"http","public":false}'),
            (["export", "add", "-daemon", "carol/nas", "-container", "jellyfin", "-port", "8920",
              "-name", "jf-tls", "-public"],
             'exported: jellyfin:8920 on carol/nas as app "jf-tls" (http)\n',
             "POST", "/api/v0/exports",
             '{"daemon":"carol/nas","name":"jf-tls","container":"jellyfin","port":8920,"proto":"http","public":true}'),
            (["export", "rm", "-daemon", "alice/ws1", "-name", "site"],
             'removed export "site" on alice/ws1\n',
             "DELETE", "/api/v0/exports?daemon=alice%2Fws1&name=site", None),
            (["share", "add", "carol/pi/ssh", "-with", "alice"], "shared carol/pi/ssh with alice\n",
             "POST", "/api/v0/grants", '{"grantee":"alice","target":"carol/pi/ssh"}'),
            # The target may follow the flags.
            (["share", "add", "-with", "dave", "carol/pi/ssh"], "shared carol/pi/ssh with dave\n",
             "POST", "/api/v0/grants", '{"grantee":"dave","target":"carol/pi/ssh"}'),
            (["share", "rm", "alice/ws1/web", "--with=bob"], "revoked alice/ws1/web from bob\n",
             "DELETE", "/api/v0/grants?grantee=bob&target=alice%2Fws1%2Fweb", None),
            (["expose", "add", "-target", "alice/ws1/web"],
             "exposed: alice/ws1/web on edge tcp port 20002\n",
             "POST", "/api/v0/exposures", '{"port":0,"proto":"tcp","target":"alice/ws1/web"}'),
            (["expose", "add", "-target", "carol/nas/dns", "-port", "30053", "-proto", "udp"],
             "exposed: carol/nas/dns on edge udp port 30053\n",
             "POST", "/api/v0/exposures", '{"port":30053,"proto":"udp","target":"carol/nas/dns"}'),
            (["expose", "rm", "-port", "20001"], "removed exposure on port 20001\n",
             "DELETE", "/api/v0/exposures?port=20001", None),
            (["takedown", "add", "bad.example.net", "-reason", "phishing <kit> & co"],
             "took down bad.example.net\n",
             "POST", "/api/v0/takedowns",
             '{"host":"bad.example.net","reason":"phishing \\u003ckit\\u003e \\u0026 co"}'),
            # The host may follow the flags; no reason sends an empty one.
            (["takedown", "add", "-reason", "spam", "spam.example.net"], "took down spam.example.net\n",
             "POST", "/api/v0/takedowns", '{"host":"spam.example.net","reason":"spam"}'),
            (["takedown", "add", "quiet.example.net"], "took down quiet.example.net\n",
             "POST", "/api/v0/takedowns", '{"host":"quiet.example.net","reason":""}'),
            (["takedown", "rm", "phish.quorvel.example.net"],
             "lifted takedown on phish.quorvel.example.net\n",
             "DELETE", "/api/v0/takedowns?host=phish.quorvel.example.net", None),
        ]
        for words, out, method, uri, body in cases:
            with self.subTest(words=words):
                self.console.reset()
                self.assertRun(words, out=out)
                self.assertOneRequest(method, uri, body)

    def test_token_new(self):
        cases = [
            # (flags, body, note on standard error)
            (["-user", "alice", "-daemon", "ws9"],
             '{"daemon":"ws9","ttl_seconds":3600,"username":"alice"}', ""),
            (["-user", "alice", "-daemon", "My Laptop!", "-client", "-ttl", "30m"],
             '{"daemon":"My Laptop!","kind":"client","ttl_seconds":1800,"username":"alice"}',
             "daemon name: my-laptop\n"),
            (["-user=alice", "--daemon", "ws9", "-ttl=1500ms", "-client=false"],
             '{"daemon":"ws9","ttl_seconds":1,"username":"alice"}', ""),
            (["-user", "alice", "-daemon", "ws9", "-ttl", "0"],
             '{"daemon":"ws9","ttl_seconds":0,"username":"alice"}', ""),
            (["-user", "alice", "-daemon", "ws9", "-ttl", "1h30m59.9s"],
             '{"daemon":"ws9","ttl_seconds":5459,"username":"alice"}', ""),
        ]
        for flags, body, note in cases:
            with self.subTest(flags=flags):
                self.console.reset()
                code, out, err = self.meldrunctl("token", "new", *flags)
                self.assertEqual((code, err), (0, note))
                self.assertRegex(out, r"\Aqjt_[0-9a-f]+\n\Z")
                self.assertOneRequest("POST", "/api/v0/tokens", body)
                issued = self.console._call("GET", "join-tokens")
                self.assertEqual([t["token"] for t in issued], [out.strip()])

    def test_query_escaping(self):
        # Values reach the Console as typed, escaped as query components.
        self.console.force("/api/v0/*", method="DELETE", status=204)
        cases = [
            (["takedown", "rm", "a host&x=1"], "/api/v0/takedowns?host=a+host%26x%3D1"),
            (["user", "rm", "z\u00f6e+1"], "/api/v0/users?username=z%C3%B6e%2B1"),
            (["share", "rm", "a/b/c", "-with", "x y"], "/api/v0/grants?grantee=x+y&target=a%2Fb%2Fc"),
            (["expose", "rm", "-port", "-7"], "/api/v0/exposures?port=-7"),
            (["gateway", "rm", "-daemon", "d", "-port", "-1", "-proto", ""],
             "/api/v0/gateways?daemon=d&port=-1&proto="),
        ]
        for words, uri in cases:
            with self.subTest(words=words):
                self.console.clear_requests()
                code, _, err = self.meldrunctl(*words)
                self.assertEqual((code, err), (0, ""))
                self.assertOneRequest("DELETE", uri)

    def test_missing_values_send_nothing(self):
        cases = [
            (["user", "add", "alice"], "usage: meldrunctl user add <username> <email>"),
            (["user", "add", "alice", "Alice <Alice@X.org>"],
             'invalid email address "Alice <Alice@X.org>"'),
            (["user", "add", "alice", "  "], "email is required"),
            (["user", "email", "alice"], "usage: meldrunctl user email <username> <email>"),
            (["user", "email", "alice", "<a@x.org>"], 'invalid email address "<a@x.org>"'),
            (["user", "rm"], "usage: meldrunctl user rm <username>"),
            (["token", "new", "-user", "alice"], "-user and -daemon are required"),
            (["token", "new", "-daemon", "ws", "-client"], "-user and -daemon are required"),
            (["daemon", "rm"], "usage: meldrunctl daemon rm <user/daemon>"),
            (["daemon", "remove", "a/b"], "usage: meldrunctl daemon rm <user/daemon>"),
            (["proxy-port", "add", "-daemon", "a/b", "-listen", ":7000"],
             "-daemon, -listen, and -target are required"),
            (["proxy-port", "rm", "-daemon", "a/b"], "-daemon and -listen are required"),
            (["gateway", "add", "-daemon", GW, "-target", "a/b/c"],
             "-daemon, -port, and -target are required"),
            (["gateway", "add", "-daemon", GW, "-target", "a/b/c", "-port", "0"],
             "-daemon, -port, and -target are required"),
            (["gateway", "rm", "-daemon", GW], "-daemon and -port are required"),
            (["export", "add", "-daemon", "a/b", "-container", "c"],
             "-daemon, -container, and -port are required"),
            (["export", "rm", "-name", "site"], "-daemon and -name are required"),
            (["share", "add"], "usage: meldrunctl share add <user/daemon/app> -with <username>"),
            (["share", "add", "a/b/c", "d/e/f", "-with", "bob"],
             "usage: meldrunctl share add <user/daemon/app> -with <username>"),
            (["share", "add", "-with", "bob", "a/b/c", "d/e/f"],
             "usage: meldrunctl share add <user/daemon/app> -with <username>"),
            # An empty word ends the leading positional words and becomes a
            # second one.
            (["share", "add", "a/b/c", "", "-with", "bob"],
             "usage: meldrunctl share add <user/daemon/app> -with <username>"),
            (["share", "rm", "a/b/c"], "usage: meldrunctl share rm <user/daemon/app> -with <username>"),
            (["share", "rm", "a/b/c", "-with", ""],
             "usage: meldrunctl share rm <user/daemon/app> -with <username>"),
            (["expose", "add", "-port", "20005"], "-target is required"),
            (["expose", "rm"], "-port is required"),
            (["takedown", "add"], "usage: meldrunctl takedown add <host> [-reason ...]"),
            (["takedown", "add", "a.example", "b.example"],
             "usage: meldrunctl takedown add <host> [-reason ...]"),
            (["takedown", "add", "-reason", "x"], "usage: meldrunctl takedown add <host> [-reason ...]"),
            (["takedown", "rm"], "usage: meldrunctl takedown rm <host>"),
        ]
        for words, msg in cases:
            with self.subTest(words=words):
                self.console.clear_requests()
                self.assertRun(words, code=1, err="meldrunctl: " + msg + "\n")
                self.assertNoRequest()

    def test_flag_usage(self):
        usages = {
            ("gateway", "add"): (
                "Usage of gateway add:\n"
                "  -daemon string\n    \tgateway daemon that publishes the port (username/daemon)\n"
                "  -port int\n    \thost port to publish on the gateway machine (1-65535, <1024 allowed)\n"
                "  -proto string\n    \tprotocol: tcp | udp (default \"tcp\")\n"
                "  -target string\n    \ttarget app as username/daemon/app\n"),
            ("gateway", "rm"): (
                "Usage of gateway rm:\n"
                "  -daemon string\n    \tgateway daemon hosting the publication\n"
                "  -port int\n    \tpublished host port to remove\n"
                "  -proto string\n    \tprotocol: tcp | udp (default \"tcp\")\n"),
            ("export", "add"): (
                "Usage of export add:\n"
                "  -container meldrunctl containers\n    \tcontainer name from meldrunctl containers\n"
                "  -daemon string\n    \tdaemon whose container to export (username/daemon)\n"
                "  -name string\n    \tapp name (default: container name)\n"
                "  -port int\n    \tcontainer port to reach\n"
                "  -proto string\n    \tprotocol: http | tcp | udp (default \"http\")\n"
                "  -public\n    \trequest a public hostname (http only)\n"),
            ("export", "rm"): (
                "Usage of export rm:\n"
                "  -daemon string\n    \tdaemon hosting the export\n"
                "  -name string\n    \tapp name to remove\n"),
            ("token", "new"): (
                "Usage of token new:\n"
                "  -client\n    \tmint a Cindral client identity instead of a daemon\n"
                "  -daemon string\n    \tdaemon (or client) name the token binds\n"
                "  -ttl duration\n    \ttoken validity (default 1h0m0s)\n"
                "  -user string\n    \tusername the identity belongs to\n"),
            ("proxy-port", "add"): (
                "Usage of proxy-port add:\n"
                "  -daemon string\n    \tdaemon that hosts the proxy port (username/daemon)\n"
                "  -listen string\n    \tlisten address on that daemon (host:port, >1024)\n"
                "  -proto string\n    \tprotocol: tcp | udp (default \"tcp\")\n"
                "  -target string\n    \ttarget app as username/daemon/app\n"),
            ("proxy-port", "rm"): (
                "Usage of proxy-port rm:\n"
                "  -daemon string\n    \tdaemon hosting the proxy port\n"
                "  -listen string\n    \tlisten address to remove\n"),
            ("share", "add"): "Usage of share add:\n  -with string\n    \tusername the app is shared with\n",
            ("share", "rm"): "Usage of share rm:\n  -with string\n    \tusername the app is shared with\n",
            ("expose", "add"): (
                "Usage of expose add:\n"
                "  -port int\n    \tedge port (0 = auto-allocate)\n"
                "  -proto string\n    \tprotocol: tcp | udp (default \"tcp\")\n"
                "  -target string\n    \tapp to expose (username/daemon/app)\n"),
            ("expose", "rm"): "Usage of expose rm:\n  -port int\n    \tedge TCP port to close\n",
            ("takedown", "add"): (
                "Usage of takedown add:\n  -reason string\n    \twhy the host is disabled (recorded)\n"),
        }
        for words, usage in usages.items():
            with self.subTest(words=words):
                self.console.clear_requests()
                # -h asks for the usage: given, with status 0.
                self.assertRun(list(words) + ["-h"], code=0, err=usage)
                bad = "flag provided but not defined: -bogus"
                self.assertRun(list(words) + ["--bogus"], code=1,
                               err=bad + "\n" + usage + "meldrunctl: " + bad + "\n")
                self.assertNoRequest()
        # Values the parser refuses.
        cases = [
            (["gateway", "add", "-port", "http"], ("gateway", "add"),
             'invalid value "http" for flag -port: parse error'),
            (["token", "new", "-ttl", "10"], ("token", "new"),
             'invalid value "10" for flag -ttl: parse error'),
            (["export", "add", "-public=yes"], ("export", "add"),
             'invalid boolean value "yes" for -public: parse error'),
            (["share", "add", "a/b/c", "-with"], ("share", "add"), "flag needs an argument: -with"),
            (["takedown", "add", "h", "---reason", "x"], ("takedown", "add"),
             "bad flag syntax: ---reason"),
        ]
        for words, key, msg in cases:
            with self.subTest(words=words):
                self.console.clear_requests()
                self.assertRun(words, code=1, err=msg + "\n" + usages[key] + "meldrunctl: " + msg + "\n")
                self.assertNoRequest()

    def test_console_refusals(self):
        cases = [
            (["user", "add", "alice", "alice@example.org"],
             "console: 409 Conflict: user alice already exists"),
            (["takedown", "rm", "nope.example.net"], "console: 404 Not Found: no such takedown"),
            (["export", "add", "-daemon", "alice/ws1", "-container", "nginx", "-port", "81",
              "-proto", "tcp", "-public"],
             "console: 400 Bad Request: a public hostname needs proto http"),
            (["gateway", "add", "-daemon", "alice/ws1", "-port", "-5", "-target", "a/b/c"],
             None),
            (["daemon", "rm", "nobody/x"], "console: 404 Not Found: no such daemon"),
            (["token", "new", "-user", "nobody", "-daemon", "x"], None),
        ]
        for words, msg in cases:
            with self.subTest(words=words):
                code, out, err = self.meldrunctl(*words)
                self.assertEqual((code, out), (1, ""))
                if msg is None:
                    self.assertRegex(err, r"\Ameldrunctl: console: 4\d\d [A-Z][A-Za-z ]+: .+\n\Z")
                else:
                    self.assertEqual(err, "meldrunctl: " + msg + "\n")
        # A negative gateway port reaches the Console as typed.
        reqs = [r for r in self.console.requests() if r["uri"] == "/api/v0/gateways"]
        self.assertEqual(reqs[-1]["body"], b'{"daemon":"alice/ws1","port":-5,"proto":"tcp","target":"a/b/c"}')

    def test_forced_answers(self):
        # Status lines and bodies as the Console sends them.
        cases = [
            (404, "no such daemon\n", "console: 404 Not Found: no such daemon"),
            (500, "", "console: 500 Internal Server Error: "),
            (418, "  \u2003teapot\u2003 \n", "console: 418 I'm a teapot: teapot"),
            (503, "x" * 3000, "console: 503 Service Unavailable: " + "x" * 1024),
            (302, "moved", "console: 302 Found: moved"),
        ]
        for status, body, msg in cases:
            with self.subTest(status=status):
                self.console.reset()
                self.console.force("/api/v0/daemons", status=status, body=body)
                self.assertRun(["daemon", "rm", "alice/ws1"], code=1, err="meldrunctl: " + msg + "\n")
        # 204 and 201 are success for a command that reads no record.
        for status in (200, 201, 204):
            with self.subTest(status=status):
                self.console.reset()
                self.console.force("/api/v0/daemons", status=status, body="")
                self.assertRun(["daemon", "rm", "alice/ws1"], out="revoked host alice/ws1\n")

    def test_answers_that_are_not_the_record(self):
        cases = [
            ("", "EOF"),
            ("<html>oops</html>", "invalid character '<' looking for beginning of value"),
            ('{"token": 42}', "json: cannot unmarshal number into struct field TokenReply.token of type string"),
            ('{"token": "t1", "daemon"', "unexpected EOF"),
            ("[]", "json: cannot unmarshal array into value of type TokenReply"),
        ]
        for body, msg in cases:
            with self.subTest(body=body):
                self.console.reset()
                self.console.force("/api/v0/tokens", status=200, body=body, content_type="application/json")
                self.assertRun(["token", "new", "-user", "alice", "-daemon", "ws"], code=1,
                               err="meldrunctl: console: answer to POST /api/v0/tokens is not the "
                                   "expected JSON: " + msg + "\n")
        self.console.reset()
        self.console.force("/api/v0/exposures", method="POST", status=201,
                           body='{"port": "20002"}')
        self.assertRun(["expose", "add", "-target", "a/b/c"], code=1,
                       err="meldrunctl: console: answer to POST /api/v0/exposures is not the "
                           "expected JSON: json: cannot unmarshal string into struct field "
                           "ExposureReply.port of type int64\n")


if __name__ == "__main__":
    unittest.main()
