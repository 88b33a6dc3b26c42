"""cindral list, new, kill and proxy against the testbed session daemon."""

import json
import os
import select
import subprocess
import time
import unittest

from cindral_support import (CINDRAL, MSG_CREATE, MSG_KILL, MSG_LIST, MSG_LIST2, PROXY, Sessiond, require_sessiond,
                             run_cindral, u16, u32, wait_until)

HEADER = "%-20s %-7s %-9s %-9s %-12s %s\n" % ("NAME", "PID", "CLIENTS", "SIZE", "CREATED", "TITLE")

# List-only sessions with fixed values, and hostile bytes in names and titles.
FAKES = [
    "name=main,pid=4242,clients=1,cols=80,rows=24,created=1700000000,activity=5,title=vim",
    r"name=evil,pid=7,clients=0,cols=132,rows=50,created=5,title=\e]2;pwned\a \"q\" \x80 \xc2\x85 \xe2\x80\xa6",
]


def row(name, pid, clients, cols, rows, created, title):
    return "%-20s %-7u %-9u %ux%-5u %-12u" % (name, pid, clients, cols, rows, created) + " " + title + "\n"


def fake_args(fakes):
    args = []
    for f in fakes:
        args += ["-fake", f]
    return args


class ListTest(unittest.TestCase):
    def setUp(self):
        require_sessiond()

    def test_table_and_json_with_titles(self):
        with Sessiond(*fake_args(FAKES)) as d:
            r = run_cindral(["list"], env=d.env())
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, b"")
            want = HEADER + row("main", 4242, 1, 80, 24, 1700000000, "vim") + \
                row("evil", 7, 0, 132, 50, 5, '?]2;pwned? "q" ? ? \u2026')
            self.assertEqual(r.stdout.decode(), want)

            r = run_cindral(["list", "--json"], env=d.env())
            self.assertEqual(r.returncode, 0, r.stderr)
            want = ('[{"name":"main","pid":4242,"clients":1,"cols":80,"rows":24,"created":1700000000,"title":"vim"},'
                    '{"name":"evil","pid":7,"clients":0,"cols":132,"rows":50,"created":5,'
                    '"title":"\\u001b]2;pwned\\u0007 \\"q\\" \\ufffd \\u0085 \u2026"}]\n')
            self.assertEqual(r.stdout.decode(), want)
            # It is one line of valid JSON, and the title survives the trip.
            parsed = json.loads(r.stdout)
            self.assertEqual(parsed[1]["title"], '\x1b]2;pwned\x07 "q" \ufffd \x85 \u2026')
            # With titles offered the v2 request went out, both times.
            self.assertEqual([f["payload"] for f in d.received(MSG_LIST2)], [b"", b""])
            self.assertEqual(d.received(MSG_LIST), [])

    def test_hostile_names(self):
        fakes = [r"name=a\"b\e[31m\\,pid=1,created=2"]
        with Sessiond(*fake_args(fakes)) as d:
            r = run_cindral(["list", "--json"], env=d.env())
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(json.loads(r.stdout)[0]["name"], 'a"b\x1b[31m\\')
            r = run_cindral(["list"], env=d.env())
            self.assertEqual(r.stdout.decode(), HEADER + row('a"b?[31m\\', 1, 0, 0, 0, 2, ""))

    def test_daemon_without_titles(self):
        with Sessiond("-no-titles", *fake_args(FAKES)) as d:
            r = run_cindral(["list"], env=d.env())
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode(), HEADER + row("main", 4242, 1, 80, 24, 1700000000, "") +
                             row("evil", 7, 0, 132, 50, 5, ""))
            r = run_cindral(["list", "--json"], env=d.env())
            self.assertEqual(r.stdout.decode(),
                             '[{"name":"main","pid":4242,"clients":1,"cols":80,"rows":24,"created":1700000000},'
                             '{"name":"evil","pid":7,"clients":0,"cols":132,"rows":50,"created":5}]\n')
            self.assertEqual(len(d.received(MSG_LIST)), 2)
            self.assertEqual(d.received(MSG_LIST2), [])

    def test_empty_list(self):
        with Sessiond() as d:
            r = run_cindral(["list", "--json"], env=d.env())
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"[]\n", b""))
            r = run_cindral(["list"], env=d.env())
            self.assertEqual((r.returncode, r.stdout.decode()), (0, HEADER))

    def test_socket_from_runtime_dir(self):
        # An empty CINDRAL_SOCKET does not count: the runtime directory's
        # cindral/daemon.sock is used (here a link to the daemon's socket).
        with Sessiond("-fake", FAKES[0]) as d:
            runtime = os.path.join(d.dir, "run")
            os.makedirs(os.path.join(runtime, "cindral"))
            os.symlink(d.sock, os.path.join(runtime, "cindral", "daemon.sock"))
            r = run_cindral(["list"], env=d.env(CINDRAL_SOCKET="", XDG_RUNTIME_DIR=runtime))
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertEqual(r.stdout.decode(), HEADER + row("main", 4242, 1, 80, 24, 1700000000, "vim"))

    def test_malformed_replies(self):
        main = row("main", 4242, 1, 80, 24, 1700000000, "vim")
        cases = [
            ("trailing byte: whole list, then failure", ["-list-trailing-hex", "00"], ["list"], 1, HEADER + main, ""),
            ("trailing byte after a version 1 list", ["-no-titles", "-list-trailing-hex", "00"], ["list"], 1,
             HEADER + row("main", 4242, 1, 80, 24, 1700000000, ""), ""),
            ("trailing byte in JSON", ["-list-trailing-hex", "00"], ["list", "--json"], 1,
             '[{"name":"main","pid":4242,"clients":1,"cols":80,"rows":24,"created":1700000000,"title":"vim"}]\n', ""),
            ("count above records", ["-list-hex", "0002" + "00" * 1], ["list"], 1, HEADER, ""),
            ("one byte payload", ["-list-hex", "00"], ["list"], 1, "", ""),
            ("unexpected reply type", ["-list-type", "12"], ["list"], 1, "", ""),
            ("error reply", ["-error", "list2=daemon is \\\"busy\\\""], ["list"], 1, "", 'daemon is "busy"\n'),
            ("not a hello", ["-hello-type", "12"], ["list"], 1, "", ""),
            ("dropped after hello", ["-drop-after-hello"], ["list"], 1, "", ""),
        ]
        for name, flags, args, code, out, err in cases:
            with self.subTest(name):
                with Sessiond(*flags, "-fake", FAKES[0]) as d:
                    r = run_cindral(args, env=d.env())
                    self.assertEqual(r.stdout.decode(), out)
                    self.assertEqual(r.stderr.decode(), err)
                    self.assertEqual(r.returncode, code)


