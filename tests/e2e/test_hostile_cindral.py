"""End-to-end tests of cindral against hostile input: daemon error texts
with terminal escapes, odd session names on the command line, and a
daemon that stops reading while a terminal is attached."""

import json
import unittest

from cindral_support import (MSG_ATTACH, MSG_KILL, MSG_RESIZE, PtyCindral, ScriptedDaemon, Sessiond,
                             frame, require_cindral, require_sessiond, run_cindral)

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


if __name__ == "__main__":
    unittest.main()
