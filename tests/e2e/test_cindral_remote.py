"""cindral's remote transports: connect over ssh and Lima, attach-remote,
connect-console, list and kill with --target through meldrunctl attach, and
the identity steps around them (state directory, login, enrolment, picker).

No network: ssh, limactl and meldrunctl are stand-in scripts first on PATH
(and beside a copy of cindral) that record their argument vectors and join
their standard input and output to the testbed session daemon through the
testbed's stdio proxy."""

import os
import shlex
import shutil
import stat
import subprocess
import unittest

from cindral_support import (CINDRAL, MSG_ATTACH, MSG_DETACH, MSG_INPUT, MSG_KILL, MSG_KILL_ON_DISCONNECT,
                             MSG_LIST2, MSG_RESIZE, PROXY, Sessiond, Tmux, require_sessiond, short_tempdir,
                             u16, u32, wait_until, WAIT)

# ssh as far as cindral relies on it: options end at "--", then the host,
# then words that are joined with spaces into one line for the remote
# user's shell. The host "unreachable" fails the way ssh does.
FAKE_SSH = r"""#!/bin/sh
printf '%s\0' "$@" > "$FAKE_LOG/ssh.args"
echo $$ > "$FAKE_LOG/ssh.pid"
[ "$1" = "--" ] && shift
host=$1; shift
if [ "$host" = "unreachable" ]; then
  echo "ssh: connect to host unreachable port 22: Connection refused" >&2
  exit 255
fi
if [ -n "$FAKE_SSH_EARLY" ]; then exit "$FAKE_SSH_EARLY"; fi
/bin/sh -c "$*"
rc=$?
if [ -n "$FAKE_SSH_STATUS" ]; then exit "$FAKE_SSH_STATUS"; fi
exit $rc
"""

# limactl shell INSTANCE -- WORDS: the words run in the guest as they are.
FAKE_LIMACTL = r"""#!/bin/sh
printf '%s\0' "$@" > "$FAKE_LOG/limactl.args"
[ "$1" = "shell" ] || exit 2
[ "$3" = "--" ] || exit 2
shift 3
exec "$@"
"""

# The far side's programs. cindral-daemon only leaves a mark; the proxy
# records its arguments and whether the daemon was started before it.
FAKE_PROXY = r"""#!/bin/sh
printf '%s\0' "$@" > "$FAKE_LOG/proxy.args"
[ -e "$FAKE_LOG/daemon.args" ] && echo after-daemon > "$FAKE_LOG/proxy.order"
exec "$TESTBED_PROXY" "$@"
"""
FAKE_DAEMON = r"""#!/bin/sh
printf '%s\0' "$@" > "$FAKE_LOG/daemon.args"
"""

# meldrunctl as cindral relies on it: attach joins stdio to the target's
# session daemon (here: the testbed proxy to FAKE_MESH_SOCKET); workstations
# prints a prepared table; client login writes the four login files when
# FAKE_LOGIN_OK is set.
FAKE_MELDRUNCTL = r"""#!/bin/sh
cmd=$1
[ "$cmd" = client ] && cmd="client-$2"
printf '%s\0' "$@" > "$FAKE_LOG/meldrunctl.$cmd.args"
case "$cmd" in
attach)
  if [ -n "$FAKE_ATTACH_EARLY" ]; then echo "meldrunctl: attach: no route" >&2; exit "$FAKE_ATTACH_EARLY"; fi
  "$TESTBED_PROXY" --stdio --socket "$FAKE_MESH_SOCKET"
  rc=$?
  if [ -n "$FAKE_ATTACH_STATUS" ]; then exit "$FAKE_ATTACH_STATUS"; fi
  exit $rc ;;
workstations)
  cat "$FAKE_LOG/workstations.txt" ;;
client-login)
  while [ $# -gt 0 ]; do [ "$1" = -state-dir ] && dir=$2; shift; done
  [ -n "$FAKE_LOGIN_OK" ] || { echo "meldrunctl: login refused" >&2; exit 1; }
  mkdir -p "$dir" && for f in cert.pem key.pem settings.json ca.pem; do echo x > "$dir/$f"; done ;;
client-enroll) ;;
*) exit 2 ;;
esac
"""

PANE_SCRIPT = """
export PATH={path}
cd {dir}
stty -g > before
{cmd} 2> err
echo $? > status.tmp; mv status.tmp status
stty -g > after.tmp; mv after.tmp after
"""

