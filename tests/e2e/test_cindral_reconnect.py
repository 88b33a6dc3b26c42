"""cindral keeps an attach across a lost transport: connect over ssh and
attach-remote through meldrunctl start the transport again and attach the
same session, in a real terminal (tmux). The session is a shell on the
testbed session daemon; the same shell before and after (its $$ and a
variable set before the outage) shows nothing was lost but the connection.

Outage lengths are parameters: CINDRAL_OUTAGE_ATTEMPTS (failed attempts of
the stand-in transport while it is down), CINDRAL_STOP_SECONDS (how long
cindral and meldrunctl are stopped in the mesh test) and CINDRAL_CUT_SECONDS
(how long the client's link is cut in the namespace test)."""

import os
import re
import shlex
import signal
import subprocess
import time
import unittest

import test_cindral_remote as remote
from cindral_support import MSG_ATTACH, MSG_CREATE, MSG_INPUT, MSG_KILL_ON_DISCONNECT, MSG_RESIZE, u16, u32, \
    wait_until, WAIT

OUTAGE_ATTEMPTS = int(os.environ.get("CINDRAL_OUTAGE_ATTEMPTS", "3"))
STOP_SECONDS = float(os.environ.get("CINDRAL_STOP_SECONDS", "5"))
CUT_SECONDS = float(os.environ.get("CINDRAL_CUT_SECONDS", "10"))
# A stop this long outlasts the QUIC idle time-out (60 s on both sides):
# the connection is gone when the processes run again, so cindral
# reconnects instead of keeping the session.
OUTLASTS_IDLE = STOP_SECONDS >= 45

RECONNECTING = "\r\n[cindral: connection lost, reconnecting\u2026 Ctrl-\\ detaches]\r\n"
RECONNECTED = "[cindral: reconnected]\r\n"
LOST = "\ncindral: connection to daemon lost\n"

# meldrunctl attach as cindral relies on it, with an outage switch: while
# $FAKE_LOG/down exists an attempt fails the way meldrunctl does without a
# route. Every start is counted. With FAKE_ATTACH_CHILD the proxy runs as a
# child that outlives a killed meldrunctl (the stream stays open: only the
# transport's exit says it is gone).
FAKE_ATTACH = r"""#!/bin/sh
printf '%s\0' "$@" > "$FAKE_LOG/meldrunctl.attach.args"
echo $$ >> "$FAKE_LOG/attach.starts"
echo $$ > "$FAKE_LOG/attach.pid"
if [ -e "$FAKE_LOG/down" ]; then echo "meldrunctl: attach: no route" >&2; exit 1; fi
if [ -n "$FAKE_ATTACH_CHILD" ]; then "$TESTBED_PROXY" --stdio --socket "$FAKE_MESH_SOCKET"; exit $?; fi
exec "$TESTBED_PROXY" --stdio --socket "$FAKE_MESH_SOCKET"
"""

SHELL_SESSION = ["-session", "sh=PS1='$ ' exec /bin/sh", "-session", "main=echo hello-remote; exec cat"]


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return not remote._gone(pid)


def _children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], stdout=subprocess.PIPE, timeout=WAIT).stdout
    return [int(p) for p in out.split()]


class ShellChecks:
    """The same shell before and after, in the pane of remote.Remote."""

    def before(self):
        """Marks the shell: a variable and its pid. Returns the pid."""
        self.screen_has("$")
        self.t.send("MARK=kept-$$; echo before:$$", "Enter")
        m = wait_until(lambda: re.search(r"before:(\d+)\n", self.t.screen()), what="the shell's pid")
        return m.group(1)

    def after(self, pid, n=1):
        """The same shell after the outage: the pid and the variable."""
        self.t.send("echo after%d:$$:$MARK" % n, "Enter")
        m = wait_until(lambda: re.search(r"after%d:(\d+):(\S*)\n" % n, self.t.screen()), what="the shell again")
        self.assertEqual(m.groups(), (pid, "kept-" + pid))

    def after_outage(self, pid):
        """after, where the outage may yet be noticed: keystrokes typed
        before a reconnect went to the lost transport, so they are typed
        again once it is back."""
        for n in range(1, 4):
            seen = self.err().count(RECONNECTED)
            self.t.send("echo after%d:$$:$MARK" % n, "Enter")
            pattern = r"after%d:(\d+):(\S*)\n" % n
            got = wait_until(lambda: re.search(pattern, self.t.screen()) or self.err().count(RECONNECTED) > seen,
                             timeout=60, what="the shell again")
            if got is not True:
                self.assertEqual(got.groups(), (pid, "kept-" + pid))
                return
        self.fail("no answer after three reconnects: " + self.err())

    def err(self):
        return (self.file("err") or b"").decode(errors="replace")

    def reconnected(self):
        wait_until(lambda: RECONNECTED in self.err(), what="the reconnect")

    def cindral_pid(self):
        pane = int(self.t.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())
        return wait_until(lambda: [p for p in _children(pane) if _comm(p) == "cindral"], what="cindral")[0]

    def transports(self):
        """cindral's children: the transport, and replaced ones not yet
        collected."""
        return _children(self.cindral_pid())

    def reset_pane(self):
        if getattr(self, "t", None) is not None:
            self.t.close()
        for f in ("after", "status", "err", "log/attach.starts", "log/down"):
            path = os.path.join(self.dir, f)
            if os.path.exists(path):
                os.unlink(path)