class NewAndKillTest(unittest.TestCase):
    def setUp(self):
        require_sessiond()

    def test_new_with_quoted_command(self):
        with Sessiond() as d:
            out = os.path.join(d.dir, "out")
            words = ["sh", "-c", 'printf "%s|%s" "$1" "$2" > "$3"; exec sleep 100', "x", "it's", "a $b `c`", out]
            r = run_cindral(["new", "work", "--"] + words, env=d.env())
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
            wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 0, what="session output file")
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"it's|a $b `c`")
            created = d.received(MSG_CREATE)
            self.assertEqual(len(created), 1)
            command = ("'sh' '-c' '" + words[2] + "' 'x' 'it'\\''s' 'a $b `c`' '" + out + "'").encode()
            self.assertEqual(created[0]["payload"], u16(4) + b"work" + command)
            names = [s["name"] for s in json.loads(run_cindral(["list", "--json"], env=d.env()).stdout)]
            self.assertEqual(names, ["work"])

    def test_new_without_command_and_duplicate(self):
        with Sessiond("-shell", "/bin/sh") as d:
            r = run_cindral(["new", "plain"], env=d.env())
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertEqual(d.received(MSG_CREATE)[0]["payload"], u16(5) + b"plain")
            r = run_cindral(["new", "plain"], env=d.env())
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b'session "plain" already exists\n'))

    def test_create_size_limits(self):
        # The name carries a u16 length; the whole payload must fit one frame.
        # Requests over either limit fail before any connection is made.
        with Sessiond() as d:
            r = run_cindral(["new", "n" * 65536], env=d.env())
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))
            self.assertEqual(d.received(), [], "nothing reaches the daemon")
            r = run_cindral(["new", "n" * 65535], env=d.env())
            self.assertEqual((r.returncode, r.stderr), (1, b"session name too long\n"))
            self.assertEqual(d.received(MSG_CREATE)[0]["payload"], u16(65535) + b"n" * 65535)

        # Every quote in a word is sent as four bytes, so about 1 MB of
        # arguments makes a command text of 4 MB.
        words, quotes = 10, 104000
        command_len = words * (2 + 4 * quotes) + words - 1
        name_len = 4194304 - 2 - command_len
        argv_bytes = words * (quotes + 1) + name_len + sum(len(k) + len(v) + 2 for k, v in os.environ.items())
        if os.sysconf("SC_ARG_MAX") < argv_bytes + 65536:
            self.skipTest("argument space too small for a 4 MiB command")
        for extra, sent in ((0, True), (1, False)):
            with self.subTest(payload=4194304 + extra):
                with Sessiond() as d:
                    r = run_cindral(["new", "n" * (name_len + extra), "--"] + ["'" * quotes] * words, env=d.env())
                    self.assertEqual(r.returncode, 1)
                    if sent:
                        # Exactly one frame's worth goes out; the daemon
                        # refuses the long name.
                        self.assertEqual(r.stderr, b"session name too long\n")
                        created = d.received(MSG_CREATE)
                        self.assertEqual(len(created[0]["payload"]), 4194304)
                    else:
                        self.assertEqual((r.stdout, r.stderr), (b"", b""))
                        self.assertEqual(d.received(), [])

    def test_kill(self):
        with Sessiond("-session", "doomed=exec sleep 100", "-fake", "name=other") as d:
            r = run_cindral(["kill", "doomed"], env=d.env())
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
            self.assertEqual([f["payload"] for f in d.received(MSG_KILL)], [b"doomed"])
            names = [s["name"] for s in json.loads(run_cindral(["list", "--json"], env=d.env()).stdout)]
            self.assertEqual(names, ["other"])
            r = run_cindral(["kill", "doomed"], env=d.env())
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b'no session named "doomed"\n'))

    def test_error_replies(self):
        cases = [
            ("create refused", ["-error", "create=no room"], ["new", "w"], b"no room\n"),
            ("kill refused", ["-error", "kill=not yours"], ["kill", "w"], b"not yours\n"),
            ("hello refused", ["-error", "hello=go away"], ["kill", "w"], b""),
        ]
        for name, flags, args, err in cases:
            with self.subTest(name):
                with Sessiond(*flags) as d:
                    r = run_cindral(args, env=d.env())
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", err))


