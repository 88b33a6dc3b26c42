"""cindral's command line without a daemon: usage, version, argument errors,
and starting the session daemon."""

import os
import shutil
import stat
import unittest

from cindral_support import CINDRAL, require_cindral, run_cindral, short_tempdir

USAGE = """Usage:
  {p} daemon              start the cindral daemon
  {p} attach [session]    attach to a session (raw passthrough; render in a stock terminal, e.g. Ghostty)
  {p} connect [--socket path] [--start-daemon] host [session]
  {p} login               browser-approved Meldrun Console login
  {p} enroll --console H:P --ca CA.pem --token qvjt_\u2026 [--name term]
                          enroll this Terminal as a Meldrun client (one-time)
                          (--token-file FILE, - for standard input, keeps the token out of ps)
  {p} connect-console [--console-url URL] [--target USER/DAEMON/APP] [--create] [--here] [session]
                          attach through Meldrun; no --target shows a picker
                          (console/CA persisted at enroll; override with
                          --console/--ca or CINDRAL_CONSOLE/CINDRAL_CA env)
                          (connect, connect-console: --no-reconnect ends on a lost connection)
  {p} proxy --stdio [--socket path]
  {p} list [--target USER/DAEMON/APP] [--json]
                          list sessions (local, or a workstation's)
  {p} new <name> [-- command ...]
  {p} kill <name> [--target USER/DAEMON/APP]
  {p} completion bash|zsh|fish
                          print the shell completion script (see cindral(1))
  {p} --version           print the build's version
"""


def env_with(**kw):
    env = dict(os.environ)
    for k, v in kw.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        require_cindral()
        # A socket nobody listens on: commands that get past their argument
        # checks fail to connect rather than reach a real daemon.
        self.env = env_with(CINDRAL_SOCKET="/nonexistent-cindral-test/d.sock")

    def test_usage_version_and_argument_errors(self):
        p = CINDRAL
        usage = USAGE.format(p=p)
        cases = [
            ("no command", [], 1, "", usage),
            ("unknown command", ["frobnicate"], 1, "", usage),
            ("version", ["--version"], 0, "0.1.2\n", ""),
            ("version as a word", ["version"], 0, "0.1.2\n", ""),
            # Help asked for: standard output, status 0.
            ("--help", ["--help"], 0, usage, ""),
            ("help", ["help"], 0, usage, ""),
            ("-h", ["-h"], 0, usage, ""),
            ("completion without shell", ["completion"], 1, "",
             "usage: %s completion bash|zsh|fish\n" % p),
            ("completion of another shell", ["completion", "tcsh"], 1, "",
             "usage: %s completion bash|zsh|fish\n" % p),
            ("attach option", ["attach", "-x"], 1, "", "usage: %s attach [session]\n" % p),
            ("attach long option", ["attach", "--other", "s"], 1, "", "usage: %s attach [session]\n" % p),
            ("proxy without --stdio", ["proxy"], 1, "", "usage: %s proxy --stdio [--socket path]\n" % p),
            ("proxy --socket without value", ["proxy", "--stdio", "--socket"], 1, "",
             "usage: %s proxy --stdio [--socket path]\n" % p),
            ("proxy unknown", ["proxy", "--stdio", "x"], 1, "", "usage: %s proxy --stdio [--socket path]\n" % p),
            ("list positional", ["list", "x"], 1, "", "usage: %s list [--target USER/DAEMON/APP] [--json]\n" % p),
            ("list --target last", ["list", "--target"], 1, "",
             "usage: %s list [--target USER/DAEMON/APP] [--json]\n" % p),
            ("list --ca last", ["list", "--json", "--ca"], 1, "",
             "usage: %s list [--target USER/DAEMON/APP] [--json]\n" % p),
            ("new without name", ["new"], 1, "", "usage: %s new <name>\n" % p),
            ("new with lone --", ["new", "w", "--"], 1, "", "usage: %s new <name> [-- command ...]\n" % p),
            ("new with other tail", ["new", "w", "vim"], 1, "", "usage: %s new <name> [-- command ...]\n" % p),
            ("kill without name", ["kill"], 1, "", "usage: %s kill <name> [--target USER/DAEMON/APP]\n" % p),
            ("kill two names", ["kill", "a", "b"], 1, "", "usage: %s kill <name> [--target USER/DAEMON/APP]\n" % p),
            ("kill option", ["kill", "-f", "a"], 1, "", "usage: %s kill <name> [--target USER/DAEMON/APP]\n" % p),
            ("kill --target last", ["kill", "a", "--target"], 1, "",
             "usage: %s kill <name> [--target USER/DAEMON/APP]\n" % p),
        ]
        for name, args, code, out, err in cases:
            with self.subTest(name):
                r = run_cindral(args, env=self.env)
                self.assertEqual(r.stdout.decode(), out)
                self.assertEqual(r.stderr.decode(), err)
                self.assertEqual(r.returncode, code)

    def test_socket_path_too_long(self):
        env = env_with(CINDRAL_SOCKET="/" + "s" * 299)
        # --version comes first and works regardless.
        r = run_cindral(["--version"], env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"0.1.2\n", b""))
        # Every other command, even one that never uses the socket, stops.
        for args in (["list"], ["daemon"], ["connect", "host"], ["kill", "x"]):
            with self.subTest(args):
                r = run_cindral(args, env=env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b"socket path too long\n"))
        env = env_with(CINDRAL_SOCKET=None, XDG_RUNTIME_DIR="/" + "r" * 240)
        r = run_cindral(["list"], env=env)
        self.assertEqual((r.returncode, r.stderr), (1, b"socket path too long\n"))

    def test_socket_path_over_unix_limit_fails_quietly(self):
        # 104 bytes fit the 256-byte buffer but not a socket address.
        env = env_with(CINDRAL_SOCKET="/tmp/" + "x" * 99)
        r = run_cindral(["list"], env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))
        r = run_cindral(["attach", "main"], env=env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "cindral: cannot connect to daemon at /tmp/%s\n" % ("x" * 99))

    def test_connect_failure_messages(self):
        r = run_cindral(["list"], env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "connect: No such file or directory\n")
        r = run_cindral(["attach"], env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "connect: No such file or directory\n"
                         "cindral: cannot connect to daemon at /nonexistent-cindral-test/d.sock\n")
        r = run_cindral(["proxy", "--stdio"], env=self.env, input=b"")
        self.assertEqual((r.returncode, r.stderr), (1, b"connect: No such file or directory\n"))