def _descendants(pid):
    out = []
    for c in _children(pid):
        out += [c] + _descendants(c)
    return out


def _comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


class Shell(ShellChecks, remote.Remote):
    """A shell session, the stand-in meldrunctl with its outage switch."""

    daemon_flags = SHELL_SESSION

    def setUp(self):
        super().setUp()
        remote.write_script(os.path.join(self.bin, "meldrunctl"), FAKE_ATTACH)
        remote.login_files(os.path.join(self.home, ".config", "cindral"))

    def starts(self):
        data = self.file("log/attach.starts") or b""
        return [int(p) for p in data.split()]

    def set_down(self, down):
        path = os.path.join(self.log, "down")
        if down:
            open(path, "w").close()
        elif os.path.exists(path):
            os.unlink(path)

    def kill_transport(self):
        wait_until(lambda: self.starts(), what="the transport")
        os.kill(self.starts()[-1], signal.SIGKILL)


class ReconnectTest(Shell):
    def test_transport_killed(self):
        """The transport ends (its stream closes) or only its process ends
        (a child still holds the stream): either way the same session comes
        back, the grace is armed again, a resize goes out, and nothing is
        created."""
        for name, env in (("stream closes", {}), ("process ends", {"FAKE_ATTACH_CHILD": "1"})):
            with self.subTest(name):
                self.start_pane(["attach-remote", "--target", "alice/ws/shell", "--kill-grace", "30", "sh"], **env)
                pid = self.before()
                resizes = len(self.d.received(MSG_RESIZE))
                graces = len(self.d.received(MSG_KILL_ON_DISCONNECT))
                self.kill_transport()
                self.reconnected()
                self.assertEqual(self.err(), RECONNECTING + RECONNECTED)
                self.after(pid)
                self.assertEqual(len(self.starts()), 2)
                self.assertEqual(self.attached()[-2:], ["sh", "sh"])
                self.assertEqual([f["payload"] for f in self.d.received(MSG_KILL_ON_DISCONNECT)][graces:], [u32(30)])
                self.assertEqual(self.d.received(MSG_CREATE), [])
                # One row off and back, so the program sees a change.
                sizes = [f["payload"] for f in self.d.received(MSG_RESIZE)[resizes:]]
                self.assertEqual(sizes[:2], [u16(100) + u16(29), u16(100) + u16(30)])
                self.t.send("C-\\")
                self.assertEqual(self.finish(), (0, RECONNECTING + RECONNECTED + remote.DETACHED))
                for p in self.starts():
                    wait_until(lambda: not _alive(p), what="transport %d gone" % p)
                self.reset_pane()

    def test_connect_transports(self):
        """connect over ssh and Lima: the transport's processes killed, the
        same session back through a new one; the redial's ssh asks for
        nothing on the terminal."""
        cases = [("ssh", ["connect", "host", "sh"], "ssh"), ("lima", ["connect", "lima://dev/sh"], "limactl")]
        for name, args, prog in cases:
            with self.subTest(name):
                self.reset_pane()
                self.forget(prog)
                self.start_pane(args)
                pid = self.before()
                with open(os.path.join(self.log, prog + ".pid")) as f:
                    first = int(f.read())
                for p in [first] + _descendants(first):
                    os.kill(p, signal.SIGKILL)
                self.reconnected()
                self.after(pid)
                if prog == "ssh":
                    self.assertEqual(self.args_of("ssh")[:5], ["-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--"])
                self.t.send("C-\\")
                self.assertEqual(self.finish(), (0, RECONNECTING + RECONNECTED + remote.DETACHED))
                self.assertEqual(self.attached()[-2:], ["sh", "sh"])

    def test_outage_with_backoff(self):
        """While the transport cannot be started, attempts repeat; what is
        typed meanwhile is never sent; output of the session during the
        outage is on the screen after it."""
        self.start_pane(["attach-remote", "--target", "alice/ws/shell", "sh"])
        pid = self.before()
        flag = os.path.join(self.log, "written")
        self.t.send("(while [ ! -e %s ]; do sleep 0.05; done; echo during-outage) &" % flag, "Enter")
        self.screen_has("$")
        self.set_down(True)
        self.kill_transport()
        wait_until(lambda: len(self.starts()) >= 1 + OUTAGE_ATTEMPTS, timeout=WAIT + OUTAGE_ATTEMPTS * 3,
                   what="%d failed attempts" % OUTAGE_ATTEMPTS)
        self.t.send("typed-blind", "Enter")
        sent = self.inputs()
        open(flag, "w").close()
        n = len(self.starts())
        wait_until(lambda: len(self.starts()) > n, what="one more attempt")
        self.set_down(False)
        wait_until(lambda: RECONNECTED in self.err(), timeout=WAIT + 5, what="the reconnect")
        self.screen_has("during-outage")
        self.after(pid)
        self.assertNotIn(b"typed-blind", self.inputs())
        self.assertTrue(self.inputs().startswith(sent))
        # No attempt left behind: only the last transport runs.
        for p in self.starts()[:-1]:
            wait_until(lambda: not _alive(p), what="attempt %d gone" % p)
        self.t.send("C-\\")
        self.assertEqual(self.finish(), (0, RECONNECTING + RECONNECTED + remote.DETACHED))

    def test_endings_while_down(self):
        """The detach key, the end of input and the end of the session while
        reconnecting end cindral as they do today; no transport is left."""
        def session_gone():
            subprocess.run([self.cindral, "kill", "sh"], env=dict(self.env, CINDRAL_SOCKET=self.d.sock),
                           check=True, stdout=subprocess.DEVNULL, timeout=WAIT)
            self.set_down(False)

        cases = [
            ("detach key", lambda: self.t.send("C-\\"), 0, RECONNECTING + remote.DETACHED),
            ("session gone", session_gone, 1, RECONNECTING + '\ncindral: no session named "sh"\n' + remote.DETACHED),
        ]
        for name, action, status, err in cases:
            with self.subTest(name):
                self.start_pane(["attach-remote", "--target", "alice/ws/shell", "sh"])
                self.before()
                self.set_down(True)
                self.kill_transport()
                wait_until(lambda: len(self.starts()) >= 2, what="a failed attempt")
                action()
                self.assertEqual(self.finish(), (status, err))
                for p in self.starts():
                    wait_until(lambda: not _alive(p), what="transport %d gone" % p)
                self.reset_pane()


