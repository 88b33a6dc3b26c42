"""End-to-end tests of cindral against hostile input: daemon error texts
with terminal escapes, odd session names on the command line, and a
daemon that stops reading while a terminal is attached."""

import json
import unittest

from cindral_support import (CINDRAL, MSG_ATTACH, MSG_INPUT, MSG_KILL, MSG_RESIZE, WAIT, PtyCindral,
                             ScriptedDaemon, Sessiond, Tmux, frame, require_sessiond, run_cindral,
                             short_tempdir, u32, wait_until)

MSG_OUTPUT = 12
MSG_EXIT = 8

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


def queued_bytes(sock, request):
    """Bytes waiting in a socket or terminal: FIONREAD (to be read) or
    TIOCOUTQ (not yet taken by the peer)."""
    import fcntl
    import struct
    return struct.unpack("i", fcntl.ioctl(sock, request, b"\0\0\0\0"))[0]


def wait_stalled(count, what):
    """Waits until count() is non-zero and stays the same over several polls
    in a row: the writer on the other side has stopped making progress."""
    last, same = -1, 0

    def settled():
        nonlocal last, same
        n = count()
        same = same + 1 if n == last and n > 0 else 0
        last = n
        return same >= 5

    wait_until(settled, what=what)
    return last


class StalledTransport(unittest.TestCase):
    """A daemon (or the transport to it) that stops reading, and a terminal
    that stops taking output: stop signals still end cindral at once, with
    the terminal restored, and typed input is never lost."""

    def setUp(self):
        require_sessiond()

    def test_daemon_that_stops_reading_after_the_hello_in_tmux(self):
        import os
        import shlex
        import shutil
        import signal
        import termios
        import threading
        if shutil.which("tmux") is None:
            raise AssertionError("tmux is required for the terminal tests")
        release = threading.Event()
        conns = []

        def script(conn):
            # Reads nothing more: what cindral sends stays in the socket.
            conns.append(conn)
            release.wait(WAIT)

        d = ScriptedDaemon(script)
        self.addCleanup(d.close)
        self.addCleanup(release.set)
        t = Tmux(100, 30)
        self.addCleanup(t.close)
        work = short_tempdir()
        self.addCleanup(shutil.rmtree, work, True)
        paste = os.path.join(work, "paste")
        with open(paste, "wb") as f:
            f.write(b"x" * (2 << 20))
        # The inner shell writes its pid and becomes cindral.
        script_text = (
            "cd {dir}\n"
            "stty -g > before\n"
            "sh -c 'echo $$ > pid.tmp; mv pid.tmp pid; exec \"$0\" attach main' {cindral} 2> err\n"
            "echo $? > status.tmp; mv status.tmp status\n"
            "stty -g > after.tmp; mv after.tmp after\n").format(dir=shlex.quote(work),
                                                               cindral=shlex.quote(CINDRAL))
        t.start(script_text, env={"CINDRAL_SOCKET": d.sock})
        path = lambda name: os.path.join(work, name)
        wait_until(lambda: conns and os.path.exists(path("pid")), what="cindral to connect")
        with open(path("pid")) as f:
            pid = int(f.read())
        conn = conns[0].conn
        # Raw mode is on once the first resize is in the socket.
        wait_until(lambda: queued_bytes(conn, termios.FIONREAD) >= 5 + 4 + 5 + 4, what="attach and resize")
        t.tmux("load-buffer", "-b", "big", paste)
        t.tmux("paste-buffer", "-b", "big", "-t", "t")
        stuck = wait_stalled(lambda: queued_bytes(conn, termios.FIONREAD), "cindral to stall")
        self.assertGreater(stuck, 16384)
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: os.path.exists(path("after")), timeout=5, what="cindral to end on SIGTERM")
        with open(path("before"), "rb") as f:
            before = f.read()
        with open(path("after"), "rb") as f:
            after = f.read()
        self.assertTrue(before.strip())
        self.assertEqual(after, before, "terminal settings not restored")
        with open(path("status")) as f:
            self.assertEqual(int(f.read()), 128 + signal.SIGTERM)

    def test_typed_input_survives_a_daemon_that_stops_reading_for_a_while(self):
        import termios
        import threading
        resume = threading.Event()
        typed = bytes(range(0x20, 0x7f)) * 4000  # no detach key
        got = []

        def script(conn):
            conn.recv_until(MSG_ATTACH)
            conn.recv_until(MSG_RESIZE)
            resume.wait(WAIT)
            total = 0
            while total < len(typed):
                f = conn.recv()
                if f[0] == MSG_INPUT:
                    got.append(f[1])
                    total += len(f[1])
            conn.send(frame(MSG_EXIT, u32(0)))
            while True:
                conn.recv()

        d = ScriptedDaemon(script)
        self.addCleanup(d.close)
        c = PtyCindral(d.sock, "main")
        wait_until(lambda: d.conn is not None and any(f[0] == MSG_RESIZE for f in d.conn.frames),
                   what="raw mode")
        writer = threading.Thread(target=c.type, args=(typed,), daemon=True)
        writer.start()
        wait_stalled(lambda: queued_bytes(d.conn.conn, termios.FIONREAD), "cindral to stall")
        resume.set()
        writer.join(WAIT)
        status, err, restored = c.finish()
        d.join()
        self.assertTrue(restored)
        self.assertEqual((status, err), (0, "\n[cindral: detached]\n"))
        self.assertEqual(len(b"".join(got)), len(typed))
        self.assertTrue(b"".join(got) == typed, "typed input changed on the way")

    def test_terminal_that_takes_no_output(self):
        import signal
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                self.stalled_terminal_case(sig)

    def stalled_terminal_case(self, sig):
        import termios
        import threading
        sent = threading.Event()

        def script(conn):
            conn.recv_until(MSG_ATTACH)
            conn.recv_until(MSG_RESIZE)
            try:
                conn.send(frame(MSG_OUTPUT, b"y" * (1 << 20)) * 4)
            except OSError:
                pass  # cindral ended while the output was still going out
            sent.set()

        d = ScriptedDaemon(script)
        self.addCleanup(d.close)
        c = PtyCindral(d.sock, "main")
        # Nobody reads the terminal: cindral's writes to it stop.
        wait_stalled(lambda: queued_bytes(c.master, termios.FIONREAD), "the terminal to fill")
        self.assertFalse(sent.is_set())
        c.proc.send_signal(sig)
        status, err, restored = c.finish(timeout=5)
        self.assertEqual((status, err), (-sig, ""))
        self.assertTrue(restored, "terminal settings not restored")
        d.join()

if __name__ == "__main__":
    unittest.main()