DETACHED = "\n[cindral: detached]\n"


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU)


def login_files(dir_, with_ca=True):
    os.makedirs(dir_, exist_ok=True)
    for f in ("cert.pem", "key.pem", "settings.json") + (("ca.pem",) if with_ca else ()):
        with open(os.path.join(dir_, f), "w") as fh:
            fh.write("x")


class Remote(unittest.TestCase):
    """A session daemon, a copy of cindral with the stand-in meldrunctl
    beside it, and a bin directory of stand-ins first on PATH."""

    daemon_flags = ["-session", "main=echo hello-remote; exec cat", "-session", "work=echo in-work; exec cat"]

    def setUp(self):
        require_sessiond()
        self.d = Sessiond(*self.daemon_flags)
        self.d.__enter__()
        self.addCleanup(self.d.__exit__, None, None, None)
        self.dir = short_tempdir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        self.log = os.path.join(self.dir, "log")
        self.home = os.path.join(self.dir, "home")
        for d in (self.bin, self.log, self.home):
            os.mkdir(d)
        # The far side runs a login shell (sh -lc), whose system profile
        # resets PATH; the user's own profile puts the far-side programs on
        # it, as it would on a real host.
        with open(os.path.join(self.home, ".profile"), "w") as f:
            f.write("PATH=%s:$PATH\n" % shlex.quote(self.bin))
        self.cindral = os.path.join(self.bin, "cindral")
        shutil.copy(CINDRAL, self.cindral)
        for name, text in (("ssh", FAKE_SSH), ("limactl", FAKE_LIMACTL), ("cindral-proxy", FAKE_PROXY),
                           ("cindral-daemon", FAKE_DAEMON), ("meldrunctl", FAKE_MELDRUNCTL)):
            write_script(os.path.join(self.bin, name), text)
        self.env = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "HOME": self.home,
            "FAKE_LOG": self.log,
            "TESTBED_PROXY": PROXY,
            "CINDRAL_SOCKET": self.d.sock,  # the far side's default socket
            "FAKE_MESH_SOCKET": self.d.sock,
            "TERM": os.environ.get("TERM", "xterm"),
        }

    def run_cindral(self, args, input=b"", **env):
        e = dict(self.env)
        e.update(env)
        return subprocess.run([self.cindral] + list(args), env=e, input=input, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=WAIT)

    def args_of(self, name):
        path = os.path.join(self.log, name + ".args")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            data = f.read()
        return [w.decode() for w in data.split(b"\0")[:-1]]

    def attached(self):
        return [f["payload"].decode() for f in self.d.received(MSG_ATTACH)]

    # --- in tmux ---

    def start_pane(self, args, cols=100, rows=30, **env):
        self.t = Tmux(cols, rows)
        self.addCleanup(self.t.close)
        e = dict(self.env)
        e.update(env)
        cmd = " ".join(shlex.quote(a) for a in [self.cindral] + list(args))
        self.t.start(PANE_SCRIPT.format(path=shlex.quote(e["PATH"]), dir=shlex.quote(self.dir), cmd=cmd), env=e)

    def file(self, name):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def finish(self):
        """(status, stderr) once cindral ended, after checking that the
        terminal settings are the ones from before it."""
        wait_until(lambda: self.file("after") is not None, what="cindral to exit")
        before, after = self.file("before"), self.file("after")
        self.assertTrue(before.strip())
        self.assertEqual(after, before, "terminal settings changed")
        return int(self.file("status")), self.file("err").decode(errors="replace")

    def screen_has(self, text):
        return wait_until(lambda: text in self.t.screen(), what="%r on screen" % text)

    def inputs(self):
        return b"".join(f["payload"] for f in self.d.received(MSG_INPUT))

    def wait_raw(self):
        return wait_until(lambda: self.d.received(MSG_RESIZE), what="first resize")

    def round_trip_and_detach(self, banner, status=0, err=DETACHED):
        """Output, keystrokes, a resize and the detach key through the
        attach in the pane."""
        self.wait_raw()
        self.screen_has(banner)
        self.t.send("typed words", "Enter")
        wait_until(lambda: self.inputs() == b"typed words\r", what="keystrokes at the daemon")
        wait_until(lambda: self.t.screen().count("typed words") == 2, what="echo from the session")
        self.t.resize(90, 20)
        wait_until(lambda: any(f["payload"] == u16(90) + u16(20) for f in self.d.received(MSG_RESIZE)),
                   what="resize to 90x20")
        self.t.send("C-\\")
        self.assertEqual(self.finish(), (status, err))
        wait_until(lambda: self.d.received(MSG_DETACH), what="detach at the daemon")