class TodayTest(Shell):
    """--no-reconnect, and the endings that never reconnect, keep today's
    texts and statuses."""

    daemon_flags = SHELL_SESSION + ["-session", "ends=echo ready; read line; exit 3"]

    def test_endings(self):
        def kill_ssh():
            self.screen_has("$")
            with open(os.path.join(self.log, "ssh.pid")) as f:
                ssh = int(f.read())
            # The stand-in ssh's shell runs the proxy under it.
            for p in _descendants(ssh):
                os.kill(p, signal.SIGKILL)

        def on_prompt(action):
            def run():
                self.screen_has("$")
                action()
            return run

        mesh = ["attach-remote", "--target", "alice/ws/shell"]
        cases = [
            ("no reconnect: attach-remote", mesh + ["--no-reconnect", "sh"], on_prompt(self.kill_transport), 1,
             LOST),
            ("no reconnect: connect", ["connect", "--no-reconnect", "host", "sh"], kill_ssh, 1, LOST),
            ("no reconnect: connect-console", ["connect-console", "--target", "alice/ws/shell", "--here",
                                                "--no-reconnect", "sh"], on_prompt(self.kill_transport), 1, LOST),
            ("detach", mesh + ["sh"], on_prompt(lambda: self.t.send("C-\\")), 0, remote.DETACHED),
            ("exit frame", mesh + ["ends"], lambda: (self.screen_has("ready"), self.t.send("Enter")), 3,
             remote.DETACHED),
            ("no such session", mesh + ["nope"], lambda: None, 1,
             '\ncindral: no session named "nope"\n' + remote.DETACHED),
            ("lost before the daemon answered", mesh + ["sh"], None, 1, LOST),
        ]
        for name, args, action, status, err in cases:
            with self.subTest(name):
                self.reset_pane()
                env = {}
                if action is None:
                    # The daemon side ends right after the attach request.
                    env["FAKE_MESH_SOCKET"] = self.dropping_daemon()
                    action = lambda: None
                self.start_pane(args, **env)
                action()
                # The transport's own complaints come first.
                got_status, got_err = self.finish()
                self.assertEqual((got_status, got_err[-len(err):]), (status, err))
                self.assertNotIn("reconnect", got_err)
                self.assertLessEqual(len(self.starts()), 1)

    def dropping_daemon(self):
        d = remote.Sessiond("-drop-after-attach")
        d.__enter__()
        self.addCleanup(d.__exit__, None, None, None)
        return d.sock