FAKE_DAEMON = """#!/bin/sh
# Records how it was started.
{ printf '%s\\n' "$0"; for a in "$@"; do printf '<%s>\\n' "$a"; done; } > "$ARGV_OUT"
exit 7
"""


class DaemonCommandTest(unittest.TestCase):
    """`cindral daemon` replaces itself with cindral-daemon, found beside the
    executable first and on PATH otherwise, with its own argument vector."""

    def setUp(self):
        require_cindral()
        self.dir = short_tempdir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        self.path_dir = os.path.join(self.dir, "path")
        os.makedirs(self.bin)
        os.makedirs(self.path_dir)
        self.cindral = os.path.join(self.bin, "cindral")
        shutil.copy(CINDRAL, self.cindral)
        self.argv_out = os.path.join(self.dir, "argv")

    def fake_daemon(self, directory):
        path = os.path.join(directory, "cindral-daemon")
        with open(path, "w") as f:
            f.write(FAKE_DAEMON)
        os.chmod(path, stat.S_IRWXU)
        return path

    def run_daemon(self, path_env):
        import subprocess
        env = env_with(PATH=path_env, ARGV_OUT=self.argv_out, CINDRAL_SOCKET="/tmp/x.sock")
        return subprocess.run([self.cindral, "daemon", "--foreground"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=10)

    def recorded(self):
        with open(self.argv_out) as f:
            return f.read().splitlines()

    def test_sibling_first(self):
        sibling = self.fake_daemon(self.bin)
        self.fake_daemon(self.path_dir)
        r = self.run_daemon(self.path_dir + ":/usr/bin:/bin")
        self.assertEqual(r.returncode, 7)
        self.assertEqual(self.recorded(), [sibling, "<daemon>", "<--foreground>"])

    def test_path_when_no_sibling(self):
        self.fake_daemon(self.path_dir)
        r = self.run_daemon(self.path_dir + ":/usr/bin:/bin")
        self.assertEqual(r.returncode, 7)
        # The daemon sees cindral's own argument vector.
        self.assertEqual(self.recorded()[1:], ["<daemon>", "<--foreground>"])

    def test_program_name_as_invoked(self):
        # A script cannot see its own argv[0]; Python keeps it in
        # sys.orig_argv. With Python as cindral-daemon, the word "daemon"
        # is the script it runs (from the working directory).
        import subprocess
        import sys
        if not hasattr(sys, "orig_argv"):
            self.skipTest("Python before 3.10 has no sys.orig_argv")
        os.symlink(os.path.realpath(sys.executable), os.path.join(self.bin, "cindral-daemon"))
        with open(os.path.join(self.dir, "daemon"), "w") as f:
            f.write("import os, sys\nopen(os.environ['ARGV_OUT'], 'w').write(repr(sys.orig_argv))\n")
        env = env_with(ARGV_OUT=self.argv_out, CINDRAL_SOCKET="/tmp/x.sock", PYTHONPATH=None, PYTHONHOME=None)
        r = subprocess.run(["as-invoked", "daemon", "--foreground"], executable=self.cindral, cwd=self.dir, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.argv_out) as f:
            self.assertEqual(f.read(), repr(["as-invoked", "daemon", "--foreground"]))

    def test_not_found(self):
        r = self.run_daemon(self.path_dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "exec cindral-daemon: No such file or directory\n")


if __name__ == "__main__":
    unittest.main()
