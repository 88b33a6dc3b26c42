"""End-to-end tests of how meldrunctl's Console client meets a slow, absent,
misconfigured or hostile Console: the 10-second time-out, refused and
dropped connections, base URLs with trailing slashes, a wrong token, and
answers that are not the expected JSON. Every failure is one line on
standard error, exit status 1, nothing on standard output, and no hang."""

import concurrent.futures
import json
import os
import signal
import socket
import subprocess
import time
import unittest
import urllib.request

import admin_support
from admin_support import ConsoleTestCase, run


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d" % port


class Transport(ConsoleTestCase):
    def test_ten_second_time_out(self):
        # The Console holds both answers back past the time-out; the two
        # runs go in parallel so the test waits ten seconds once. status
        # fails with the health request's own error (not prefixed).
        url = self.console.url
        self.console.delay("/api/v0/topology", 12000)
        self.console.delay("/healthz", 12000)

        def timed(args):
            start = time.monotonic()
            got = self.meldrunctl(*args, timeout=30)
            return got, time.monotonic() - start

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            daemons = pool.submit(timed, ["daemons"])
            status = pool.submit(timed, ["status"])
            (d_got, d_took), (s_got, s_took) = daemons.result(), status.result()
        self.assertEqual(d_got, (1, "", "meldrunctl: console at %s: GET %s/api/v0/topology: "
                                        "timeout after 10s\n" % (url, url)))
        self.assertEqual(s_got, (1, "", "meldrunctl: GET %s/healthz: timeout after 10s\n" % url))
        # Not shortened: the product's time-out is ten seconds.
        self.assertGreater(d_took, 9.5)
        self.assertGreater(s_took, 9.5)

    def test_an_interrupt_ends_a_request_that_hangs(self):
        # The administration commands keep the signal's default action: the
        # Console holding back its answer does not keep them from ending.
        self.console.delay("/api/v0/topology", 600000, times=1)
        env = {k: v for k, v in os.environ.items() if k not in admin_support._SCRUB}
        env.update({"QUORVEL_CONSOLE": self.console.url, "QUORVEL_TOKEN": admin_support.TOKEN})
        p = subprocess.Popen([admin_support.MELDRUNCTL, "daemons"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.kill)
        deadline = time.monotonic() + 30
        while not self.console.requests() and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.02)
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, out, err), (-signal.SIGINT, b"", b""))

    def test_refused_connection(self):
        url = closed_port_url()
        cases = [
            (["daemons"], "console at %s: GET %s/api/v0/topology: connect: Connection refused" % (url, url)),
            (["status"], "GET %s/healthz: connect: Connection refused" % url),
            (["user", "rm", "bob"],
             "console at %s: GET %s/api/v0/users?username=bob: connect: Connection refused"
             .replace("GET", "DELETE") % (url, url)),
        ]
        for args, msg in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args, url), (1, "", "meldrunctl: " + msg + "\n"))

    def test_dropped_connection(self):
        url = self.console.url
        self.console.force("/api/v0/topology", drop=True)
        self.assertRun(["daemons"], code=1,
                       err="meldrunctl: console at %s: GET %s/api/v0/topology: Empty reply from server\n"
                           % (url, url))

    def test_base_url_forms(self):
        url = self.console.url
        # Trailing slashes are dropped: one "/" between host and path.
        code, out, err = run(["expose", "list"], url + "///")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([r["uri"] for r in self.console.requests()], ["/api/v0/exposures"])
        self.console.clear_requests()
        self.assertEqual(run(["user", "rm", "nobody"], url + "//"),
                         (1, "", "meldrunctl: console: 404 Not Found: no such user\n"))
        self.assertEqual([r["uri"] for r in self.console.requests()], ["/api/v0/users?username=nobody"])
        # A base that is not an http(s) URL fails as a request error.
        self.assertEqual(run(["apps"], "not a url"),
                         (1, "", 'meldrunctl: console at not a url: GET not a url/api/v0/topology: '
                                 'unsupported protocol scheme ""\n'))
        self.assertEqual(run(["apps"], "file:///etc"),
                         (1, "", 'meldrunctl: console at file:///etc: GET file:///etc/api/v0/topology: '
                                 'unsupported protocol scheme "file"\n'))

    def test_redirect_to_another_scheme_is_not_followed(self):
        # Only http and https are reached: the redirect stays the answer.
        self.console.force("/api/v0/topology", status=302, headers={"Location": "file:///etc/passwd"})
        self.assertRun(["daemons"], code=1, err="meldrunctl: console: 302 Found: \n")

    def test_wrong_token(self):
        self.assertRun(["apps"], code=1, token="wrong",
                       err="meldrunctl: console: 401 Unauthorized: unauthorized: missing or invalid API token\n")

    def test_hostile_answers(self):
        deep = "[" * 200000 + "]" * 200000
        cases = [
            ("/api/v0/topology", ["apps"], "",
             "EOF"),
            ("/api/v0/topology", ["apps"], "\n\t ",
             "EOF"),
            ("/api/v0/topology", ["apps"], "<html>502</html>",
             "invalid character '<' looking for beginning of value"),
            ("/api/v0/topology", ["apps"], '{"daemons":[{"name":"x","apps":[{"local_port":"80"}]}]}',
             "json: cannot unmarshal string into struct field App.daemons.apps.local_port of type int64"),
            ("/api/v0/topology", ["daemons"],
             '{"daemons":[{"name":"x","apps":[{"local_port":99999999999999999999}]}]}',
             "json: cannot unmarshal number 99999999999999999999 into struct field "
             "App.daemons.apps.local_port of type int64"),
            ("/api/v0/topology", ["daemons"], '{"daemons":{"name":"x"}}',
             "json: cannot unmarshal object into struct field Topology.daemons of type []Daemon"),
            ("/api/v0/topology", ["daemons"], '{"daemons":[{"name":"x","connected_at":"yesterday"}]}',
             'parsing time "yesterday": not an RFC 3339 date-time'),
            ("/api/v0/topology", ["daemons"], '{"daemons":[{"name":"x","connected_at":17}]}',
             "json: cannot unmarshal number into struct field Daemon.daemons.connected_at of type time.Time"),
            ("/api/v0/topology", ["status"], '{"daemons":[',
             "unexpected EOF"),
            ("/api/v0/usage", ["usage"], deep, "exceeded max depth"),
            ("/api/v0/users", ["user", "list"], '"users"',
             "json: cannot unmarshal string into value of type []UserInfo"),
            ("/api/v0/updates", ["update", "status"], '{"hosted":"1.2"}',
             "json: cannot unmarshal string into struct field Updates.hosted of type []string"),
        ]
        for path, args, body, msg in cases:
            with self.subTest(args=args, body=body[:40]):
                self.console.reset()
                self._force_big(path, body)
                self.assertRun(args, code=1, timeout=30,
                               err="meldrunctl: console: answer to GET %s is not the expected JSON: %s\n"
                                   % (path, msg))

    def test_answers_that_would_decode_into_too_much(self):
        # Three bytes per daemon would decode into gigabytes: refused by the
        # count of records (the bound depends on the record's size in
        # memory), quickly and before anything is printed.
        self._force_big("/api/v0/topology", '{"daemons":[' + "{}," * 2000000 + "{}]}")
        code, out, err = self.meldrunctl("status", timeout=30)
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"\Ameldrunctl: console: answer to GET /api/v0/topology holds more "
                              r"than \d+ objects\n\Z")
        self._force_big("/api/v0/updates", '{"hosted":[' + '"",' * 4000000 + '""]}')
        self.assertRun(["update", "status"], code=1, timeout=30,
                       err="meldrunctl: console: answer to GET /api/v0/updates holds more than "
                           "4000000 strings\n")

    def test_lenient_answers(self):
        # Unknown members, nulls and trailing bytes after the value are fine.
        body = ('{"daemons":[{"name":"x\xff","remote_addr":null,"apps":null,"new_member":{"a":[1]},'
                '"proxy_ports":[{"listen":":1","target":"a/b/c","stats":null}]}],'
                '"routes":null} trailing garbage')
        self._force_big("/api/v0/topology", body)
        code, out, err = self.meldrunctl("proxy-ports")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.split("\n")[1], "x\xff      :1      tcp    a/b/c   config  bound  -          -")

    def _force_big(self, path, body):
        # Like Console.force, for bodies of any size; the Console answers
        # with the text as UTF-8.
        data = json.dumps({"path": path, "status": 200, "body": body,
                           "content_type": "application/json"}).encode()
        req = urllib.request.Request(self.console.url + "/_testbed/force", data=data, method="POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        opener.open(req, timeout=30).read()


if __name__ == "__main__":
    unittest.main()