class RealSshReconnectTest(ShellChecks, remote.RealSshTest):
    """connect through a real OpenSSH server: the ssh client killed."""

    daemon_flags = SHELL_SESSION
    test_attach_in_tmux = test_socket_path_with_quote_and_start_daemon = None
    test_cannot_connect = test_cannot_connect_in_tmux = None

    def test_ssh_killed(self):
        self.start_pane(["connect", "localhost", "sh"])
        pid = self.before()
        first = self.transports()
        for p in first:
            os.kill(p, signal.SIGKILL)
        self.reconnected()
        self.after(pid)
        # The redial's ssh prompts for nothing.
        again = [p for p in self.transports() if p not in first]
        with open("/proc/%d/cmdline" % again[0], "rb") as f:
            argv = f.read().split(b"\0")
        self.assertIn(b"BatchMode=yes", argv)
        self.t.send("C-\\")
        self.assertEqual(self.finish(), (0, RECONNECTING + RECONNECTED + remote.DETACHED))
        for p in again:
            wait_until(lambda: not _alive(p), what="ssh %d gone" % p)


class RealMeshReconnectTest(ShellChecks, unittest.TestCase):
    """attach-remote with the built meldrunctl through the testbed mesh,
    whose workstation serves the shell session: the client's control
    session dropped by the Console, the client side stopped and continued,
    the terminal closed."""

    MESH_ARGS = ()

    @classmethod
    def setUpClass(cls):
        import mesh_support
        cls.ms = mesh_support
        remote.require_sessiond()
        if not os.access(mesh_support.MELDRUNCTL, os.X_OK) or not os.access(mesh_support.MESH_BIN, os.X_OK):
            raise unittest.SkipTest("meldrunctl or the testbed mesh not built")
        cls.d = remote.Sessiond(*SHELL_SESSION).__enter__()
        cls.root = remote.short_tempdir()
        try:
            cls.mesh = mesh_support.Mesh(("-client-state", os.path.join(cls.root, "client"),
                                          "-agent", "alice/ws1,shell=sessiond:" + cls.d.sock) + cls.MESH_ARGS)
        except BaseException:
            cls.d.__exit__(None, None, None)
            remote.shutil.rmtree(cls.root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mesh.stop()
        cls.d.__exit__(None, None, None)
        remote.shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.dir = remote.short_tempdir()
        self.addCleanup(remote.shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.bin)
        os.mkdir(self.home)
        self.cindral = os.path.join(self.bin, "cindral")
        remote.shutil.copy(remote.CINDRAL, self.cindral)
        os.symlink(os.path.abspath(self.ms.MELDRUNCTL), os.path.join(self.bin, "meldrunctl"))
        self.state = os.path.join(self.dir, "state")
        remote.shutil.copytree(self.mesh.state["client_state"], self.state)
        self.t = remote.Tmux()
        self.addCleanup(self.t.close)
        cmd = " ".join(shlex.quote(a) for a in [self.cindral, "attach-remote", "--state-dir", self.state,
                                                "--target", "alice/ws1/shell", "sh"])
        self.t.start("trap : INT; %s 2> %s; echo status=$? > %s" % (
            cmd, shlex.quote(os.path.join(self.dir, "err")), shlex.quote(os.path.join(self.dir, "status"))),
            env={"PATH": self.bin + ":/usr/bin:/bin", "HOME": self.home})

    file = remote.Remote.file

    def screen_has(self, text):
        return wait_until(lambda: text in self.t.screen(), timeout=60, what="%r on screen" % text)

    def attach_conns(self):
        return [e["conn"] for e in self.d.events() if e.get("dir") == "in" and e.get("type") == MSG_ATTACH]

    def closed(self, conn):
        return any(e.get("event") == "close" and e.get("conn") == conn for e in self.d.events())

    def detach(self):
        self.t.send("C-\\")
        wait_until(lambda: self.file("status") is not None, what="cindral to end")
        return self.file("status").decode().strip(), self.err()

    def test_control_session_dropped(self):
        pid = self.before()
        conns = self.attach_conns()
        self.mesh.drop("alice/term")
        wait_until(lambda: RECONNECTED in self.err(), timeout=60, what="the reconnect")
        self.after(pid)
        self.assertGreater(len(self.attach_conns()), len(conns))
        wait_until(lambda: self.closed(conns[-1]), what="the old connection closed at the far side")
        status, err = self.detach()
        self.assertEqual(status, "status=0")
        self.assertTrue(err.endswith(RECONNECTING + RECONNECTED + remote.DETACHED), err)

    def test_stopped_and_continued(self):
        """A closed lid: cindral and meldrunctl stopped, then continued. The
        same shell answers afterwards, reconnected or not."""
        pid = self.before()
        procs = [self.cindral_pid()] + self.transports()
        for p in procs:
            os.kill(p, signal.SIGSTOP)
        try:
            time.sleep(STOP_SECONDS)  # the outage itself, not a wait for an event
        finally:
            for p in procs:
                os.kill(p, signal.SIGCONT)
        self.after_outage(pid)
        status, err = self.detach()
        self.assertEqual(status, "status=0")
        self.assertTrue(err.endswith(remote.DETACHED), err)
        self.assertNotIn("connection to daemon lost", err)
        if OUTLASTS_IDLE:
            self.assertIn(RECONNECTING + RECONNECTED, err)
            return
        # A stop past the heartbeats' deadline is no reason to give up a
        # healthy session: meldrunctl checks once it runs again.
        self.assertNotIn("control stream", err)
        self.assertNotIn(RECONNECTING, err)

    def test_closed_terminal_frees_the_session(self):
        """The terminal goes away (a hangup for cindral and meldrunctl):
        meldrunctl closes its connection, so the far side lets the
        session's client go at once instead of when the path times out."""
        self.before()
        conn = self.attach_conns()[-1]
        procs = [self.cindral_pid()] + self.transports()
        self.t.tmux("kill-session", "-t", "t")
        started = time.monotonic()
        wait_until(lambda: self.closed(conn), what="the far side's connection to close")
        elapsed = time.monotonic() - started
        for p in procs:
            wait_until(lambda: not _alive(p), what="process %d gone" % p)
        if os.environ.get("CINDRAL_REPORT_TIMES"):
            print("closed terminal: far side freed after %.3f s" % elapsed)


class FastHeartbeatStopTest(RealMeshReconnectTest):
    """With one-second heartbeats a stop of a few seconds is far past the
    heartbeats' deadline: the session is kept when its check is answered,
    and ended within seconds when it is not (the Console frozen too), after
    which cindral attaches again."""

    MESH_ARGS = ("-heartbeat-seconds", "1")
    test_control_session_dropped = test_closed_terminal_frees_the_session = None

    def test_stopped_while_the_console_is_frozen(self):
        pid = self.before()
        procs = [self.cindral_pid()] + self.transports()
        console = self.mesh.proc.pid
        for p in procs + [console]:
            os.kill(p, signal.SIGSTOP)
        try:
            try:
                time.sleep(STOP_SECONDS)  # the outage itself, not a wait for an event
            finally:
                for p in procs:
                    os.kill(p, signal.SIGCONT)
            # The check after the stop goes unanswered: the session ends.
            wait_until(lambda: RECONNECTING in self.err(), timeout=60, what="the unanswered check")
            if OUTLASTS_IDLE:
                self.assertIn("meldrunctl: control stream: ", self.err())
            else:
                self.assertIn("meldrunctl: control stream: i/o timeout\n", self.err())
        finally:
            os.kill(console, signal.SIGCONT)
        wait_until(lambda: RECONNECTED in self.err(), timeout=60, what="the reconnect")
        self.after_outage(pid)
        status, err = self.detach()
        self.assertEqual(status, "status=0")
        self.assertTrue(err.endswith(RECONNECTING + RECONNECTED + remote.DETACHED), err)


class ConsoleRestartTest(ShellChecks, unittest.TestCase):
    """The Console killed and started again on the same address, its
    workstation agent apart (it comes back by itself): cindral attaches the
    same session once the workstation is reachable again."""

    def setUp(self):
        import json
        import mesh_support
        from process_support import stop_process
        self.ms = mesh_support
        remote.require_sessiond()
        if not os.access(mesh_support.MELDRUNCTL, os.X_OK) or not os.access(mesh_support.MESH_BIN, os.X_OK):
            self.skipTest("meldrunctl or the testbed mesh not built")
        self.d = remote.Sessiond(*SHELL_SESSION).__enter__()
        self.addCleanup(self.d.__exit__, None, None, None)
        self.dir = remote.short_tempdir()
        self.addCleanup(remote.shutil.rmtree, self.dir, True)
        self.stop_process = stop_process
        self.console = self.start_console("127.0.0.1:0")
        with open(os.path.join(self.dir, "console.json")) as f:
            self.control = json.load(f)["control_addr"]
        agent = subprocess.Popen([mesh_support.MESH_BIN, "-connect", self.control,
                                  "-ca-dir", os.path.join(self.dir, "ca"),
                                  "-agent", "alice/ws1,shell=sessiond:" + self.d.sock,
                                  "-state-file", os.path.join(self.dir, "agent.json")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, agent)
        wait_until(lambda: os.path.exists(os.path.join(self.dir, "agent.json")), what="the agent")
        self.bin = os.path.join(self.dir, "bin")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.bin)
        os.mkdir(self.home)
        self.cindral = os.path.join(self.bin, "cindral")
        remote.shutil.copy(remote.CINDRAL, self.cindral)
        os.symlink(os.path.abspath(mesh_support.MELDRUNCTL), os.path.join(self.bin, "meldrunctl"))
        self.t = remote.Tmux()
        self.addCleanup(self.t.close)
        cmd = " ".join(shlex.quote(a) for a in [self.cindral, "attach-remote", "--state-dir",
                                                os.path.join(self.dir, "client"), "--target", "alice/ws1/shell",
                                                "sh"])
        self.t.start("trap : INT; %s 2> %s; echo status=$? > %s" % (
            cmd, shlex.quote(os.path.join(self.dir, "err")), shlex.quote(os.path.join(self.dir, "status"))),
            env={"PATH": self.bin + ":/usr/bin:/bin", "HOME": self.home})

    def start_console(self, listen):
        state = os.path.join(self.dir, "console.json")
        if os.path.exists(state):
            os.unlink(state)
        p = subprocess.Popen([self.ms.MESH_BIN, "-listen", listen, "-ca-dir", os.path.join(self.dir, "ca"),
                              "-state-file", state, "-client-state", os.path.join(self.dir, "client")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_process, p)
        wait_until(lambda: os.path.exists(state) and os.path.getsize(state) > 0 or p.poll() is not None,
                   what="the Console")
        self.assertIsNone(p.poll(), "the Console did not start")
        return p

    file = remote.Remote.file
    screen_has = RealMeshReconnectTest.screen_has

    def test_console_restarted(self):
        pid = self.before()
        self.stop_process(self.console)
        wait_until(lambda: RECONNECTING in self.err(), timeout=60, what="the loss noticed")
        self.console = self.start_console(self.control)
        wait_until(lambda: RECONNECTED in self.err(), timeout=60, what="the reconnect")
        self.after(pid)
        self.t.send("C-\\")
        wait_until(lambda: self.file("status") is not None, what="cindral to end")
        self.assertEqual(self.file("status"), b"status=0\n")
        self.assertTrue(self.err().endswith(RECONNECTING + RECONNECTED + remote.DETACHED), self.err())


class LinkCutTest(ShellChecks, unittest.TestCase):
    """The client's link cut for CINDRAL_CUT_SECONDS and restored, in
    network namespaces: the Console public, the workstation agent and the
    client each behind their own NAT router (port-keeping ones give a
    direct path, port-changing ones leave the relay). The cut is at the
    client's router, so the client's own address and routes stay."""

    CONSOLE_ARGS = []

    @classmethod
    def setUpClass(cls):
        import mesh_support
        import netns_support
        cls.ms, cls.ns = mesh_support, netns_support
        if not os.access(mesh_support.MELDRUNCTL, os.X_OK) or not os.access(mesh_support.MESH_BIN, os.X_OK):
            raise unittest.SkipTest("meldrunctl or the testbed mesh not built")
        reason = netns_support.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        remote.require_sessiond()

    def start(self, nat):
        ns = self.ns
        self.d = remote.Sessiond(*SHELL_SESSION).__enter__()
        self.addCleanup(self.d.__exit__, None, None, None)
        self.dir = remote.short_tempdir()
        self.addCleanup(remote.shutil.rmtree, self.dir, True)
        self.topo = ns.NatTopology(nat)
        self.addCleanup(self.topo.close)
        d, net = self.dir, self.topo.net
        console = net.spawn(self.topo.public, [
            self.ms.MESH_BIN, "-non-loopback", "-listen", ns.CONSOLE_IP + ":0", "-ca-dir", os.path.join(d, "ca"),
            "-state-file", os.path.join(d, "console.json"), "-client-state", os.path.join(d, "client")] +
            self.CONSOLE_ARGS)
        state = ns.wait_file(os.path.join(d, "console.json"), console, WAIT, "the Console")
        agent = net.spawn(self.topo.home["a"], [
            self.ms.MESH_BIN, "-connect", state["control_addr"], "-non-loopback", "-ca-dir", os.path.join(d, "ca"),
            "-agent", "alice/ws1,shell=sessiond:" + self.d.sock, "-agent-bind", self.topo.home_ip["a"] + ":0",
            "-state-file", os.path.join(d, "ws.json")])
        ns.wait_file(os.path.join(d, "ws.json"), agent, WAIT, "the workstation agent")
        self.bin = os.path.join(d, "bin")
        self.home = os.path.join(d, "home")
        os.mkdir(self.bin)
        os.mkdir(self.home)
        self.cindral = os.path.join(self.bin, "cindral")
        remote.shutil.copy(remote.CINDRAL, self.cindral)
        os.symlink(os.path.abspath(self.ms.MELDRUNCTL), os.path.join(self.bin, "meldrunctl"))
        self.t = remote.Tmux()
        self.addCleanup(self.t.close)
        cmd = " ".join(shlex.quote(a) for a in [
            ns.tool("ip"), "netns", "exec", self.topo.home["b"], "env", "PATH=%s:/usr/bin:/bin" % self.bin,
            "HOME=" + self.home, self.cindral, "attach-remote", "--state-dir", os.path.join(d, "client"),
            "--target", "alice/ws1/shell", "sh"])
        self.t.start("trap : INT; %s 2> %s; echo status=$? > %s" % (
            cmd, shlex.quote(os.path.join(d, "err")), shlex.quote(os.path.join(d, "status"))))

    file = remote.Remote.file
    screen_has = RealMeshReconnectTest.screen_has

    def cut(self, nat):
        self.start(nat)
        pid = self.before()
        router = self.topo.router["b"]
        self.topo.net.ip(router, ["link", "set", "lan", "down"])
        try:
            time.sleep(CUT_SECONDS)  # the outage itself, not a wait for an event
        finally:
            self.topo.net.ip(router, ["link", "set", "lan", "up"])
        self.after_outage(pid)
        self.t.send("C-\\")
        wait_until(lambda: self.file("status") is not None, what="cindral to end")
        self.assertEqual(self.file("status"), b"status=0\n", self.err())
        self.assertTrue(self.err().endswith(remote.DETACHED), self.err())
        self.assertNotIn("connection to daemon lost", self.err())
        if self.CONSOLE_ARGS:
            self.assertIn(RECONNECTING + RECONNECTED, self.err())

    def test_link_cut_relay(self):
        self.cut({"a": "symmetric", "b": "symmetric"})

    def test_link_cut_direct(self):
        self.cut({"a": "cone", "b": "cone"})


class FastHeartbeatLinkCutTest(LinkCutTest):
    """With one-second heartbeats the cut ends meldrunctl's control
    session, so cindral attaches again through the NAT once the link is
    back."""

    CONSOLE_ARGS = ["-heartbeat-seconds", "1"]


if __name__ == "__main__":
    unittest.main()
