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
import sys
import unittest

from cindral_support import (CINDRAL, MSG_ATTACH, MSG_DETACH, MSG_INPUT, MSG_KILL, MSG_KILL_ON_DISCONNECT,
                             MSG_LIST2, MSG_RESIZE, PROXY, Sessiond, Tmux, require_sessiond, short_tempdir,
                             u16, u32, wait_until, WAIT)
from process_support import stop_process

# ssh as far as cindral relies on it: options end at "--", then the host,
# then words that are joined with spaces into one line for the remote
# user's shell. The host "unreachable" fails the way ssh does.
FAKE_SSH = r"""#!/bin/sh
printf '%s\0' "$@" > "$FAKE_LOG/ssh.args"
echo $$ > "$FAKE_LOG/ssh.pid"
while [ "$1" = "-o" ]; do shift 2; done
[ "$1" = "--" ] && shift
host=$1; shift
if [ "$host" = "unreachable" ]; then
  echo "ssh: connect to host unreachable port 22: Connection refused" >&2
  exit 255
fi
if [ -n "$FAKE_SSH_EARLY" ]; then exit "$FAKE_SSH_EARLY"; fi
if [ -n "$FAKE_SSH_STALL" ]; then touch "$FAKE_LOG/stalled"; exec sleep 600; fi
/bin/sh -c "$*"
rc=$?
if [ -n "$FAKE_SSH_STATUS" ]; then exit "$FAKE_SSH_STATUS"; fi
exit $rc
"""

# limactl shell INSTANCE -- WORDS: the words run in the guest as they are.
FAKE_LIMACTL = r"""#!/bin/sh
printf '%s\0' "$@" > "$FAKE_LOG/limactl.args"
echo $$ > "$FAKE_LOG/limactl.pid"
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
client-enroll)
  cat > "$FAKE_LOG/meldrunctl.client-enroll.stdin" ;;
*) exit 2 ;;
esac
"""

# The pane's shell outlives a Ctrl-C meant for cindral (a caught signal is
# back to its default in cindral).
PANE_SCRIPT = """
trap : INT
export PATH={path}
cd {dir}
stty -g > before
{cmd} {redirect}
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

    def forget(self, name):
        """Drops the recorded arguments of name."""
        path = os.path.join(self.log, name + ".args")
        if os.path.exists(path):
            os.unlink(path)

    def attached(self):
        return [f["payload"].decode() for f in self.d.received(MSG_ATTACH)]

    def settled(self):
        """Waits until every connection the daemon took has closed, so the
        log holds all that cindral's runs sent it (a run that stops after
        its requests went out ends before the daemon has read them)."""
        def done():
            events = self.d.events()
            opened = {e["conn"] for e in events if e.get("event") == "open"}
            return opened <= {e["conn"] for e in events if e.get("event") == "close"}
        wait_until(done, what="the daemon's connections to close")

    # --- in tmux ---

    def start_pane(self, args, cols=100, rows=30, stderr_on_screen=False, **env):
        self.t = Tmux(cols, rows)
        self.addCleanup(self.t.close)
        e = dict(self.env)
        e.update(env)
        cmd = " ".join(shlex.quote(a) for a in [self.cindral] + list(args))
        # Prompts go to standard error: where they must be seen, it stays the
        # terminal and only the status and settings are checked.
        redirect = ": > err; " if stderr_on_screen else "2> err"
        if stderr_on_screen:
            cmd = redirect + cmd
            redirect = ""
        self.t.start(PANE_SCRIPT.format(path=shlex.quote(e["PATH"]), dir=shlex.quote(self.dir), cmd=cmd,
                                        redirect=redirect), env=e)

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

    def round_trip_and_detach(self, banner, status=0, err=DETACHED, check_err=True):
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
        got = self.finish()
        self.assertEqual(got if check_err else got[0], (status, err) if check_err else status)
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
                self.settled()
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
                self.settled()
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

    def test_stalled_transport_before_attach(self):
        # ssh that never answers: the terminal is not raw yet, so Ctrl-C
        # ends cindral and its transport, and the settings stay as they were.
        self.start_pane(["connect", "host", "main"], FAKE_SSH_STALL="1")
        wait_until(lambda: os.path.exists(os.path.join(self.log, "stalled")), what="ssh to stall")
        self.t.send("C-c")
        status, err = self.finish()
        self.assertEqual(status, 128 + 2)
        with open(os.path.join(self.log, "ssh.pid")) as f:
            ssh_pid = int(f.read())
        wait_until(lambda: _gone(ssh_pid), what="ssh gone")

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


SSHD = "/usr/sbin/sshd"

SSHD_CONFIG = """Port {port}
ListenAddress 127.0.0.1
HostKey {dir}/host_key
AuthorizedKeysFile {dir}/authorized_keys
PidFile {dir}/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv {env}
"""

SSH_CONFIG = """Host localhost
  HostName 127.0.0.1
  Port {port}
Host nowhere
  HostName 127.0.0.1
  Port {closed}
Host *
  IdentityFile {dir}/client_key
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
"""


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    """A loopback port taken but not listened on, so nothing else can take
    it and every connection to it is refused: (socket to keep, port)."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


