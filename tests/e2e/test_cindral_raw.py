"""Raw attach against a scripted daemon, on a pseudo-terminal: the frame-level
cases a real daemon does not produce on demand (empty exit payload, frames
after the exit, unknown types, oversized frames, a frame split into single
bytes, a terminal without a size)."""

import unittest

from cindral_support import (MSG_ATTACH, MSG_INPUT, MSG_RESIZE, PtyCindral, ScriptedDaemon, frame,
                             require_cindral, u16, u32, wait_until)

MSG_OUTPUT = 12
MSG_EXIT = 8
MSG_TITLE = 4
DETACHED = "\n[cindral: detached]\n"
LOST = "\ncindral: connection to daemon lost\n"


def attach_then(body):
    """A script: wait for the attach and the first resize, then run body."""

    def script(conn):
        conn.recv_until(MSG_ATTACH)
        conn.recv_until(MSG_RESIZE)
        body(conn)
        # Keep the connection until the client closes it.
        while True:
            conn.recv()

    return script


class RawAttachFramesTest(unittest.TestCase):
    def setUp(self):
        require_cindral()

    def run_case(self, script, session="main", cols=80, rows=24, during=None, **pty_opts):
        d = ScriptedDaemon(script)
        self.addCleanup(d.close)
        c = PtyCindral(d.sock, session, cols, rows, **pty_opts)
        if during is not None:
            during(c, d)
        status, err, restored = c.finish()
        d.join()
        if c.master is not None:  # else the terminal is gone
            self.assertTrue(restored, "terminal settings not restored")
        return status, err, c.screen, d.conn.frames

    def test_exit_frames(self):
        cases = [
            ("status 3", frame(MSG_EXIT, u32(3)), 3),
            ("empty payload is status 0", frame(MSG_EXIT), 0),
            ("short payload is status 0", frame(MSG_EXIT, b"\0\0\7"), 0),
            ("only the low 8 bits survive", frame(MSG_EXIT, u32(256 + 7)), 7),
        ]
        for name, exit_frame, want in cases:
            with self.subTest(name):
                status, err, _, frames = self.run_case(attach_then(lambda conn: conn.send(exit_frame)))
                self.assertEqual((status, err), (want, DETACHED))
                self.assertEqual([f for f in frames if f[0] == 135], [], "no detach frame after an exit")

    def test_frames_after_exit_in_the_same_read_are_handled(self):
        burst = frame(MSG_OUTPUT, b"before|") + frame(MSG_EXIT, u32(5)) + frame(MSG_OUTPUT, b"after-exit")
        status, err, screen, _ = self.run_case(attach_then(lambda conn: conn.send(burst)))
        self.assertEqual((status, err), (5, DETACHED))
        self.assertIn(b"before|after-exit", screen)

    def test_unknown_types_are_ignored_and_split_frames_join(self):
        data = frame(99, b"junk") + frame(11, b"late hello") + frame(MSG_OUTPUT, b"one byte at a time") + \
            frame(MSG_EXIT, u32(0))

        def body(conn):
            for b in data:
                conn.send(bytes([b]))

        status, err, screen, _ = self.run_case(attach_then(body))
        self.assertEqual((status, err), (0, DETACHED))
        self.assertIn(b"one byte at a time", screen)
        self.assertNotIn(b"junk", screen)

    def test_stream_failures_are_a_lost_connection(self):
        cases = [
            ("closed after attach", None),
            ("header over 4 MiB", bytes([MSG_OUTPUT]) + u32(4194305) + b"xx"),
            ("closed inside a frame", frame(MSG_OUTPUT, b"partial")[:-3]),
        ]
        for name, data in cases:
            with self.subTest(name):
                def script(conn, data=data):
                    conn.recv_until(MSG_ATTACH)
                    conn.recv_until(MSG_RESIZE)
                    if data:
                        conn.send(data)
                    # returning closes the connection

                status, err, _, _ = self.run_case(script)
                self.assertEqual((status, err), (1, LOST))

    def test_error_frame(self):
        status, err, _, _ = self.run_case(attach_then(lambda conn: conn.send(frame(9, b"session ended badly"))))
        self.assertEqual((status, err), (1, "\ncindral: session ended badly\n" + DETACHED))

    def test_titles(self):
        t95 = b"a" * 94 + b"\x1b"
        out = frame(MSG_TITLE, t95) + frame(MSG_TITLE, b"b" * 96) + frame(MSG_TITLE, b"x\x07y\x9bz") + \
            frame(MSG_EXIT, u32(0))
        status, _, screen, _ = self.run_case(attach_then(lambda conn: conn.send(out)))
        self.assertEqual(status, 0)
        self.assertIn(b"\x1b]2;" + b"a" * 94 + b"\x07", screen)
        self.assertNotIn(b"b" * 96, screen)
        # C0 controls go, bytes from 0x80 up stay.
        self.assertIn(b"\x1b]2;xy\x9bz\x07", screen)

    def test_stop_signals_restore_the_terminal_first(self):
        import signal
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig.name):
                def during(c, d):
                    c.read_until(b"attached")
                    c.proc.send_signal(sig)

                status, err, screen, frames = self.run_case(
                    attach_then(lambda conn: conn.send(frame(MSG_OUTPUT, b"attached"))), during=during)
                # The signal still ends the process, after the terminal is back
                # (run_case checked the settings).
                self.assertEqual(status, -sig)
                self.assertEqual(err, "")
                self.assertTrue(screen.endswith(b"\x1b[0m\x1b[?25h"), screen[-40:])
                self.assertEqual([f for f in frames if f[0] == 135], [])

    def test_raw_mode_clears_exactly_the_listed_flags(self):
        import termios as T
        iclear = T.IGNBRK | T.BRKINT | T.PARMRK | T.ISTRIP | T.INLCR | T.IGNCR | T.ICRNL | T.IXON
        lclear = T.ECHO | T.ECHONL | T.ICANON | T.ISIG | T.IEXTEN

        def prepare(tc):
            # Every flag raw mode clears is set beforehand, and a 7-bit
            # character size with parity, so each change is visible; IXANY,
            # ONLCR and ECHOE are not on the list and must stay.
            tc[0] |= iclear | T.IXANY
            tc[1] |= T.OPOST | T.ONLCR
            tc[2] = (tc[2] & ~T.CSIZE) | T.CS7 | T.PARENB
            tc[3] |= lclear | T.ECHOE
            tc[6][T.VMIN], tc[6][T.VTIME] = 4, 3
            return tc

        seen = {}

        def during(c, d):
            wait_until(lambda: d.conn is not None and any(f[0] == MSG_RESIZE for f in d.conn.frames),
                       what="first resize")
            seen["before"], seen["raw"] = c.before, c.settings()
            c.type(b"\x1c")

        status, err, _, _ = self.run_case(attach_then(lambda conn: None), during=during, prepare=prepare)
        self.assertEqual((status, err), (0, DETACHED))
        before, raw = seen["before"], seen["raw"]
        self.assertEqual(raw[0], before[0] & ~iclear)
        self.assertEqual(raw[1], before[1] & ~T.OPOST)
        self.assertEqual(raw[2], (before[2] & ~(T.CSIZE | T.PARENB)) | T.CS8)
        self.assertEqual(raw[3], before[3] & ~lclear)
        self.assertEqual(raw[6][T.VMIN], 1)
        self.assertEqual(raw[6][T.VTIME], 0)

    def test_burst_starting_with_the_detach_key(self):
        def during(c, d):
            wait_until(lambda: d.conn is not None and any(f[0] == MSG_RESIZE for f in d.conn.frames),
                       what="first resize")
            c.type(b"\x1cxy")

        def script(conn):
            conn.recv_until(MSG_ATTACH)
            conn.recv_until(MSG_RESIZE)
            while True:
                conn.recv()

        status, err, _, frames = self.run_case(script, during=during)
        self.assertEqual((status, err), (0, DETACHED))
        after_resize = frames[[f[0] for f in frames].index(MSG_RESIZE) + 1:]
        self.assertEqual(after_resize, [(135, b"")])

    def test_end_of_input_detaches_without_a_detach_frame(self):
        def during(c, d):
            c.read_until(b"ready")
            c.close_master()

        def script(conn):
            conn.recv_until(MSG_ATTACH)
            conn.send(frame(MSG_OUTPUT, b"ready"))
            while True:
                conn.recv()

        # Not the controlling terminal: closing the master side is then an
        # end of input rather than a hangup signal. The terminal is gone
        # afterwards, so its settings cannot be compared.
        status, err, _, frames = self.run_case(script, during=during, ctty=False)
        self.assertEqual((status, err), (0, DETACHED))
        self.assertNotIn(135, [f[0] for f in frames])

    def test_window_without_rows_sends_no_resize(self):
        def script(conn):
            conn.recv_until(MSG_ATTACH)
            conn.send(frame(MSG_OUTPUT, b"ready"))
            # The first frame after the attach is the typed key: no resize
            # went out for a terminal of 0 rows.
            f = conn.recv()
            assert f == (MSG_INPUT, b"k"), f
            # A real size later goes out.
            f = conn.recv()
            assert f == (MSG_RESIZE, u16(90) + u16(30)), f
            conn.send(frame(MSG_EXIT, u32(0)))
            while True:
                conn.recv()

        def during(c, d):
            c.read_until(b"ready")
            c.type(b"k")
            wait_for_input(d)
            c.resize(90, 30)

        status, err, _, _ = self.run_case(script, rows=0, during=during)
        self.assertEqual((status, err), (0, DETACHED))


def wait_for_input(d):
    from cindral_support import wait_until
    wait_until(lambda: d.conn is not None and any(f[0] == MSG_INPUT for f in d.conn.frames), what="typed key")


if __name__ == "__main__":
    unittest.main()
