"""The user guide's commands, run against the testbed: every "$ " line of
a console block in docs/GUIDE.md, in order, in a fresh home and working
directory, with the guide's stand-in names (console.example.net, the join
token, ports) replaced by the testbed's. A command that runs until stopped
(port-forward) is checked by using it; a terminal command (cindral attach,
connect, attach-remote) runs in tmux and is detached with Ctrl-\\; every
other command must end with status 0."""

import os
import re
import shlex
import shutil
import socket
import subprocess
import unittest

from cindral_support import CINDRAL, SESSIOND, Sessiond, Tmux, wait_until
from forward_support import Forward, UDPApp
from mesh_support import API_TOKEN, MeshTestCase, _SCRUB

GUIDE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "docs", "GUIDE.md")
BIN = os.path.dirname(CINDRAL)

# ssh for "cindral connect build-host ...": runs the command that would run
# on the host here (ssh -- HOST sh -lc QUOTED), without a login shell so
# that PATH stays as the test set it.
FAKE_SSH = """#!/bin/sh
[ "$1" = -- ] && shift
shift 3
eval "exec sh -c $1"
"""


def guide_commands():
    """The "$ " lines of the console blocks, in order."""
    commands, inside = [], False
    with open(GUIDE) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("```"):
                inside = line == "```console"
                continue
            if inside and line.startswith("$ "):
                commands.append(line[2:])
    return commands


class Guide(MeshTestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(SESSIOND, os.X_OK):
            raise unittest.SkipTest("testbed sessiond not built")
        if shutil.which("tmux") is None:
            raise unittest.SkipTest("tmux not installed")
        cls.daemon = Sessiond("-session", "main").__enter__()
        cls.udp_app = UDPApp()
        cls.MESH_ARGS = ("-session-summaries", "-agent",
                         "alice/ws1,shell=sessiond:%s,echo=echo,dns=udp:%s"
                         % (cls.daemon.sock, cls.udp_app.addr))
        try:
            super().setUpClass()
        except BaseException:
            cls.daemon.__exit__(None, None, None)
            cls.udp_app.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.daemon.__exit__(None, None, None)
            cls.udp_app.close()

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp, "home")
        self.cwd = os.path.join(self.tmp, "cwd")
        fake_bin = os.path.join(self.tmp, "bin")
        for d in (self.home, self.cwd, fake_bin):
            os.makedirs(d)
        shutil.copy(self.mesh.ca_file, os.path.join(self.cwd, "ca.pem"))
        # The far side's cindral-proxy comes with the session daemon; here
        # cindral's own proxy stands in for it.
        for name, text in (("ssh", FAKE_SSH),
                           ("cindral-proxy", '#!/bin/sh\nexec cindral proxy "$@"\n')):
            with open(os.path.join(fake_bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(fake_bin, name), 0o755)
        self.vars = {k: v for k, v in os.environ.items()
                     if k not in _SCRUB and not k.startswith("CINDRAL_")}
        self.vars.update(self.env(HOME=self.home, PATH=BIN + ":" + fake_bin + ":" + os.environ["PATH"],
                                  CINDRAL_SOCKET=self.daemon.sock))

    def substitute(self, command):
        """The guide's stand-ins replaced by the testbed's names."""
        for old, new in (("console.example.net:7443", self.mesh.control_addr),
                         ("https://console.example.net", self.mesh.api_url),
                         ("qvjt_EXAMPLE", self.mesh.client_token()),
                         ("YOUR-API-TOKEN", API_TOKEN)):
            command = command.replace(old, new)
        # Local ports: any free one.
        return re.sub(r"^(meldrunctl port-forward .*) \d+$", r"\1 0", command)

    def run_shell(self, command, input=None, env=None):
        p = subprocess.run(["sh", "-c", command], env=env or self.vars, cwd=self.cwd, input=input,
                           capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def test_every_command(self):
        commands = guide_commands()
        self.assertGreater(len(commands), 20)
        for command in commands:
            with self.subTest(command=command):
                self.run_command(self.substitute(command))

    def run_command(self, command):
        if command.startswith("export "):
            name, _, value = command[len("export "):].partition("=")
            # The API base is the testbed Console's own address.
            self.vars[name] = self.mesh.api_url if name == "QUORVEL_CONSOLE" else value
        elif command.startswith("meldrunctl client login"):
            self.login(command)
        elif command.startswith("meldrunctl port-forward"):
            self.forward(command)
        elif re.match(r"cindral (attach|connect|attach-remote)\b", command):
            self.terminal(command)
        else:
            code, out, err = self.run_shell(command)
            self.assertEqual(code, 0, (out, err))
            if "attach" in command and "echo" in command:
                self.assertEqual(out, "hello\n")

    def login(self, command):
        """Types the code the testbed Console shows for the pending login;
        the login goes to a home of its own (enrolment is the other way)."""
        env = dict(self.vars, HOME=os.path.join(self.tmp, "login-home"))
        proc = subprocess.Popen(["sh", "-c", command], env=env, cwd=self.cwd, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: self.mesh.logins(), what="a pending login")
            code = self.mesh.logins()[-1]["code"]
            out, err = proc.communicate(input=(code + "\n").encode(), timeout=60)
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"logged in as alice/", err)

    def forward(self, command):
        fw = Forward(self.mesh, command.split()[2:], env=self.vars)
        self.addCleanup(fw.kill)
        self.assertTrue(fw.started, (fw.line, fw.stderr()))
        if fw.proto == "tcp":
            with socket.create_connection((fw.host, fw.port), timeout=20) as s:
                s.sendall(b"through the forward\n")
                s.shutdown(socket.SHUT_WR)
                got = b""
                while not got.endswith(b"\n"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            self.assertEqual(got, b"through the forward\n")
        else:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(20)
                s.sendto(b"datagram", (fw.host, fw.port))
                self.assertTrue(s.recv(65535).startswith(b"datagram|"))
        code, _ = fw.stop()
        self.assertEqual(code, 0)

    def terminal(self, command):
        """Runs command in a tmux pane, waits for the session's screen and
        detaches."""
        t = Tmux()
        self.addCleanup(t.close)
        exports = " ".join("%s=%s" % (k, shlex.quote(self.vars[k]))
                           for k in ("HOME", "PATH", "CINDRAL_SOCKET"))
        t.start("cd %s && export %s && %s; echo status=$?" % (shlex.quote(self.cwd), exports, command))
        # The session's shell draws a prompt once attached.
        wait_until(lambda: t.screen().strip() != "", what="the session's screen")
        t.send("echo guide-$((6*7))", "Enter")
        try:
            wait_until(lambda: "guide-42" in t.screen(), what="the session running a command")
        except AssertionError:
            raise AssertionError("screen:\n" + t.screen())
        t.send("C-\\")
        wait_until(lambda: "status=" in t.screen(), what="cindral to detach")
        self.assertIn("[cindral: detached]", t.screen())
        self.assertIn("status=0", t.screen())


if __name__ == "__main__":
    unittest.main()
