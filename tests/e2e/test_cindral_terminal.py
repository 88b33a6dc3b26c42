"""cindral attach in a real terminal (tmux) against the testbed session
daemon. Every test checks that the terminal settings after cindral are the
ones from before it."""

import os
import shlex
import shutil
import unittest

from cindral_support import (CINDRAL, MSG_ATTACH, MSG_DETACH, MSG_INPUT, MSG_RESIZE, Sessiond, Tmux,
                             require_sessiond, short_tempdir, u16, wait_until)

PANE_SCRIPT = """
cd {dir}
stty -g > before
{cindral} attach {args} 2> err
echo $? > status.tmp; mv status.tmp status
stty -g > after.tmp; mv after.tmp after
"""


class AttachInTmuxTest(unittest.TestCase):
    def setUp(self):
        require_sessiond()
        if shutil.which("tmux") is None:
            raise AssertionError("tmux is required for the terminal tests")

    def attach(self, daemon_flags, args, cols=100, rows=30):
        """Starts a daemon and, in a fresh tmux pane, cindral attach; waits
        until cindral is in raw mode (its first resize reached the daemon)."""
        self.d = Sessiond(*daemon_flags)
        self.d.__enter__()
        self.addCleanup(self.d.__exit__, None, None, None)
        self.t = Tmux(cols, rows)
        self.addCleanup(self.t.close)
        script = PANE_SCRIPT.format(dir=shlex.quote(self.d.dir), cindral=shlex.quote(CINDRAL),
                                    args=" ".join(shlex.quote(a) for a in args))
        self.t.start(script, env={"CINDRAL_SOCKET": self.d.sock})

    def wait_raw(self):
        return wait_until(lambda: self.d.received(MSG_RESIZE), what="first resize")

    def file(self, name):
        path = os.path.join(self.d.dir, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def finish(self):
        """Waits for cindral to end; returns (status, stderr text) after
        checking the terminal settings were restored."""
        wait_until(lambda: self.file("after") is not None, what="cindral to exit")
        before, after = self.file("before"), self.file("after")
        self.assertTrue(before.strip())
        self.assertEqual(after, before, "terminal settings changed")
        return int(self.file("status")), self.file("err").decode(errors="replace")

    def screen_has(self, text):
        return wait_until(lambda: text in self.t.screen(), what="%r on screen" % text)

    def inputs(self):
        return b"".join(f["payload"] for f in self.d.received(MSG_INPUT))

    def test_output_keystrokes_and_detach(self):
        self.attach(["-session", "main=echo hello-from-session; exec cat"], ["main"])
        resize = self.wait_raw()
        self.assertEqual(resize[0]["payload"], u16(100) + u16(30))
        self.assertEqual([f["payload"] for f in self.d.received(MSG_ATTACH)], [b"main"])
        self.screen_has("hello-from-session")

        self.t.send("typed words", "Enter")
        wait_until(lambda: self.inputs() == b"typed words\r", what="keystrokes at the daemon")
        # The PTY echoes the line and cat prints it back: twice on screen.
        wait_until(lambda: self.t.screen().count("typed words") == 2, what="echo from the session")

        self.t.send("C-\\")
        status, err = self.finish()
        self.assertEqual(status, 0)
        self.assertEqual(err, "\n[cindral: detached]\n")
        wait_until(lambda: self.d.received(MSG_DETACH), what="detach at the daemon")
        self.assertEqual(len(self.d.received(MSG_DETACH)), 1)
        self.assertEqual(self.inputs(), b"typed words\r")

    def test_detach_key_in_a_burst(self):
        self.attach(["-session", "main=exec cat"], ["main"])
        self.wait_raw()
        self.t.send_hex(b"ab\x1ccd")
        status, err = self.finish()
        self.assertEqual((status, err), (0, "\n[cindral: detached]\n"))
        wait_until(lambda: self.d.received(MSG_DETACH), what="detach at the daemon")
        # Bytes before the key go out as input, the ones after it are dropped.
        self.assertEqual(self.inputs(), b"ab")
        self.assertEqual(len(self.d.received(MSG_DETACH)), 1)

    def test_control_keys_reach_the_session(self):
        # With ISIG off, Ctrl-C is a byte for the session, not a signal for
        # cindral: the session's program gets the SIGINT.
        self.attach(["-session", "main=trap 'echo got-interrupt' INT; while :; do sleep 0.05; done"], ["main"])
        self.wait_raw()
        self.t.send("C-c")
        wait_until(lambda: b"\x03" in self.inputs(), what="Ctrl-C at the daemon")
        self.screen_has("got-interrupt")
        self.t.send("C-\\")
        status, err = self.finish()
        self.assertEqual((status, err), (0, "\n[cindral: detached]\n"))

    def test_resize_reaches_the_daemon(self):
        self.attach(["-session", "main=exec cat"], ["main"])
        self.wait_raw()
        self.t.resize(90, 20)
        wait_until(lambda: any(f["payload"] == u16(90) + u16(20) for f in self.d.received(MSG_RESIZE)),
                   what="resize to 90x20")
        self.t.resize(120, 40)
        wait_until(lambda: self.d.received(MSG_RESIZE)[-1]["payload"] == u16(120) + u16(40),
                   what="resize to 120x40")
        self.t.send("C-\\")
        status, err = self.finish()
        self.assertEqual((status, err), (0, "\n[cindral: detached]\n"))

    def test_titles(self):
        cases = [
            ("from the program", ["-session", r"main=printf '\033]2;my title\007'; echo ready; exec cat"],
             "my title"),
            ("control bytes dropped", ["-session", "main=echo ready; exec cat", "-title", r"main=a\x01b\ec\x7fd"],
             "abcd"),
            ("95 bytes set", ["-session", "main=echo ready; exec cat", "-title", "main=" + "t" * 95], "t" * 95),
        ]
        for name, flags, want in cases:
            with self.subTest(name):
                self.attach(flags, ["main"])
                self.wait_raw()
                self.screen_has("ready")
                wait_until(lambda: self.t.pane_title() == want, what="pane title %r" % want)
                self.t.send("C-\\")
                status, err = self.finish()
                self.assertEqual((status, err), (0, "\n[cindral: detached]\n"))
                self.doCleanups()

    def test_title_of_96_bytes_is_ignored(self):
        self.attach(["-session", "main=echo ready; exec cat", "-title", "main=" + "u" * 96], ["main"])
        self.wait_raw()
        # The title frame comes before the output; once the output shows,
        # the title has been handled.
        self.screen_has("ready")
        self.assertNotIn("uuuu", self.t.pane_title())
        self.t.send("C-\\")
        self.assertEqual(self.finish(), (0, "\n[cindral: detached]\n"))

    def test_exit_status_of_the_session(self):
        self.attach(["-session", "main=read x; exit 3"], ["main"])
        self.wait_raw()
        self.t.send("go", "Enter")
        status, err = self.finish()
        self.assertEqual(status, 3)
        # A session that ended still reports a detach.
        self.assertEqual(err, "\n[cindral: detached]\n")

    def test_dropped_connection(self):
        self.attach(["-session", "main=exec cat", "-drop-after-attach"], ["main"])
        status, err = self.finish()
        self.assertEqual(status, 1)
        self.assertEqual(err, "\ncindral: connection to daemon lost\n")

    def test_error_frame(self):
        self.attach(["-session", "main=exec cat"], ["nope"])
        status, err = self.finish()
        self.assertEqual(status, 1)
        # The daemon's text, then the loop's normal end.
        self.assertEqual(err, '\ncindral: no session named "nope"\n\n[cindral: detached]\n')

    def test_daemon_without_raw_attach(self):
        self.attach(["-session", "main=exec cat", "-no-raw-attach"], ["main"])
        status, err = self.finish()
        self.assertEqual(status, 1)
        self.assertEqual(err, "cindral: daemon does not support raw attach; upgrade cindral-daemon\n"
                              "cindral: protocol handshake failed\n")

    def test_daemon_stops_while_attached(self):
        self.attach(["-session", "main=exec cat"], ["main"])
        self.wait_raw()
        self.d.stop()
        status, err = self.finish()
        # The daemon ends its sessions on the way out: either an exit frame
        # (the session's status) or the closed stream (lost), never a hang.
        self.assertIn(err, ["\n[cindral: detached]\n", "\ncindral: connection to daemon lost\n"])
        self.assertNotEqual(status, 0)

    def test_screen_matches_running_the_program_directly(self):
        # The same program, once straight in a pane and once in a session
        # seen through cindral: the screens (text, colours, attributes and
        # the cursor) must be the same.
        program = "\n".join([
            "read x",
            r"printf '\033[1;31mred bold\033[0m plain \033[4munder\033[0m \033[7minverse\033[0m\n'",
            r"printf 'tab\there\n'",
            r"printf '\033[5;10Hat 5,10'",
            r"printf '\033[4;1H\033[Kline 4 rewritten'",
            r"printf '\033[8;1H\342\200\246 unicode \303\251\n'",
            r"printf '\033[38;5;82mcolour 82\033[0m \033[48;2;10;20;30mtrue colour\033[0m\n'",
            "seq 1 3",
            r"printf '\033[12;40Hcursor here'",
            "exec sleep 100",
        ]) + "\n"
        pdir = short_tempdir()
        self.addCleanup(shutil.rmtree, pdir, True)
        path = os.path.join(pdir, "program")
        with open(path, "w") as f:
            f.write(program)
        self.attach(["-session", "main=exec sh " + shlex.quote(path), "-scrollback", "0"], ["main"])
        self.wait_raw()
        direct = Tmux(100, 30)
        self.addCleanup(direct.close)
        direct.start("exec sh " + shlex.quote(path))
        for t in (direct, self.t):
            t.send("Enter")
        wait_until(lambda: "cursor here" in self.t.screen() and "cursor here" in direct.screen(),
                   what="the program's output in both panes")

        def view(t):
            return (t.tmux("capture-pane", "-p", "-e", "-t", "t"),
                    t.tmux("display-message", "-p", "-t", "t", "#{cursor_x},#{cursor_y}"))

        wait_until(lambda: view(self.t) == view(direct), timeout=5, what="equal screens")
        screen = view(self.t)[0]
        self.assertIn("red bold", screen)
        self.assertIn("\x1b[38;5;82mcolour 82", screen)
        self.assertIn("line 4 rewritten", screen)
        self.t.send("C-\\")
        self.assertEqual(self.finish(), (0, "\n[cindral: detached]\n"))

    def test_large_output(self):
        # 20000 lines through the attach loop, the last ones on screen.
        self.attach(["-session", "main=read x; seq 1 20000; echo end-of-seq; exec cat", "-scrollback", "0"],
                    ["main"])
        self.wait_raw()
        self.t.send("Enter")
        self.screen_has("end-of-seq")
        self.assertIn("20000", self.t.screen())
        self.t.send("C-\\")
        self.assertEqual(self.finish(), (0, "\n[cindral: detached]\n"))


if __name__ == "__main__":
    unittest.main()