class AttachWithoutTerminalTest(unittest.TestCase):
    def setUp(self):
        require_sessiond()

    def test_attach_request_goes_out_before_the_terminal_check(self):
        with Sessiond("-session", "main=exec cat") as d:
            r = run_cindral(["attach", "--raw", "main"], env=d.env(), input=b"")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b"cindral: stdin is not a terminal\n"))
            attach = wait_until(lambda: d.received(139), what="attach request")
            self.assertEqual(attach[0]["payload"], b"main")

    def test_default_session_name(self):
        with Sessiond("-session", "default=exec cat") as d:
            r = run_cindral(["attach"], env=d.env(), input=b"")
            self.assertEqual(r.returncode, 1)
            attach = wait_until(lambda: d.received(139), what="attach request")
            self.assertEqual(attach[0]["payload"], b"default")


def frame(type_, payload):
    return bytes([type_]) + u32(len(payload)) + payload


def read_to_end(f, timeout):
    """Reads a pipe to its end; fails when the end does not come in time."""
    out = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no end of stream within %ss" % timeout)
        r, _, _ = select.select([f], [], [], left)
        if r:
            chunk = os.read(f.fileno(), 65536)
            if not chunk:
                return out
            out += chunk


CLIENT_HELLO = frame(0, b"CIND" + u16(0) + (0x3F3).to_bytes(8, "big"))


class ProxyTest(unittest.TestCase):
    """cindral proxy --stdio passes bytes unchanged, like the testbed's proxy."""

    def setUp(self):
        require_sessiond()

    def test_same_bytes_as_reference_proxy(self):
        if not os.access(PROXY, os.X_OK):
            self.skipTest("testbed proxy not built")
        request = CLIENT_HELLO + frame(MSG_LIST2, b"")
        with Sessiond(*fake_args(FAKES)) as d:
            ours = run_cindral(["proxy", "--stdio"], env=d.env(), input=request)
            ref = subprocess.run([PROXY, "--stdio", "--socket", d.sock], input=request, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=15)
            self.assertEqual(ours.returncode, 0, ours.stderr)
            self.assertEqual(ref.returncode, 0, ref.stderr)
            self.assertEqual(ours.stdout, ref.stdout)
            # Hello and the v2 list, and nothing else.
            self.assertEqual(ours.stdout[0], 11)
            hello_len = int.from_bytes(ours.stdout[1:5], "big")
            self.assertEqual(ours.stdout[5 + hello_len], 13)

    def test_daemon_closing_first_ends_the_proxy(self):
        # The far side keeps its input open; when the daemon goes away the
        # proxy must still end, so the far side sees end of stream.
        with Sessiond("-drop-after-hello") as d:
            p = subprocess.Popen([CINDRAL, "proxy", "--stdio"], env=d.env(), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                p.stdin.write(CLIENT_HELLO)
                p.stdin.flush()
                out = read_to_end(p.stdout, 15)
                self.assertEqual(p.wait(15), 0)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stdin.close()
                p.stdout.close()
                p.stderr.close()
            self.assertEqual(out[0], 11, "the server hello came through")

    def test_socket_option_and_large_input(self):
        # Input far larger than one pipe buffer: half a megabyte of keystrokes
        # to a session that does not read them must still all reach the daemon.
        blob = bytes(range(256)) * 2048
        with Sessiond("-fake", "name=sink") as d:
            request = CLIENT_HELLO + frame(139, b"sink") + frame(128, blob)
            r = run_cindral(["proxy", "--stdio", "--socket", d.sock],
                            env=dict(os.environ, CINDRAL_SOCKET="/nonexistent/d.sock"), input=request)
            self.assertEqual(r.returncode, 0, r.stderr)
            inputs = wait_until(lambda: d.received(128), what="input frame")
            self.assertEqual(inputs[0]["payload"], blob)


if __name__ == "__main__":
    unittest.main()