class RealSshTest(Remote):
    """connect through a real OpenSSH server on a loopback port with its own
    host key and a key made for the test. The far side's login shell finds
    the stand-in cindral-proxy (the testbed proxy) through the profile in
    the HOME the server sets."""

    def setUp(self):
        if not os.access(SSHD, os.X_OK) or shutil.which("ssh-keygen") is None or shutil.which("ssh") is None:
            self.skipTest("OpenSSH server not installed")
        super().setUp()
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # the server's privilege separation directory
        self.sshdir = os.path.join(self.dir, "ssh")
        os.mkdir(self.sshdir)
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.sshdir, key)],
                           check=True, timeout=WAIT)
        shutil.copy(os.path.join(self.sshdir, "client_key.pub"), os.path.join(self.sshdir, "authorized_keys"))
        closed, closed_port_number = closed_port()
        self.addCleanup(closed.close)
        far_env = {"HOME": self.home, "FAKE_LOG": self.log, "TESTBED_PROXY": PROXY, "CINDRAL_SOCKET": self.d.sock}
        self.sshd_log = os.path.join(self.sshdir, "sshd.log")
        # The port is free when chosen, but another program can take it
        # before the server binds it: then the server ends, and a new port
        # is tried.
        for _ in range(5):
            port = free_port()
            with open(os.path.join(self.sshdir, "sshd_config"), "w") as f:
                f.write(SSHD_CONFIG.format(port=port, dir=self.sshdir,
                                           env=" ".join("%s=%s" % kv for kv in far_env.items())))
            with open(self.sshd_log, "wb") as log:
                self.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(self.sshdir, "sshd_config")],
                                             stdout=subprocess.DEVNULL, stderr=log)
            self.addCleanup(stop_process, self.sshd, WAIT)
            wait_until(lambda: "Server listening" in self.sshd_text() or self.sshd.poll() is not None,
                       what="sshd to listen")
            if self.sshd.poll() is not None and "Address already in use" in self.sshd_text():
                continue
            if self.sshd.poll() is not None:
                raise AssertionError("sshd did not start: " + self.sshd_text())
            break
        else:
            raise AssertionError("sshd found no free port: " + self.sshd_text())
        with open(os.path.join(self.sshdir, "ssh_config"), "w") as f:
            f.write(SSH_CONFIG.format(port=port, closed=closed_port_number, dir=self.sshdir))
        # The real ssh, told where the test's server and keys are.
        write_script(os.path.join(self.bin, "ssh"), "#!/bin/sh\nexec %s -F %s \"$@\"\n" % (
            shlex.quote(shutil.which("ssh")), shlex.quote(os.path.join(self.sshdir, "ssh_config"))))

    def sshd_text(self):
        with open(self.sshd_log, errors="replace") as f:
            return f.read()

    def test_attach_in_tmux(self):
        self.start_pane(["connect", "localhost", "main"])
        self.round_trip_and_detach("hello-remote")
        self.assertEqual(self.attached(), ["main"])

    def test_socket_path_with_quote_and_start_daemon(self):
        hostile_dir = os.path.join(self.dir, "it's $(touch pwned)")
        os.mkdir(hostile_dir)
        sock = os.path.join(hostile_dir, "d.sock")
        if len(sock) >= 104:
            self.skipTest("socket path too long for this machine")
        os.symlink(self.d.sock, sock)
        r = self.run_cindral(["connect", "--start-daemon", "--socket", sock, "localhost", "work"])
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "cindral: stdin is not a terminal\n"))
        self.assertEqual(self.args_of("proxy"), ["--stdio", "--socket", sock])
        self.assertEqual(self.args_of("daemon"), ["--daemonize"])
        with open(os.path.join(self.log, "proxy.order")) as f:
            self.assertEqual(f.read(), "after-daemon\n")
        self.settled()
        self.assertEqual(self.attached(), ["work"])
        self.assertFalse(os.path.exists(os.path.join(self.home, "pwned")))

    def test_cannot_connect(self):
        r = self.run_cindral(["connect", "nowhere"])
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 1)
        self.assertRegex(err, r"^ssh: connect to host 127.0.0.1 port \d+: Connection refused\r?\n"
                              r"cindral: protocol handshake failed\n$")

    def test_cannot_connect_in_tmux(self):
        self.start_pane(["connect", "nowhere", "main"])
        status, err = self.finish()
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith("cindral: protocol handshake failed\n"), err)


