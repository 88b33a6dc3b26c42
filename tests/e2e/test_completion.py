"""The completion scripts of meldrunctl and cindral in real bash, zsh and
fish: each completes a command, a sub-command, a flag, a flag's file value,
a workstation target and (cindral) session names, local or of a --target; a
program that never answers leaves the shell's completion within a second. bash runs its completion function on
COMP_WORDS as readline would set them, zsh runs it with compadd and
_files caught, fish answers `complete -C` itself."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from admin_support import MELDRUNCTL
from cindral_support import CINDRAL

WORKSTATIONS = ('[{"target":"alice/ws1/shell","daemon":"alice/ws1","app":"shell","online":true,'
                '"state":"online"},{"target":"bob/box/shell","daemon":"bob/box","app":"shell",'
                '"online":false,"state":"offline"}]')

LOCAL_SESSIONS = '[{"name":"main","pid":1},{"name":"build","pid":2}]'
REMOTE_SESSIONS = '[{"name":"remote-one","pid":3}]'

BASH = r'''
source "$SCRIPT"
line=$1
read -ra COMP_WORDS <<< "$line"
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
_$PROGRAM
printf '%s\n' "${COMPREPLY[@]}"
'''

ZSH = r'''
compadd() { [ "$1" = -- ] && shift; printf '%s\n' "$@"; }
_files() { print -r -- FILES; }
compdef() { :; }
source "$SCRIPT"
words=(${(z)1})
[[ $1 == *" " ]] && words+=("")
CURRENT=${#words}
_$PROGRAM
'''


class Completion(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(MELDRUNCTL):
            self.skipTest("meldrunctl not built")
        self.dir = tempfile.mkdtemp(prefix="completion-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        # The workstation list comes from the meldrunctl on PATH: a stand-in
        # that answers as "workstations -json" does, or never.
        self.fake = os.path.join(self.bin, "meldrunctl")
        self.answer(WORKSTATIONS)
        os.mkdir(os.path.join(self.dir, "cwd"))
        open(os.path.join(self.dir, "cwd", "ca.pem"), "w").close()

    def answer(self, text, hang=False):
        with open(self.fake, "w") as f:
            f.write("#!/bin/sh\n")
            f.write('[ "$1 $2" = "workstations -json" ] || exit 2\n')
            if hang:
                f.write("exec sleep 30\n")
            # Another state directory, another client: its one workstation.
            f.write('[ "$3" = -state-dir ] && printf \'[{"target":"%s/ws/shell"}]\\n\' "$(basename "$4")" && exit 0\n')
            f.write("printf '%s\\n' '" + text + "'\n")
        os.chmod(self.fake, 0o755)
        # cindral's session lists: local, or of alice/ws1/shell.
        fake = os.path.join(self.bin, "cindral")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\n")
            if hang:
                f.write("exec sleep 30\n")
            f.write('case "$*" in\n')
            f.write("'list --json') printf '%s\\n' '" + LOCAL_SESSIONS + "' ;;\n")
            f.write("'list --target alice/ws1/shell --json') printf '%s\\n' '" + REMOTE_SESSIONS + "' ;;\n")
            f.write("*) exit 2 ;;\nesac\n")
        os.chmod(fake, 0o755)

    def script(self, shell, program):
        path = os.path.join(self.dir, program + "." + shell)
        with open(path, "w") as f:
            subprocess.run([MELDRUNCTL if program == "meldrunctl" else CINDRAL, "completion", shell],
                           stdout=f, check=True)
        return path

    def complete(self, shell, line):
        program = line.split(" ")[0]
        if shutil.which(shell) is None:
            self.skipTest(shell + " not installed")
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], HOME=self.dir,
                   SCRIPT=self.script(shell, program), PROGRAM=program)
        if shell == "bash":
            argv = ["bash", "--norc", "--noprofile", "-c", BASH, "bash", line]
        elif shell == "zsh":
            argv = ["zsh", "-f", "-c", ZSH, "zsh", line]
        else:
            argv = ["fish", "--no-config", "-c",
                    'source $SCRIPT; complete -C "$argv[1]"', line]
        start = time.monotonic()
        p = subprocess.run(argv, env=env, cwd=os.path.join(self.dir, "cwd"), capture_output=True,
                           text=True, timeout=60)
        took = time.monotonic() - start
        self.assertEqual(p.stderr, "", (shell, line))
        # fish prints "word<TAB>description"; only the word counts here.
        words = sorted(l.split("\t")[0] for l in p.stdout.splitlines() if l)
        return words, took

    def test_shells(self):
        cases = [
            ("command", "meldrunctl da", ["daemon", "daemons"]),
            ("sub-command", "meldrunctl gateway ", ["add", "list", "rm"]),
            ("flag", "meldrunctl audit -", ["-json", "-n"]),
            ("flag of a sub-command", "meldrunctl user list -j", ["-json"]),
            ("client flags", "meldrunctl workstations -st", ["-state-dir"]),
            ("shell names", "meldrunctl completion ", ["bash", "fish", "zsh"]),
            ("workstation target", "meldrunctl attach ", ["alice/ws1/shell", "bob/box/shell"]),
            ("target prefix", "meldrunctl attach al", ["alice/ws1/shell"]),
            ("no value for -n", "meldrunctl audit -n ", []),
            ("target of another state dir", "meldrunctl attach -state-dir /x/carol ", ["carol/ws/shell"]),
            ("target of another state dir, one word", "meldrunctl attach --state-dir=/x/dan d",
             ["dan/ws/shell"]),
            ("bash's words around =", "meldrunctl attach --state-dir = /x/erin e", ["erin/ws/shell"]),
        ]
        cases += [
            ("cindral command", "cindral co", ["completion", "connect", "connect-console"]),
            ("cindral option", "cindral list --j", ["--json"]),
            ("cindral local sessions", "cindral attach ", ["build", "main"]),
            ("cindral remote sessions", "cindral kill --target alice/ws1/shell ", ["remote-one"]),
            ("cindral target", "cindral list --target a", ["alice/ws1/shell"]),
            ("cindral shells", "cindral completion z", ["zsh"]),
        ]
        for shell in ("bash", "zsh", "fish"):
            for name, line, want in cases:
                with self.subTest(shell=shell, case=name):
                    self.assertEqual(self.complete(shell, line)[0], want)
            with self.subTest(shell=shell, case="file for -ca"):
                got = self.complete(shell, "meldrunctl attach -ca ")[0]
                self.assertIn({"zsh": "FILES"}.get(shell, "ca.pem"), got)

    def test_console_that_does_not_answer(self):
        self.answer("", hang=True)
        for shell in ("bash", "zsh", "fish"):
            with self.subTest(shell=shell):
                for line in ("meldrunctl attach ", "cindral attach ", "cindral list --target "):
                    words, took = self.complete(shell, line)
                    self.assertEqual(words, [], line)
                    # The cut-off is 0.8 s; the rest allows for the shell's
                    # own start on a loaded machine.
                    self.assertLess(took, 1.5, line)


if __name__ == "__main__":
    unittest.main()
