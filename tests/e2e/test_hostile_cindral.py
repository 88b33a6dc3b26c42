"""End-to-end tests of cindral against hostile input: daemon error texts
with terminal escapes, odd session names on the command line, and a
daemon that stops reading while a terminal is attached."""

import json
import unittest

from cindral_support import (CINDRAL, MSG_ATTACH, MSG_KILL, MSG_RESIZE, PtyCindral, ScriptedDaemon,
                             Sessiond, frame, require_sessiond, run_cindral, wait_until)

# The daemon's escaped-string form (sessiond flags) and what must reach the
# terminal: every control character, C1 included, one "?"; NUL does not cut
# the line; printable non-ASCII text stays.
HOSTILE_ESCAPED = "den\\e]0;pwned\\aied\\e[2J\\0tail\\tx\\xc2\\x9b1m caf\\xc3\\xa9"
HOSTILE_SHOWN = "den?]0;pwned?ied?[2J?tail?x?1m caf\u00e9"


class DaemonErrorTexts(unittest.TestCase):
    def setUp(self):
        require_sessiond()

    def test_error_replies_are_shown_without_controls(self):
        cases = [
            ("list", ["list2=" + HOSTILE_ESCAPED], ["list"]),
            ("list v1", ["list=" + HOSTILE_ESCAPED], ["list", "--json"]),
            ("new", ["create=" + HOSTILE_ESCAPED], ["new", "w"]),
            ("kill", ["kill=" + HOSTILE_ESCAPED], ["kill", "w"]),
        ]
        for name, errors, args in cases:
            with self.subTest(name):
                flags = []
                for e in errors:
                    flags += ["-error", e]
                if name == "list v1":
                    flags.append("-no-titles")
                with Sessiond(*flags) as d:
                    r = run_cindral(args, env=d.env())
                    self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                     (1, b"", HOSTILE_SHOWN + "\n"))

    def test_error_frame_during_attach(self):
        def script(conn):
            conn.recv_until(MSG_ATTACH)
            conn.recv_until(MSG_RESIZE)
            conn.send(frame(9, b"den\x1b]0;pwned\x07ied\x1b[2J\x00tail\tx\xc2\x9b1m caf\xc3\xa9"))
            while True:
                conn.recv()

        d = ScriptedDaemon(script)
        self.addCleanup(d.close)
        c = PtyCindral(d.sock, "main")
        status, err, restored = c.finish()
        d.join()
        self.assertTrue(restored)
        self.assertEqual((status, err), (1, "\ncindral: " + HOSTILE_SHOWN + "\n\n[cindral: detached]\n"))


class OddSessionNames(unittest.TestCase):
    def setUp(self):
        require_sessiond()

    def names(self, d):
        r = run_cindral(["list", "--json"], env=d.env())
        return [s["name"] for s in json.loads(r.stdout)]

    def test_names_beginning_with_a_dash_can_be_created_and_killed(self):
        # new takes its name as it stands; kill and attach reach such a name
        # after "--".
        for name in ["--bogus", "--", "-"]:
            with self.subTest(name=name):
                with Sessiond() as d:
                    r = run_cindral(["new", name, "--", "sleep", "100"], env=d.env())
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertEqual(self.names(d), [name])
                    r = run_cindral(["kill", "--", name], env=d.env())
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                    self.assertEqual([f["payload"] for f in d.received(MSG_KILL)], [name.encode()])
                    self.assertEqual(self.names(d), [])

    def test_kill_arguments(self):
        usage = b"usage: %s kill <name> [--target USER/DAEMON/APP]\n" % CINDRAL.encode()
        cases = [
            ("option-like name without --", ["kill", "--bogus"], None),
            ("name after --", ["kill", "--", "--bogus"], b"--bogus"),
            ("-- after the name", ["kill", "w", "--"], b"w"),
            ("-- alone", ["kill", "--"], None),
            ("two names after --", ["kill", "--", "a", "b"], None),
            ("name before and after --", ["kill", "a", "--", "b"], None),
            ("a second -- is a name", ["kill", "--", "--"], b"--"),
        ]
        for name, args, sent in cases:
            with self.subTest(name):
                with Sessiond("-fake", "name=w", "-fake", "name=--bogus", "-fake", "name=--") as d:
                    r = run_cindral(args, env=d.env())
                    if sent is None:
                        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", usage))
                        self.assertEqual(d.received(MSG_KILL), [])
                    else:
                        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                        self.assertEqual([f["payload"] for f in d.received(MSG_KILL)], [sent])

    def test_attach_arguments(self):
        # Without a terminal the attach request still goes out first, so the
        # name sent shows how the arguments were read.
        usage = b"usage: %s attach [session]\n" % CINDRAL.encode()
        not_tty = b"cindral: stdin is not a terminal\n"
        cases = [
            ("option-like name without --", ["attach", "-x"], None),
            ("name after --", ["attach", "--", "-x"], b"-x"),
            ("--raw before --", ["attach", "--raw", "--", "--raw"], b"--raw"),
            ("later name wins", ["attach", "--", "a", "-b"], b"-b"),
            ("-- alone", ["attach", "--"], b"default"),
        ]
        for name, args, sent in cases:
            with self.subTest(name):
                with Sessiond() as d:
                    r = run_cindral(args, env=d.env(), input=b"")
                    if sent is None:
                        self.assertEqual((r.returncode, r.stderr), (1, usage))
                        self.assertEqual(d.received(MSG_ATTACH), [])
                    else:
                        self.assertEqual((r.returncode, r.stderr), (1, not_tty))
                        attach = wait_until(lambda: d.received(MSG_ATTACH), what="attach request")
                        self.assertEqual(attach[0]["payload"], sent)


if __name__ == "__main__":
    unittest.main()