class MeshTest(Remote):
    """attach-remote, connect-console, list and kill with --target through
    the stand-in meldrunctl, with the identity steps before them."""

    def setUp(self):
        super().setUp()
        self.state = os.path.join(self.dir, "state")
        login_files(self.state)
        self.env["CINDRAL_STATE_DIR"] = self.state
        write_script(os.path.join(self.bin, "open"), "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$FAKE_LOG/open.args\"\n")

    def workstations(self, rows):
        with open(os.path.join(self.log, "workstations.txt"), "w") as f:
            f.write("TARGET  COLOR  OS  STATE  SESSIONS\n")
            for r in rows:
                f.write(r + "\n")

    def test_attach_remote_arguments(self):
        usage = ("usage: %s attach-remote --target USER/DAEMON/APP [--create] [--kill-grace SECONDS] [session]\n"
                 % self.cindral)
        grace = "cindral: invalid --kill-grace (seconds, max 86400)\n"
        cases = [
            ("grace too big", ["--target", "u/d/a", "--kill-grace", "86401"], grace),
            ("grace with unit", ["--target", "u/d/a", "--kill-grace", "10s"], grace),
            ("negative grace", ["--target", "u/d/a", "--kill-grace", "-1"], grace),
            ("empty grace", ["--target", "u/d/a", "--kill-grace", ""], grace),
            ("grace without value", ["--target", "u/d/a", "--kill-grace"], usage),
            ("unknown option", ["--target", "u/d/a", "--bogus"], usage),
            ("target without value", ["--target"], usage),
            ("no target", ["main"], "attach-remote requires --target\n"),
        ]
        for name, args, err in cases:
            with self.subTest(name):
                r = self.run_cindral(["attach-remote"] + args)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", err))
        self.assertIsNone(self.args_of("meldrunctl.attach"))
        # No state directory can be formed: status 1 and nothing said.
        r = self.run_cindral(["attach-remote", "--target", "u/d/a"], CINDRAL_STATE_DIR="", HOME="")
        self.assertEqual((r.returncode, r.stderr), (1, b""))

    def test_attach_remote_command_line_and_grace(self):
        """Without a terminal the attach stops after its requests went out,
        so what reached the daemon and meldrunctl's arguments can be read."""
        cases = [
            ("plain", ["main"], {}, "main", None),
            ("gui session gets 600", ["gui-editor"], {}, "gui-editor", 600),
            ("explicit 0 arms nothing", ["--kill-grace", "0", "gui-editor"], {}, "gui-editor", None),
            ("largest grace", ["--kill-grace", "86400", "main"], {}, "main", 86400),
            ("later session wins", ["one", "main"], {}, "main", None),
        ]
        for name, args, env, session, grace in cases:
            with self.subTest(name):
                seen = len(self.d.received())
                r = self.run_cindral(["attach-remote", "--target", "alice/ws1/shell", "--console", "c.test:7443",
                                      "--ca", "/x/ca.pem"] + args, **env)
                self.assertEqual(r.stderr.decode(), "cindral: stdin is not a terminal\n")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(self.args_of("meldrunctl.attach"),
                                 ["attach", "alice/ws1/shell", "-console", "c.test:7443", "-ca", "/x/ca.pem",
                                  "-state-dir", self.state])
                self.settled()
                got = self.d.received()[seen:]
                self.assertEqual([f["payload"].decode() for f in got if f["type"] == MSG_ATTACH], [session])
                kod = [f["payload"] for f in got if f["type"] == MSG_KILL_ON_DISCONNECT]
                self.assertEqual(kod, [] if grace is None else [u32(grace)])

    def test_meldrunctl_beside_cindral_first(self):
        other = os.path.join(self.dir, "other")
        os.mkdir(other)
        write_script(os.path.join(other, "meldrunctl"), "#!/bin/sh\ntouch \"$FAKE_LOG/wrong\"\nexit 1\n")
        self.run_cindral(["attach-remote", "--target", "u/d/a", "main"], PATH=other + ":/usr/bin:/bin")
        self.assertIsNotNone(self.args_of("meldrunctl.attach"))
        self.assertFalse(os.path.exists(os.path.join(self.log, "wrong")))
        # Without the sibling, the one on PATH.
        os.unlink(os.path.join(self.bin, "meldrunctl"))
        self.run_cindral(["attach-remote", "--target", "u/d/a", "main"], PATH=other + ":/usr/bin:/bin")
        self.assertTrue(os.path.exists(os.path.join(self.log, "wrong")))

    def test_transport_failures(self):
        cases = [
            ("meldrunctl exits early", ["attach-remote", "--target", "u/d/a"], {"FAKE_ATTACH_EARLY": "4"},
             "meldrunctl: attach: no route\ncindral: protocol handshake failed\n"),
            ("list: meldrunctl exits early", ["list", "--target", "u/d/a"], {"FAKE_ATTACH_EARLY": "4"},
             "meldrunctl: attach: no route\n"),
        ]
        for name, args, env, err in cases:
            with self.subTest(name):
                r = self.run_cindral(args, **env)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", err))
        os.unlink(os.path.join(self.bin, "meldrunctl"))
        missing = "exec meldrunctl: No such file or directory\ncindral: failed to start meldrunctl attach\n"
        for args in (["attach-remote", "--target", "u/d/a"], ["list", "--target", "u/d/a"],
                     ["kill", "x", "--target", "u/d/a"], ["connect-console", "--target", "u/d/a", "--here"]):
            with self.subTest(args[0] + ": no meldrunctl"):
                r = self.run_cindral(args, PATH="/usr/bin/nonexistent")
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", missing))

    def test_list_and_kill_with_target(self):
        r = self.run_cindral(["list", "--target", "alice/ws1/shell", "--json"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b'[{"name":"main"'), r.stdout)
        self.assertEqual(self.args_of("meldrunctl.attach"),
                         ["attach", "alice/ws1/shell", "-direct=false", "-state-dir", self.state])
        self.assertTrue(self.d.received(MSG_LIST2))
        r = self.run_cindral(["list", "--target", "alice/ws1/shell", "--console", "c:1", "--ca", "ca.pem",
                              "--state-dir", self.state])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"NAME", r.stdout)
        self.assertEqual(self.args_of("meldrunctl.attach"),
                         ["attach", "alice/ws1/shell", "-direct=false", "-console", "c:1", "-ca", "ca.pem",
                          "-state-dir", self.state])
        r = self.run_cindral(["kill", "work", "--target", "alice/ws1/shell"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual([f["payload"] for f in self.d.received(MSG_KILL)], [b"work"])
        r = self.run_cindral(["kill", "nope", "--target", "alice/ws1/shell"])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.endswith(b"\n") and b"nope" in r.stderr, r.stderr)
        # No state directory: status 1, nothing said, nothing started.
        os.unlink(os.path.join(self.log, "meldrunctl.attach.args"))
        for args in (["list", "--target", "u/d/a"], ["kill", "x", "--target", "u/d/a"]):
            r = self.run_cindral(args, CINDRAL_STATE_DIR="", HOME="")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))
        self.assertIsNone(self.args_of("meldrunctl.attach"))

    def test_remote_error_text_is_sanitized(self):
        # An error text from the far daemon must not steer the terminal.
        r = self.run_cindral(["kill", "x\x1b]2;owned\x07\x1b[2J", "--target", "u/d/a"])
        self.assertEqual(r.returncode, 1)
        self.assertNotIn(b"\x1b", r.stderr)

    def test_login_when_ca_missing(self):
        os.unlink(os.path.join(self.state, "ca.pem"))
        r = self.run_cindral(["attach-remote", "--target", "u/d/a", "main"], input=b"\n\n",
                             CINDRAL_CONSOLE="console.test:7443", FAKE_LOGIN_OK="1")
        err = r.stderr.decode()
        self.assertTrue(err.startswith("\x1b[2J\x1b[HCindral Terminal login\n\n"
                                       "Console URL [https://console.test]: \nPress Enter to log in"), err)
        self.assertEqual(self.args_of("meldrunctl.client-login"),
                         ["client", "login", "-console-url", "https://console.test", "-name", "term",
                          "-state-dir", self.state])
        # Logged in, the attach went on.
        self.assertTrue(err.endswith("cindral: stdin is not a terminal\n"), err)
        self.settled()
        self.assertEqual(self.attached(), ["main"])

    def test_login_outcomes(self):
        cases = [
            # (name, typed, env, status, console url given to meldrunctl, attached)
            ("typed URL replaces the offer", b"https://typed.example\r\n\n", {"FAKE_LOGIN_OK": "1"},
             "https://typed.example", True),
            ("console URL option", b"\n\n", {"FAKE_LOGIN_OK": "1", "CINDRAL_CONSOLE_URL": "https://u.example"},
             "https://u.example", True),
            ("default public URL", b"", {"FAKE_LOGIN_OK": "1"}, "https://console.quorvel.net", True),
            ("login refused", b"\n\n", {}, "https://console.quorvel.net", False),
        ]
        for name, typed, env, url, attached in cases:
            with self.subTest(name):
                shutil.rmtree(self.state, ignore_errors=True)
                seen = len(self.attached())
                r = self.run_cindral(["attach-remote", "--target", "u/d/a", "main"], input=typed, **env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(self.args_of("meldrunctl.client-login")[3], url)
                self.settled()
                self.assertEqual(len(self.attached()) > seen, attached)
                if not attached:
                    self.assertTrue(r.stderr.decode().endswith("meldrunctl: login refused\n"))
        # A login that succeeds but leaves no login behind is a failure.
        shutil.rmtree(self.state, ignore_errors=True)
        write_script(os.path.join(self.bin, "meldrunctl"), "#!/bin/sh\nexit 0\n")
        r = self.run_cindral(["attach-remote", "--target", "u/d/a", "main"], input=b"\n\n")
        self.assertEqual(r.returncode, 1)
        self.assertFalse(r.stderr.decode().endswith("not a terminal\n"))

    def test_login_command(self):
        r = self.run_cindral(["login", "--bogus"])
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "usage: %s login [--console-url https://console.quorvel.net]\n" % self.cindral))
        # It always runs the flow, even with a login present.
        r = self.run_cindral(["login", "--console-url", "https://c.example"], input=b"\n\n", FAKE_LOGIN_OK="1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.args_of("meldrunctl.client-login"),
                         ["client", "login", "-console-url", "https://c.example", "-name", "term", "-state-dir",
                          self.state])
        r = self.run_cindral(["login"], input=b"\n\n")
        self.assertEqual(r.returncode, 1)
        r = self.run_cindral(["login"], CINDRAL_STATE_DIR="", HOME="")
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "cannot determine client config dir\n"))

    def test_legacy_state_dir(self):
        legacy = os.path.join(self.home, ".config", "cindral", "client")
        login_files(legacy)
        os.makedirs(os.path.join(self.home, ".config", "cindral"), exist_ok=True)
        self.run_cindral(["attach-remote", "--target", "u/d/a", "main"], CINDRAL_STATE_DIR="")
        self.assertEqual(self.args_of("meldrunctl.attach")[-2:], ["-state-dir", legacy])
        # Once the default holds a login, it is used.
        login_files(os.path.join(self.home, ".config", "cindral"))
        self.run_cindral(["attach-remote", "--target", "u/d/a", "main"], CINDRAL_STATE_DIR="")
        self.assertEqual(self.args_of("meldrunctl.attach")[-2:],
                         ["-state-dir", os.path.join(self.home, ".config", "cindral")])

    def test_enroll(self):
        p = self.cindral
        long_usage = ("usage: %s enroll --console HOST:PORT --ca CA.pem --token qvjt_\u2026 [--name term] "
                      "[--state-dir DIR]\n" % p)
        short_usage = "usage: %s enroll --console HOST:PORT --ca CA.pem --token qvjt_\u2026 [--name term]\n" % p
        cases = [
            ("unknown option", ["--bogus"], {}, long_usage),
            ("option without value", ["--console", "c:1", "--ca", "ca.pem", "--token"], {}, long_usage),
            ("no token", ["--console", "c:1", "--ca", "ca.pem"], {}, short_usage),
            ("no CA", ["--console", "c:1", "--token", "t"], {}, short_usage),
            ("no state dir", ["--console", "c:1", "--ca", "ca.pem", "--token", "t"],
             {"CINDRAL_STATE_DIR": "", "HOME": ""}, "cannot determine state dir; set CINDRAL_STATE_DIR\n"),
        ]
        for name, args, env, err in cases:
            with self.subTest(name):
                r = self.run_cindral(["enroll"] + args, **env)
                self.assertEqual((r.returncode, r.stderr.decode()), (1, err))
        self.assertIsNone(self.args_of("meldrunctl.client-enroll"))
        # A token from the command line reaches meldrunctl on its standard
        # input, never in its arguments; a token file is passed on.
        r = self.run_cindral(["enroll", "--token", "qvjt_x"], CINDRAL_CONSOLE="c:1", CINDRAL_CA="/ca.pem")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.args_of("meldrunctl.client-enroll"),
                         ["client", "enroll", "-console", "c:1", "-ca", "/ca.pem", "-token-file", "-", "-name",
                          "term", "-state-dir", self.state])
        self.assertEqual(self.enroll_stdin(), b"qvjt_x")
        r = self.run_cindral(["enroll", "--console", "d:2", "--ca", "x.pem", "--token", "t", "--name", "laptop",
                              "--state-dir", "/s'd"], input=b"typed, not read")
        self.assertEqual(self.args_of("meldrunctl.client-enroll"),
                         ["client", "enroll", "-console", "d:2", "-ca", "x.pem", "-token-file", "-", "-name",
                          "laptop", "-state-dir", "/s'd"])
        self.assertEqual(self.enroll_stdin(), b"t")
        for token_file in ("/run/token", "-"):
            with self.subTest(token_file=token_file):
                r = self.run_cindral(["enroll", "--console", "d:2", "--ca", "x.pem", "--token-file", token_file],
                                     input=b"from the terminal")
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(self.args_of("meldrunctl.client-enroll"),
                                 ["client", "enroll", "-console", "d:2", "-ca", "x.pem", "-token-file", token_file,
                                  "-name", "term", "-state-dir", self.state])
                # Standard input is the user's: meldrunctl reads it for "-".
                self.assertEqual(self.enroll_stdin(), b"from the terminal")
        self.forget("meldrunctl.client-enroll")
        for name, args, err in [
                ("both", ["--token", "t", "--token-file", "/run/token"],
                 "cindral: give --token or --token-file, not both\n"),
                ("too long for the pipe", ["--token", "t" * (100 << 10)], "cindral: join token too long\n")]:
            with self.subTest(name):
                r = self.run_cindral(["enroll", "--console", "d:2", "--ca", "x.pem"] + args)
                self.assertEqual((r.returncode, r.stderr.decode()), (1, err))
                self.assertIsNone(self.args_of("meldrunctl.client-enroll"))
        os.unlink(os.path.join(self.bin, "meldrunctl"))
        r = self.run_cindral(["enroll", "--console", "d:2", "--ca", "x.pem", "--token", "t"],
                             PATH="/usr/bin/nonexistent")
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "exec meldrunctl: No such file or directory\n"))

    def enroll_stdin(self):
        with open(os.path.join(self.log, "meldrunctl.client-enroll.stdin"), "rb") as f:
            return f.read()

    def test_connect_console_arguments(self):
        bad = "invalid connect-console arguments\n"
        cases = [
            ("session before --here", ["main", "--here"], {}, bad),
            ("unknown option", ["--bogus"], {}, bad),
            ("option without value", ["--target"], {}, bad),
            ("no state dir", ["--target", "u/d/a"], {"CINDRAL_STATE_DIR": "", "HOME": ""},
             "cannot determine client config dir\n"),
        ]
        for name, args, env, err in cases:
            with self.subTest(name):
                r = self.run_cindral(["connect-console"] + args, **env)
                self.assertEqual((r.returncode, r.stderr.decode()), (1, err))
        self.assertIsNone(self.args_of("meldrunctl.attach"))
        r = self.run_cindral(["connect-console", "--here", "--raw", "--target", "alice/ws1/shell", "main"])
        self.assertEqual(r.stderr.decode(), "cindral: stdin is not a terminal\n")
        self.assertEqual(self.args_of("meldrunctl.attach")[:2], ["attach", "alice/ws1/shell"])
        self.settled()
        self.assertEqual(self.attached(), ["main"])

    def test_picker(self):
        quoted_state = os.path.join(self.dir, "it's state")
        login_files(quoted_state)
        online = ["alice/ws%d/shell red linux online 2" % i for i in range(1, 18)]
        self.workstations(["alice/off/shell red linux offline 0", "short line online"] + online[:1] +
                          ["\x1b[2Jevil/ws/shell\x1b]2;x\x07 red linux online 0"] + online[1:])
        cases = [
            ("empty line picks the first", b"\n", "alice/ws1/shell"),
            ("2 and more picks the second", b"2abc\n", "\x1b[2Jevil/ws/shell\x1b]2;x\x07"),
            ("the 16th", b"16\n", "alice/ws15/shell"),
        ]
        for name, typed, target in cases:
            with self.subTest(name):
                r = self.run_cindral(["connect-console", "--here", "--console", "c:1", "--ca", "/ca.pem",
                                      "--state-dir", quoted_state, "main"], input=typed)
                err = r.stderr.decode()
                self.assertEqual(self.args_of("meldrunctl.workstations"),
                                 ["workstations", "-state-dir", quoted_state, "-console", "c:1", "-ca", "/ca.pem"])
                self.assertEqual(self.args_of("meldrunctl.attach")[:2], ["attach", target])
                rows = [l for l in err.split("\n") if l.startswith("  ") and ") " in l]
                self.assertEqual(len(rows), 16)
                self.assertEqual(rows[1], "  2) ?[2Jevil/ws/shell?]2;x?")
                self.assertNotIn("\x1b", err.split("select workstation [1]: ")[0])
                self.assertTrue(err.startswith("Available workstations:\n  1) alice/ws1/shell\n"), err)
                self.assertIn("select workstation [1]: ", err)
        for name, typed, err in [("zero", b"0\n", "cindral: invalid selection\n"),
                                 ("beyond", b"17\n", "cindral: invalid selection\n"),
                                 ("letters", b"x\n", "cindral: invalid selection\n"),
                                 ("end of input", b"", "")]:
            with self.subTest(name):
                self.forget("meldrunctl.attach")
                r = self.run_cindral(["connect-console", "--here"], input=typed)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.decode().endswith("select workstation [1]: " + err))
                self.assertIsNone(self.args_of("meldrunctl.attach"))
        self.workstations(["alice/off/shell red linux offline 0"])
        r = self.run_cindral(["connect-console", "--here"])
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "Available workstations:\n"
                             "cindral: no online workstations (enrolled? console reachable?)\n"))

    def test_hands_off_to_the_app(self):
        os.makedirs(os.path.join(self.home, "Applications", "Cindral.app"))
        r = self.run_cindral(["connect-console", "--target", "alice/ws1/shell", "--create", "gui-x"],
                             CINDRAL_CONSOLE="c.test:7443")
        if sys.platform != "darwin":
            # The application exists on macOS only: elsewhere "open" is
            # some other program (openvt on Debian), and the attach stays
            # in this terminal.
            self.assertEqual(r.stderr.decode(), "cindral: stdin is not a terminal\n")
            self.assertIsNone(self.args_of("open"))
            self.assertEqual(self.args_of("meldrunctl.attach")[:2], ["attach", "alice/ws1/shell"])
            return
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.args_of("open"),
                         ["-na", "Cindral", "--args", "-e", self.cindral, "attach-remote", "--console", "c.test:7443",
                          "--console-url", "https://c.test", "--state-dir", self.state, "--target",
                          "alice/ws1/shell", "--create", "gui-x"])
        self.assertIsNone(self.args_of("meldrunctl.attach"))
        # --here stays in this terminal; so does a failed hand-off.
        r = self.run_cindral(["connect-console", "--here", "--target", "alice/ws1/shell", "main"])
        self.assertEqual(self.args_of("meldrunctl.attach")[:2], ["attach", "alice/ws1/shell"])
        os.unlink(os.path.join(self.bin, "open"))
        os.unlink(os.path.join(self.log, "meldrunctl.attach.args"))
        r = self.run_cindral(["connect-console", "--target", "alice/ws1/shell", "main"])
        self.assertEqual(r.stderr.decode(), "cindral: stdin is not a terminal\n")
        self.assertIsNotNone(self.args_of("meldrunctl.attach"))

    def test_bad_input_in_tmux(self):
        """Each refusal in a real terminal: its message, its status and the
        terminal settings as they were."""
        cases = [
            ("grace too big", ["attach-remote", "--target", "u/d/a", "--kill-grace", "86401"], {},
             "cindral: invalid --kill-grace (seconds, max 86400)\n"),
            ("grace with unit", ["attach-remote", "--target", "u/d/a", "--kill-grace", "10s"], {},
             "cindral: invalid --kill-grace (seconds, max 86400)\n"),
            ("unknown option", ["attach-remote", "--bogus"], {},
             "usage: %s attach-remote --target USER/DAEMON/APP [--create] [--kill-grace SECONDS] [session]\n"
             % self.cindral),
            ("connect-console order", ["connect-console", "main", "--here"], {},
             "invalid connect-console arguments\n"),
            ("meldrunctl exits early", ["attach-remote", "--target", "u/d/a"], {"FAKE_ATTACH_EARLY": "4"},
             "meldrunctl: attach: no route\ncindral: protocol handshake failed\n"),
            ("meldrunctl cannot start", ["attach-remote", "--target", "u/d/a"],
             {"PATH": "/usr/bin/nonexistent:/bin"},
             "exec meldrunctl: No such file or directory\ncindral: failed to start meldrunctl attach\n"),
        ]
        for name, args, env, err in cases:
            with self.subTest(name):
                if "PATH" in env:
                    os.rename(os.path.join(self.bin, "meldrunctl"), os.path.join(self.dir, "meldrunctl.off"))
                for f in ("after", "status", "err"):
                    if os.path.exists(os.path.join(self.dir, f)):
                        os.unlink(os.path.join(self.dir, f))
                self.start_pane(args, **env)
                self.assertEqual(self.finish(), (1, err))
                self.t.close()
                if "PATH" in env:
                    os.rename(os.path.join(self.dir, "meldrunctl.off"), os.path.join(self.bin, "meldrunctl"))

    def test_attach_remote_in_tmux(self):
        self.start_pane(["attach-remote", "--target", "alice/ws1/shell", "main"])
        self.round_trip_and_detach("hello-remote")
        self.assertEqual(self.attached(), ["main"])

    def test_attach_remote_status_of_meldrunctl(self):
        self.start_pane(["attach-remote", "--target", "alice/ws1/shell", "main"], FAKE_ATTACH_STATUS="6")
        self.wait_raw()
        self.screen_has("hello-remote")
        self.t.send("C-\\")
        self.assertEqual(self.finish(), (6, DETACHED))

    def test_connect_console_picker_in_tmux(self):
        self.workstations(["alice/ws1/shell red linux online 1", "alice/ws2/shell red linux online 1"])
        self.start_pane(["connect-console", "--here", "work"], stderr_on_screen=True)
        self.screen_has("select workstation [1]:")  # capture-pane drops trailing blanks
        self.assertIn("  2) alice/ws2/shell", self.t.screen())
        self.t.send("2", "Enter")
        self.round_trip_and_detach("in-work", check_err=False)
        self.assertEqual(self.args_of("meldrunctl.attach")[:2], ["attach", "alice/ws2/shell"])

    def test_login_screen_in_tmux(self):
        os.unlink(os.path.join(self.state, "ca.pem"))
        self.start_pane(["attach-remote", "--target", "alice/ws1/shell", "main"], stderr_on_screen=True,
                        FAKE_LOGIN_OK="1", CINDRAL_CONSOLE="console.test:7443")
        self.screen_has("Console URL [https://console.test]:")
        self.t.send("Enter")
        self.screen_has("Press Enter to log in")
        self.t.send("Enter")
        self.round_trip_and_detach("hello-remote", check_err=False)
        self.assertTrue(os.path.exists(os.path.join(self.state, "ca.pem")))


