"""meldrunctl client enroll against the testbed mesh, and what every mesh
command reads back from the client state directory: the files with their
modes, later commands without -console and -ca, and the failures that
must leave the directory as it was."""

import json
import os
import shutil
import subprocess
import time
import unittest

from mesh_support import (MELDRUNCTL, MeshTestCase, _SCRUB, file_mode, over_both_transports, read,
                          snapshot)

REQUIRED = "-console and -ca are required (or enroll first; they are remembered in the state dir)"


class EnrollTests:
    def test_enroll_into_empty_directory(self):
        state = os.path.join(self.tmp, "deep", "state")
        got = self.meldrunctl("client", "enroll", "-token", self.mesh.client_token(),
                              "-console", self.mesh.control_addr, "-ca", self.mesh.ca_file,
                              "-state-dir", state)
        self.assertEqual(got, (0, "", 'enrolled client "term"; certificate saved in %s\n' % state))
        self.assertEqual(sorted(os.listdir(state)), ["ca.pem", "cert.pem", "key.pem", "settings.json"])
        modes = {name: file_mode(os.path.join(state, name)) for name in os.listdir(state)}
        self.assertEqual(modes, {"ca.pem": 0o600, "cert.pem": 0o644, "key.pem": 0o600,
                                 "settings.json": 0o600})
        self.assertEqual(file_mode(state), 0o700)
        self.assertEqual(read(os.path.join(state, "settings.json"), "rb"),
                         b'{"console":"%s"}' % self.mesh.control_addr.encode())
        self.assertEqual(read(os.path.join(state, "ca.pem"), "rb"), read(self.mesh.ca_file, "rb"))
        self.assertTrue(read(os.path.join(state, "key.pem")).startswith("-----BEGIN EC PRIVATE KEY-----\n"))
        self.assertTrue(read(os.path.join(state, "cert.pem")).startswith("-----BEGIN CERTIFICATE-----\n"))
        hello = self.assertTransport()[0]
        self.assertEqual(hello["result"], "ok")
        self.assertEqual(hello["payload"]["daemon"], "term")
        self.assertEqual(hello["payload"]["kind"], "client")
        self.assertEqual(hello["payload"]["token"], "[redacted]")
        self.assertEqual(hello["payload"]["proto_min"], 0)
        self.assertNotIn("candidates", hello["payload"])
        enrol = self.mesh.wait_events(self.start_seq, lambda e: e["event"] == "enrol")
        self.assertEqual([e.get("identity") for e in enrol], ["alice/term"])

    def test_later_commands_take_console_and_ca_from_the_directory(self):
        state = self.enroll(name="laptop")
        got = self.meldrunctl("workstations", "-state-dir", state, "-name", "laptop")
        self.assertEqual(got[0], 0, got)
        self.assertIn("alice/ws1/echo", got[1])
        self.assertTransport(n=2)

        # Without ca.pem the remembered address alone is not enough.
        os.remove(os.path.join(state, "ca.pem"))
        self.assertFails(self.meldrunctl("workstations", "-state-dir", state), REQUIRED)

    def test_ca_is_not_picked_up_without_settings(self):
        state = self.enroll()
        os.remove(os.path.join(state, "settings.json"))
        got = self.meldrunctl("workstations", "-state-dir", state, "-console", self.mesh.control_addr)
        self.assertFails(got, REQUIRED)

    def test_server_name_is_remembered(self):
        state = self.state_dir()
        got = self.meldrunctl("client", "enroll", "-token", self.mesh.client_token(),
                              "-console", self.mesh.control_addr, "-ca", self.mesh.ca_file,
                              "-state-dir", state, "-server-name", "localhost")
        self.assertEqual(got[0], 0, got)
        self.assertEqual(read(os.path.join(state, "settings.json"), "rb"),
                         b'{"console":"%s","server_name":"localhost"}' % self.mesh.control_addr.encode())
        got = self.meldrunctl("workstations", "-state-dir", state)
        self.assertEqual(got[0], 0, got)
        # A name the Console's certificate does not carry fails the handshake.
        got = self.meldrunctl("workstations", "-state-dir", state, "-server-name", "elsewhere.example")
        self.assertEqual((got[0], got[1]), (1, ""))
        self.assertIn("The name in the certificate does not match the expected", got[2])

    def test_reenrolment_keeps_the_key(self):
        state = self.enroll()
        key = read(os.path.join(state, "key.pem"))
        cert = read(os.path.join(state, "cert.pem"))
        self.enroll(state)
        self.assertEqual(read(os.path.join(state, "key.pem")), key)
        self.assertNotEqual(read(os.path.join(state, "cert.pem")), cert)

    def test_used_token_leaves_the_directory_as_it_was(self):
        state = self.enroll()
        before = {n: read(os.path.join(state, n), "rb") for n in os.listdir(state)}
        token = self.mesh.client_token()
        got = self.meldrunctl("client", "enroll", "-token", token, "-console", self.mesh.control_addr,
                              "-ca", self.mesh.ca_file, "-state-dir", os.path.join(self.tmp, "first"))
        self.assertEqual(got[0], 0, got)
        got = self.meldrunctl("client", "enroll", "-token", token, "-state-dir", state)
        self.assertFails(got, "console rejected session: invalid_token: join token is unknown, used or expired")
        after = {n: read(os.path.join(state, n), "rb") for n in os.listdir(state)}
        self.assertEqual(after, before)

    def test_hello_ok_without_certificate(self):
        self.mesh.switches(hello="no_cert")
        state = self.state_dir()
        got = self.meldrunctl("client", "enroll", "-token", self.mesh.client_token(),
                              "-console", self.mesh.control_addr, "-ca", self.mesh.ca_file,
                              "-state-dir", state)
        self.assertFails(got, "console did not issue a certificate (already enrolled? use a fresh join token)")
        self.assertEqual(os.listdir(state), ["key.pem"])
        self.assertTransport()

    def test_no_certificate_yet(self):
        state = self.state_dir()
        for cert in (None, "no PEM block here\n"):
            shutil.rmtree(state, ignore_errors=True)
            os.makedirs(state)
            if cert is not None:
                with open(os.path.join(state, "cert.pem"), "w") as f:
                    f.write(cert)
            got = self.meldrunctl("workstations", "-state-dir", state, "-console", self.mesh.control_addr,
                                  "-ca", self.mesh.ca_file)
            self.assertFails(got, "no client certificate in %s \u2014 enroll first" % state)
            self.assertIn("key.pem", os.listdir(state))
            self.assertNotIn("settings.json", os.listdir(state))
        self.assertNoConnection()

    def test_revoked_client_is_refused(self):
        state = self.enroll(name="revokee")
        self.assertEqual(self.meldrunctl("workstations", "-state-dir", state, "-name", "revokee")[0], 0)
        self.mesh.revoke("alice/revokee")
        got = self.meldrunctl("workstations", "-state-dir", state, "-name", "revokee")
        self.assertFails(got, "console rejected session: revoked: client alice/revokee was revoked")
        hellos = self.assertTransport(n=3)
        self.assertEqual(hellos[-1]["result"], "revoked")

    def test_console_refuses_the_hello(self):
        state = self.enroll()
        self.mesh.switches(hello="refuse")
        got = self.meldrunctl("workstation", "color", "ws1", "default", "-state-dir", state)
        self.assertFails(got, "console rejected session: refused: hello refused by testbed switch")
        self.mesh.switches(hello="wrong")
        got = self.meldrunctl("workstations", "-state-dir", state)
        self.assertFails(got, "unexpected reply heartbeat_ok to hello")
        self.assertTransport(n=3)

    def test_console_never_answers_the_hello(self):
        state = self.enroll()
        self.mesh.switches(hello="silent")
        t0 = time.monotonic()
        got = self.meldrunctl("workstations", "-state-dir", state, env={"MELDRUN_TEST_DIAL_TIMEOUT": "1s"})
        took = time.monotonic() - t0
        self.assertFails(got, "hello reply: i/o timeout")
        # It waited for the limit, not less.
        self.assertGreaterEqual(took, 1.0)
        hellos = self.assertTransport(n=2)
        self.assertEqual(hellos[-1]["result"], "silent")