class ConnectTest(Remote):
    def test_usage_and_bad_targets(self):
        usage = "usage: %s connect [--socket path] [--start-daemon] host [session]\n" % self.cindral
        cases = [
            ("no host", ["connect"], usage),
            ("only options", ["connect", "--start-daemon"], usage),
            ("unknown long option", ["connect", "--bogus", "h"], usage),
            ("lone --", ["connect", "--", "h"], usage),
            ("--socket without value", ["connect", "--socket"], usage),
            ("empty session in URL", ["connect", "lima://dev/"], "invalid Lima target: lima://dev/\n"),
            ("empty instance", ["connect", "lima:///work"], "invalid Lima target: lima:///work\n"),
            ("nothing after prefix", ["connect", "lima://"], "invalid Lima target: lima://\n"),
            ("instance read as a limactl option", ["connect", "lima://--shell=/bin/evil/s"],
             "invalid Lima target: lima://--shell=/bin/evil/s\n"),
            ("two sessions", ["connect", "lima://dev/work", "other"],
             "session must be specified either in the Lima URL or as an argument\n"),
        ]
        for name, args, err in cases:
            with self.subTest(name):
                r = self.run_cindral(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", err))
        # Nothing was started for any of them.
        self.assertEqual(os.listdir(self.log), [])

    def test_command_lines(self):
        """The child's argument vector and the session attached, per form.
        Without a terminal the attach stops after its request went out."""
        start = "cindral-daemon --daemonize >/dev/null 2>&1 || true; "
        proxy = "exec cindral-proxy --stdio"
        q = shlex.quote
        cases = [
            ("ssh host", ["host"], "ssh", ["--", "host", "sh", "-lc", q(proxy)], "default", False),
            ("ssh host and session", ["host", "work"], "ssh", ["--", "host", "sh", "-lc", q(proxy)], "work",
             False),
            ("ssh start daemon", ["--start-daemon", "host"], "ssh",
             ["--", "host", "sh", "-lc", q(start + proxy)], "default", True),
            ("one-dash host is a host", ["-x"], "ssh", ["--", "-x", "sh", "-lc", q(proxy)], "default", False),
            ("extra arguments ignored", ["host", "work", "more"], "ssh", ["--", "host", "sh", "-lc", q(proxy)],
             "work", False),
            ("lima instance", ["lima://dev"], "limactl", ["shell", "dev", "--", "sh", "-lc", start + proxy],
             "default", True),
            ("lima session", ["lima://dev/work"], "limactl", ["shell", "dev", "--", "sh", "-lc", start + proxy],
             "work", True),
            ("lima and argument", ["lima://dev", "other"], "limactl",
             ["shell", "dev", "--", "sh", "-lc", start + proxy], "other", True),
            ("lima default and argument", ["lima://dev/default", "other"], "limactl",
             ["shell", "dev", "--", "sh", "-lc", start + proxy], "other", True),
        ]
        for name, args, prog, want, session, daemon in cases:
            with self.subTest(name):
                for f in os.listdir(self.log):
                    os.unlink(os.path.join(self.log, f))
                seen = len(self.attached())
                r = self.run_cindral(["connect"] + args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(), "cindral: stdin is not a terminal\n")
                self.assertEqual(self.args_of(prog), want)
                self.assertEqual(self.attached()[seen:], [session])
                self.assertEqual(self.args_of("proxy"), ["--stdio"])
                self.assertEqual(self.args_of("daemon") is not None, daemon)
                if daemon:
                    self.assertEqual(self.args_of("daemon"), ["--daemonize"])
                    with open(os.path.join(self.log, "proxy.order")) as f:
                        self.assertEqual(f.read(), "after-daemon\n")

    def test_hostile_socket_path_and_host(self):
        # A socket path that tries every shell trick reaches the proxy as one
        # word, through both the remote user's shell and sh -lc.
        hostile_dir = os.path.join(self.dir, "it's $(touch pwned) `touch pwned2`; a\"b")
        os.mkdir(hostile_dir)
        sock = os.path.join(hostile_dir, "d.sock")
        if len(sock) >= 104:
            self.skipTest("socket path too long for this machine")
        os.symlink(self.d.sock, sock)
        for args, prog in ((["connect", "--socket", sock, "host", "main"], "ssh"),
                           (["connect", "--socket", sock, "lima://dev/main"], "limactl")):
            with self.subTest(prog):
                r = self.run_cindral(args)
                self.assertEqual(r.stderr.decode(), "cindral: stdin is not a terminal\n")
                self.assertEqual(self.args_of("proxy"), ["--stdio", "--socket", sock])
                self.assertEqual(self.attached()[-1], "main")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned2")))
        # The remote command ends in the quoted path.
        self.assertEqual(shlex.split(self.args_of("ssh")[-1]),
                         ["exec cindral-proxy --stdio --socket '" + sock.replace("'", "'\\''") + "'"])
        # A host that looks like an ssh option stays a host.
        self.run_cindral(["connect", "-oProxyCommand=touch " + os.path.join(self.dir, "pwned3")])
        self.assertEqual(self.args_of("ssh")[:2], ["--", "-oProxyCommand=touch " + os.path.join(self.dir, "pwned3")])

    def test_quote_in_socket_path_form(self):
        r = self.run_cindral(["connect", "--socket", "/tmp/it's.sock", "host"])
        self.assertEqual(r.returncode, 1)
        remote = self.args_of("ssh")[-1]
        # One more level of quoting for ssh; sh -lc then sees this text.
        self.assertEqual(shlex.split(remote), ["exec cindral-proxy --stdio --socket '/tmp/it'\\''s.sock'"])

    def test_transport_failures(self):
        cases = [
            # The far side never answers the hello: ssh's own message, then
            # the failed handshake.
            ("ssh cannot connect", ["connect", "unreachable"], {},
             "ssh: connect to host unreachable port 22: Connection refused\ncindral: protocol handshake failed\n"),
            ("transport exits early", ["connect", "host"], {"FAKE_SSH_EARLY": "5"},
             "cindral: protocol handshake failed\n"),
            ("no ssh", ["connect", "host"], {"PATH": "/usr/bin/nonexistent"},
             "exec ssh: No such file or directory\nfailed to start ssh transport to host\n"),
            ("no limactl", ["connect", "lima://dev/s"], {"PATH": "/usr/bin/nonexistent"},
             "exec limactl: No such file or directory\nfailed to start ssh transport to dev\n"),
        ]
        for name, args, env, err in cases:
            with self.subTest(name):
                r = self.run_cindral(args, **env)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", err))

    def test_attach_over_ssh_in_tmux(self):
        self.start_pane(["connect", "host", "main"])
        self.round_trip_and_detach("hello-remote")
        self.assertEqual(self.attached(), ["main"])

    def test_attach_over_lima_in_tmux(self):
        self.start_pane(["connect", "lima://dev/work"])
        self.round_trip_and_detach("in-work")
        self.assertEqual(self.attached(), ["work"])
        self.assertEqual(self.args_of("limactl")[:3], ["shell", "dev", "--"])

    def test_transport_status_after_detach(self):
        self.start_pane(["connect", "host", "main"], FAKE_SSH_STATUS="7")
        self.wait_raw()
        self.screen_has("hello-remote")
        self.t.send("C-\\")
        self.assertEqual(self.finish(), (1, DETACHED + "ssh transport exited with status 7\n"))

    def test_transport_exits_early_in_tmux(self):
        self.start_pane(["connect", "host", "main"], FAKE_SSH_EARLY="3")
        self.assertEqual(self.finish(), (1, "cindral: protocol handshake failed\n"))

    def test_signal_ends_transport_too(self):
        self.start_pane(["connect", "host", "main"])
        self.wait_raw()
        self.screen_has("hello-remote")
        with open(os.path.join(self.log, "ssh.pid")) as f:
            ssh_pid = int(f.read())
        cindral_pid = int(wait_until(lambda: subprocess.run(
            ["pgrep", "-P", str(self.t_pane_pid()), "-x", "cindral"], stdout=subprocess.PIPE).stdout.split()
            or None, what="cindral's pid")[0])
        os.kill(cindral_pid, 15)
        status, err = self.finish()
        self.assertEqual(status, 128 + 15)
        wait_until(lambda: _gone(ssh_pid), what="ssh gone")

    def t_pane_pid(self):
        return int(self.t.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())


def _gone(pid):
    """The process has ended and been reaped (its parent, cindral, is gone,
    so whoever adopted it reaps it)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


if __name__ == "__main__":
    unittest.main()