class RealMeshTest(unittest.TestCase):
    """cindral with the built meldrunctl beside it, against the testbed
    mesh: workstations whose shell app is the testbed session daemon, the
    Console's login endpoints, a client state the mesh enrolled."""

    @classmethod
    def setUpClass(cls):
        import mesh_support
        cls.ms = mesh_support
        require_sessiond()
        if not os.access(mesh_support.MELDRUNCTL, os.X_OK) or not os.access(mesh_support.MESH_BIN, os.X_OK):
            raise unittest.SkipTest("meldrunctl or the testbed mesh not built")
        cls.d = Sessiond(*Remote.daemon_flags).__enter__()
        cls.root = short_tempdir()
        try:
            cls.mesh = mesh_support.Mesh(("-client-state", os.path.join(cls.root, "client"),
                                          "-agent", "alice/ws1,shell=sessiond:" + cls.d.sock,
                                          "-agent", "alice/ws2,shell=sessiond:" + cls.d.sock,
                                          "-offline", "alice/old/shell"))
        except BaseException:
            cls.d.__exit__(None, None, None)
            shutil.rmtree(cls.root, ignore_errors=True)
            raise
        probe = mesh_support.run(["attach"])
        cls.attach_missing = "not implemented" in probe[2]

    @classmethod
    def tearDownClass(cls):
        cls.mesh.stop()
        cls.d.__exit__(None, None, None)
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.dir = short_tempdir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.bin)
        os.mkdir(self.home)
        self.cindral = os.path.join(self.bin, "cindral")
        shutil.copy(CINDRAL, self.cindral)
        os.symlink(os.path.abspath(self.ms.MELDRUNCTL), os.path.join(self.bin, "meldrunctl"))
        # A browser opener for the login that notes the page.
        write_script(os.path.join(self.bin, "xdg-open"), "#!/bin/sh\nexit 0\n")
        write_script(os.path.join(self.bin, "open"), "#!/bin/sh\nexit 0\n")
        self.env = {k: v for k, v in os.environ.items() if k not in self.ms._SCRUB and not k.startswith("CINDRAL")}
        self.env.update(PATH=self.bin + ":/usr/bin:/bin", HOME=self.home)
        # A state directory whose path holds a single quote.
        self.state = os.path.join(self.dir, "it's state")
        shutil.copytree(self.mesh.state["client_state"], self.state)

    def test_picker_reads_meldrunctl_workstations(self):
        p = subprocess.run([self.cindral, "connect-console", "--here", "--state-dir", self.state, "main"],
                           env=self.env, input=b"2 please\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        err = p.stderr.decode(errors="replace")
        self.assertTrue(err.startswith("Available workstations:\n  1) alice/ws1/shell\n  2) alice/ws2/shell\n"
                                       "select workstation [1]: "), err)
        self.assertNotIn("alice/old/shell", err)
        if self.attach_missing:
            return  # meldrunctl attach is not in this build: the pick is as far as it goes
        self.assertEqual(err.split("select workstation [1]: ")[1], "cindral: stdin is not a terminal\n")

    def test_login_screen_through_the_console(self):
        self.mesh.testbed("POST", "reset")
        state = os.path.join(self.dir, "fresh")
        proc = subprocess.Popen([self.cindral, "attach-remote", "--state-dir", state, "--target", "alice/ws1/shell",
                                 "--console-url", self.mesh.api_url, "main"], env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(proc.kill)
        proc.stdin.write(b"\n\n")
        proc.stdin.flush()
        pending = wait_until(lambda: self.mesh.logins(), timeout=30, what="a pending login")
        proc.stdin.write(pending[0]["code"].encode() + b"\n")
        proc.stdin.close()
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        proc.wait(WAIT)
        self.assertTrue(err.startswith("\x1b[2J\x1b[HCindral Terminal login\n\nConsole URL [%s]: \n"
                                       "Press Enter to log in" % self.mesh.api_url), err)
        self.assertIn("logged in as alice/term", err)
        self.assertEqual(sorted(os.listdir(state)), ["ca.pem", "cert.pem", "key.pem", "settings.json"])
        self.assertEqual([r["uri"] for r in self.mesh.requests()],
                         ["/api/v0/client-login/start", "/api/v0/client-login/redeem"])
        self.assertEqual(proc.returncode, 1)  # not a terminal, or no attach in this meldrunctl

    def test_enroll_keeps_the_token_out_of_argv(self):
        """cindral enroll --token becomes meldrunctl client enroll, whose
        arguments (what ps shows for the same process) hold no token."""
        token = self.mesh.client_token()
        state = os.path.join(self.dir, "enrolled")
        args = [self.cindral, "enroll", "--console", self.mesh.control_addr, "--ca", self.mesh.ca_file,
                "--token", token, "--state-dir", state]
        self.addCleanup(self.mesh.switches, hello="ok")
        self.mesh.switches(hello="silent")
        since = self.mesh.seq()
        proc = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            hello = self.mesh.wait_events(since, lambda e: e["event"] == "hello", timeout=30)
            self.assertEqual([e["result"] for e in hello], ["silent"])
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                words = f.read().split(b"\0")
            self.assertEqual(words[1:5], [b"client", b"enroll", b"-console", self.mesh.control_addr.encode()])
            self.assertIn(b"-token-file", words)
            self.assertNotIn(token.encode(), b"\0".join(words))
        finally:
            proc.kill()
            out, err = proc.communicate(timeout=WAIT)
        self.assertNotIn(token.encode(), out + err)
        # The unanswered hello left the token unused: it enrols now.
        self.mesh.switches(hello="ok")
        p = subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (0, 'enrolled client "term"; certificate saved in %s\n' % state))
        self.assertEqual(sorted(os.listdir(state)), ["ca.pem", "cert.pem", "key.pem", "settings.json"])

    def test_attach_remote_through_the_relay(self):
        if self.attach_missing:
            self.skipTest("meldrunctl attach is not in this build")
        t = Tmux()
        self.addCleanup(t.close)
        cmd = " ".join(shlex.quote(a) for a in [self.cindral, "attach-remote", "--state-dir", self.state,
                                                "--target", "alice/ws1/shell", "work"])
        t.start("trap : INT; %s 2> %s; echo status=$?" % (cmd, shlex.quote(os.path.join(self.dir, "err"))),
                env={"PATH": self.env["PATH"], "HOME": self.home})
        wait_until(lambda: "in-work" in t.screen(), timeout=30, what="the session's output")
        t.send("over the mesh", "Enter")
        wait_until(lambda: t.screen().count("over the mesh") == 2, what="echo through the mesh")
        t.send("C-\\")
        wait_until(lambda: "status=0" in t.screen(), what="cindral to end")

    def test_failures_pass_meldrunctl_through(self):
        # A target that does not reach a session daemon: meldrunctl says why
        # on the standard error both share, and cindral adds its own line
        # after it (attach-remote) or nothing (list, kill).
        causes = {
            "alice/nosuch/shell": "meldrunctl: alice/nosuch/shell is not in the Console's list "
                                  "(see meldrunctl workstations)\n",
            "alice/ws1/shel": "meldrunctl: alice/ws1/shel is not in the Console's list "
                              "(see meldrunctl workstations)\n",
            "alice/old/shell": "meldrunctl: alice/old/shell is offline (the Console's list)\n",
        }
        for target, cause in causes.items():
            for args, tail in ((["attach-remote", "--target", target, "main"],
                                "cindral: protocol handshake failed\n"),
                               (["list", "--target", target], ""),
                               (["kill", "main", "--target", target], "")):
                with self.subTest(target=target, command=args[0]):
                    p = subprocess.run([self.cindral] + args + ["--state-dir", self.state], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual((p.returncode, p.stdout, p.stderr.decode(errors="replace")),
                                     (1, b"", cause + tail))


def _gone(pid):
    """The process has ended: it no longer exists, or only as a zombie
    waiting for whoever adopted it when cindral ended."""
    p = subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], stdout=subprocess.PIPE, timeout=WAIT)
    state = p.stdout.decode().strip()
    return state == "" or state.startswith("Z")


if __name__ == "__main__":
    unittest.main()