over_both_transports(globals(), EnrollTests)


class EnrollInputTests(MeshTestCase):
    """Bad input: a clear error, and nothing written that should not be."""

    def enroll_with(self, *args, state=None):
        state = state or self.state_dir()
        return state, self.meldrunctl("client", "enroll", "-state-dir", state, *args)

    def test_token_required(self):
        state, got = self.enroll_with("-console", self.mesh.control_addr, "-ca", self.mesh.ca_file)
        self.assertFails(got, "-token is required")
        self.assertFalse(os.path.exists(state))

    def test_token_with_control_characters(self):
        for token in ("e2e\x1b[2Jtoken", "tok\ten", "tok\n"):
            state, got = self.enroll_with("-token", token, "-console", self.mesh.control_addr,
                                          "-ca", self.mesh.ca_file)
            self.assertFails(got, "-token must not contain control characters")
            self.assertFalse(os.path.exists(state))
        self.assertNoConnection()

    def test_first_enrolment_needs_console_and_ca(self):
        for args in ((), ("-console", self.mesh.control_addr), ("-ca", self.mesh.ca_file)):
            state, got = self.enroll_with("-token", "x", *args)
            self.assertFails(got, REQUIRED)
            self.assertFalse(os.path.exists(state))

    def test_unreadable_ca_file(self):
        missing = os.path.join(self.tmp, "missing.pem")
        not_pem = os.path.join(self.tmp, "not.pem")
        with open(not_pem, "w") as f:
            f.write("hello\n")
        cases = [
            (missing, "tlsutil: read ca file: open %s: No such file or directory" % missing),
            (self.tmp, "tlsutil: read ca file: read %s: Is a directory" % self.tmp),
            (not_pem, "tlsutil: no certificates in PEM"),
        ]
        for ca, message in cases:
            state = self.state_dir("s-" + os.path.basename(ca))
            _, got = self.enroll_with("-token", self.mesh.client_token(), "-console",
                                      self.mesh.control_addr, "-ca", ca, state=state)
            self.assertFails(got, message)
            # A failed enrolment leaves the key, nothing else.
            self.assertEqual(os.listdir(state), ["key.pem"], ca)
        self.assertNoConnection()

    def test_settings_of_invalid_json(self):
        state = self.state_dir()
        os.makedirs(state)
        with open(os.path.join(state, "settings.json"), "w") as f:
            f.write("{not json")
        for args in (("client", "enroll", "-token", "x"), ("workstations",),
                     ("workstation", "rm", "ws1")):
            code, out, err = self.meldrunctl(*args, "-state-dir", state)
            self.assertEqual((code, out), (1, ""), args)
            self.assertTrue(err.startswith("meldrunctl: settings.json: "), err)
            self.assertEqual(err.count("\n"), 1, err)
        self.assertEqual(os.listdir(state), ["settings.json"])
        self.assertEqual(read(os.path.join(state, "settings.json")), "{not json")

    def test_state_directory_that_is_a_file(self):
        state = os.path.join(self.tmp, "plain")
        with open(state, "w") as f:
            f.write("x")
        _, got = self.enroll_with("-token", "x", "-console", self.mesh.control_addr,
                                  "-ca", self.mesh.ca_file, state=state)
        self.assertFails(got, "open %s/settings.json: Not a directory" % state)
        self.assertEqual(read(state), "x")

    def test_flag_errors(self):
        code, out, err = self.meldrunctl("client", "enroll", "-bogus")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("flag provided but not defined: -bogus\nUsage of client enroll:\n"), err)
        self.assertIn("  -token string\n    \tsingle-use client join token (qvjt_\u2026)\n", err)
        self.assertIn('  -state-dir string\n    \tdirectory holding the client key + cert '
                      '(default "cindral-client-state")\n', err)
        self.assertTrue(err.endswith("meldrunctl: flag provided but not defined: -bogus\n"), err)
        self.assertIn("  -token-file string\n    \tfile holding the join token (- for standard input), "
                      "which keeps it out of the process list\n", err)


class EnrolmentSafetyTests(MeshTestCase):
    """What must not happen to a working identity, to the join token or to
    a state directory others can change."""

    def enroll_args(self, state, *extra):
        return ("client", "enroll", "-console", self.mesh.control_addr, "-ca", self.mesh.ca_file,
                "-state-dir", state) + extra

    def test_unusable_certificate_changes_nothing(self):
        state = self.enroll()
        before = snapshot(state)
        cases = [
            ("garbage", "console issued an unusable certificate: tlsutil: parse issued certificate: "),
            ("other_key", "console issued an unusable certificate: tlsutil: issued certificate is for another key\n"),
            ("other_ca", "console issued an unusable certificate: tlsutil: issued certificate not CA-vouched: "),
        ]
        for mode, message in cases:
            with self.subTest(mode):
                self.mesh.switches(issued_cert=mode)
                since = self.mesh.seq()
                code, out, err = self.meldrunctl(*self.enroll_args(state, "-token", self.mesh.client_token()))
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith("meldrunctl: " + message), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertNotIn("enrolled", err)
                self.assertEqual(snapshot(state), before)
                # The Console did issue (and the token is gone): the refusal is ours.
                hello = self.mesh.wait_events(since, lambda e: e["event"] == "hello")
                self.assertEqual([(e["result"], e.get("detail")) for e in hello], [("ok", "issued_cert " + mode)])
        # The identity still works.
        self.mesh.switches(issued_cert="ok")
        got = self.meldrunctl("workstations", "-state-dir", state)
        self.assertEqual(got[0], 0, got)

    def test_token_kept_out_of_argv(self):
        """-token-file FILE and -token-file - enrol, and the token is in no
        argument of the running process."""
        token_file = os.path.join(self.tmp, "token")
        env = {k: v for k, v in os.environ.items() if k not in _SCRUB}
        env.update(self.env())
        for how in ("file", "stdin"):
            with self.subTest(how):
                token = self.mesh.client_token()
                state = self.state_dir(how)
                if how == "file":
                    with open(token_file, "w") as f:
                        f.write("  %s\n" % token)
                    args, stdin = self.enroll_args(state, "-token-file", token_file), subprocess.DEVNULL
                else:
                    args, stdin = self.enroll_args(state, "-token-file", "-"), subprocess.PIPE
                # The Console holds the hello unanswered while argv is looked at.
                self.mesh.switches(hello="silent")
                since = self.mesh.seq()
                proc = subprocess.Popen([MELDRUNCTL] + list(args), env=env, stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    if how == "stdin":
                        proc.stdin.write(token.encode() + b"\n")
                        proc.stdin.close()
                        proc.stdin = None
                    hello = self.mesh.wait_events(since, lambda e: e["event"] == "hello")
                    self.assertEqual([e["result"] for e in hello], ["silent"])
                    cmdline = read("/proc/%d/cmdline" % proc.pid, "rb")
                    self.assertIn(b"-token-file", cmdline)
                    self.assertNotIn(token.encode(), cmdline)
                finally:
                    proc.kill()
                    out, err = proc.communicate(timeout=30)
                self.assertNotIn(token.encode(), out + err)
                # The same token then enrols: the silent hello did not use it.
                self.mesh.switches(hello="ok")
                if how == "stdin":
                    got = self.meldrunctl(*self.enroll_args(state, "-token-file", "-"), input=token.encode())
                else:
                    got = self.meldrunctl(*args)
                self.assertEqual(got, (0, "", 'enrolled client "term"; certificate saved in %s\n' % state))
                self.assertEqual(sorted(os.listdir(state)), ["ca.pem", "cert.pem", "key.pem", "settings.json"])

    def test_token_file_errors(self):
        empty = os.path.join(self.tmp, "empty")
        with open(empty, "w") as f:
            f.write(" \n\t\n")
        bad = os.path.join(self.tmp, "bad")
        with open(bad, "w") as f:
            f.write("tok\x1b[2Jen\n")
        missing = os.path.join(self.tmp, "missing")
        cases = [
            ("both", ("-token", "x", "-token-file", empty), b"", "use either -token or -token-file"),
            ("missing file", ("-token-file", missing), b"",
             "-token-file: open %s: No such file or directory" % missing),
            ("a directory", ("-token-file", self.tmp), b"", "-token-file: read %s: Is a directory" % self.tmp),
            ("empty file", ("-token-file", empty), b"", "-token-file %s holds no token" % empty),
            ("empty input", ("-token-file", "-"), b"\n", "-token-file - holds no token"),
            ("control characters", ("-token-file", bad), b"", "-token must not contain control characters"),
        ]
        for name, args, stdin, message in cases:
            with self.subTest(name):
                state = self.state_dir(name.replace(" ", "-"))
                self.assertFails(self.meldrunctl(*self.enroll_args(state, *args), input=stdin), message)
                self.assertFalse(os.path.exists(state))
        self.assertNoConnection()

    def test_permissions(self):
        """A state directory or file that group or others may write is
        refused, naming it, before anything is read or sent; a key others
        may read is used with a warning."""
        state = self.enroll()
        self.start_seq = self.mesh.seq()
        too_open = "permissions %04o for %s are too open: group or others can write it"
        commands = [
            ("workstations", ("workstations", "-state-dir", state)),
            ("client enroll", ("client", "enroll", "-token", "x", "-state-dir", state)),
            ("client login", ("client", "login", "-console-url", self.mesh.api_url, "-state-dir", state,
                              "-no-browser")),
        ]
        cases = [("", 0o777), ("", 0o770), ("", 0o702), ("key.pem", 0o666), ("ca.pem", 0o666),
                 ("cert.pem", 0o664), ("settings.json", 0o602)]
        self.mesh.testbed("DELETE", "requests")
        for name, mode in cases:
            path = os.path.join(state, name) if name else state
            normal = file_mode(path)
            os.chmod(path, mode)
            try:
                before = snapshot(state)
                for what, args in commands:
                    with self.subTest(path=name or "directory", mode=oct(mode), command=what):
                        self.assertFails(self.meldrunctl(*args), too_open % (mode, path))
                        self.assertEqual(snapshot(state), before)
            finally:
                os.chmod(path, normal)
        self.assertNoConnection()
        self.assertEqual(self.mesh.requests(), [])

        key = os.path.join(state, "key.pem")
        for mode in (0o640, 0o604):
            with self.subTest(key=oct(mode)):
                os.chmod(key, mode)
                got = self.meldrunctl("workstations", "-state-dir", state)
                self.assertEqual(got[0], 0, got)
                self.assertEqual(got[2], "meldrunctl: warning: permissions %04o for %s are too open: group or "
                                         "others can read the client key\n" % (mode, key))
        os.chmod(key, 0o600)
        got = self.meldrunctl("workstations", "-state-dir", state)
        self.assertEqual((got[0], got[2]), (0, ""))


if __name__ == "__main__":
    unittest.main()
