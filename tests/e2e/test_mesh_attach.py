"""meldrunctl attach against the testbed mesh: standard input and output
joined to the workstation's echo app through the Console relay (over QUIC
and over TLS/TCP) and over a punched direct QUIC path; the direct window
and its punch requests when the workstation cannot be verified; the
workstation picker; heartbeats; and the three ways an attach ends."""

import os
import re
import signal
import subprocess
import threading
import time
import unittest

from cindral_support import Tmux, wait_until
from mesh_support import MELDRUNCTL, MeshTestCase, _SCRUB, binary, over_both_transports

TARGET = "alice/ws1/echo"
USAGE = "usage: meldrunctl attach [user/daemon/app] -console host:port -ca ca.pem"
DIRECT_LINE = re.compile(r"^\[meldrunctl\] direct path in [0-9.]+m?s to alice/ws1/echo$", re.M)
# The window is 3.5 s; a loaded machine may report a little more, never less.
RELAY_LINE = re.compile(r"^\[meldrunctl\] no direct path after (?:3\.[5-9][0-9]*|[4-9](?:\.[0-9]+)?)s; "
                        r"using relay to alice/ws1/echo$", re.M)

DEFAULT_SWITCHES = dict(peer_cert="ok", refuse_relay=False, no_punch=False, heartbeat_seconds=0,
                        server_heartbeat_seconds=0, silent_after_hello=False, no_heartbeat_ok=False,
                        punch_flood=0, punch_extra_candidates=0)


class Attach:
    """One running meldrunctl attach with its standard input open; output
    is collected by a thread."""

    def __init__(self, args, env):
        full_env = {k: v for k, v in os.environ.items() if k not in _SCRUB}
        full_env.update(env)
        self.proc = subprocess.Popen([binary(full_env), "attach"] + list(args), env=full_env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.out = bytearray()
        self.err = bytearray()
        self._cv = threading.Condition()
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.out)),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err))]
        for t in self._threads:
            t.start()

    def _pump(self, f, buf):
        while True:
            chunk = f.read1(1 << 16)
            with self._cv:
                if not chunk:
                    self._cv.notify_all()
                    return
                buf += chunk
                self._cv.notify_all()

    def wait_output(self, n, timeout=20):
        """Waits until n bytes of standard output arrived (or it ended)."""
        with self._cv:
            self._cv.wait_for(lambda: len(self.out) >= n or self.proc.poll() is not None, timeout)
        return bytes(self.out)

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait(self, timeout=20):
        """The exit status, standard output and error; every process of the
        attach's session must be gone."""
        try:
            code = self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            for t in self._threads:
                t.join()
            if not self.proc.stdin.closed:
                self.proc.stdin.close()
        return code, bytes(self.out), self.err.decode("utf-8", "surrogateescape")

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.wait()

    def session_gone(self):
        try:
            os.killpg(self.proc.pid, 0)
        except ProcessLookupError:
            return True
        return False


def piped_input(size):
    """size bytes of text, ending in a newline when size allows."""
    line = b"the quick brown fox jumps over the lazy dog 0123456789\n"
    return (line * (size // len(line) + 1))[-size:]


class AttachCase(MeshTestCase):
    MESH_ARGS = ("-agent", "alice/ws1", "-offline", "alice/old/shell")

    def setUp(self):
        super().setUp()
        self.mesh.switches(**DEFAULT_SWITCHES)
        self.state = self.enroll()
        self.start_seq = self.mesh.seq()

    def attach(self, *args, env=None, state_last=True):
        state = ["-state-dir", self.state]
        args = list(args) + state if state_last else state + list(args)
        a = Attach(args, self.env(**(env or {})))
        self.addCleanup(a.kill)
        return a

    def wait_stream(self, path="relay", result="ok"):
        got = self.mesh.wait_events(self.start_seq, lambda e: e["event"] == "stream")
        self.assertTrue(got, "no stream event")
        self.assertEqual((got[0]["path"], got[0].get("target"), got[0]["result"]),
                         (path, TARGET, result))
        return got[0]

    def events(self, name):
        return [e for e in self.mesh.events(self.start_seq) if e["event"] == name]

    def echo_round_trip(self, a, size):
        """Sends size random bytes through the echo app while reading them
        back, then ends the input; returns what came back and the end."""
        data = os.urandom(size)
        writer = threading.Thread(target=a.write, args=(data,))
        writer.start()
        got = a.wait_output(len(data), timeout=60)
        writer.join()
        a.close_stdin()
        code, out, err = a.wait()
        self.assertEqual(len(out), len(data))
        self.assertTrue(out == data, "the echoed bytes differ")
        return code, err


class RelayTests:
    """-direct=false: no peer transport, no candidates, no punch request;
    the relay stream is opened at once."""

    def test_large_transfer_both_ways(self):
        a = self.attach(TARGET, "-direct=false", env={"MELDRUN_DEBUG": "1"})
        code, err = self.echo_round_trip(a, 8 << 20)
        self.assertEqual((code, err), (0, ""))
        self.wait_stream("relay")
        hello = self.assertTransport()[0]
        self.assertNotIn("candidates", hello["payload"])
        self.assertEqual(self.events("punch_req"), [])

    def test_target_before_or_after_the_flags(self):
        # The flags end at the first word that is not one: a target after
        # them comes last.
        for args, state_last in (([TARGET, "-direct=false"], True), (["-direct=false", TARGET], False)):
            with self.subTest(args=args):
                self.start_seq = self.mesh.seq()
                a = self.attach(*args, state_last=state_last)
                a.write(b"ping\n")
                self.assertEqual(a.wait_output(5), b"ping\n")
                self.wait_stream("relay")
                a.close_stdin()
                self.assertEqual(a.wait()[0], 0)

    def test_input_end_ends_the_attach(self):
        # Piped input ends long before its echo is back: only the sending
        # side of the data stream ends, and the attach ends (status 0) once
        # the app has answered everything and closed.
        for size in (6, 1 << 20):
            with self.subTest(size=size):
                data = piped_input(size)
                got = self.meldrunctl("attach", TARGET, "-direct=false", "-state-dir", self.state,
                                      input=data)
                self.assertEqual((got[0], got[2]), (0, ""))
                self.assertTrue(got[1] == data.decode(),
                                "%d of %d bytes came back" % (len(got[1]), size))

    def test_remote_close_ends_with_status_0(self):
        self.mesh.switches(refuse_relay=True)
        a = self.attach(TARGET, "-direct=false")
        self.wait_stream("relay", "refused")
        # Standard input stays open: the end comes from the far side. No
        # byte came: the Console's list is asked, and it lists the target
        # online, so the attach itself worked.
        self.assertEqual(a.wait(), (0, b"", "meldrunctl: the stream to alice/ws1/echo ended before "
                                            "any data (the Console lists it online)\n"))

    def test_failures_name_the_cause(self):
        # The relay refuses the stream; the client learns of it only as the
        # stream ending, and then asks the Console's list why.
        cases = [
            ("unknown workstation", "alice/nosuch/echo", "no_such_target",
             "alice/nosuch/echo is not in the Console's list (see meldrunctl workstations)"),
            ("typo in the app", "alice/ws1/ech", "no_such_app",
             "alice/ws1/ech is not in the Console's list (see meldrunctl workstations)"),
            ("offline workstation", "alice/old/shell", None,
             "alice/old/shell is offline (the Console's list)"),
        ]
        for name, target, result, message in cases:
            with self.subTest(name):
                self.start_seq = self.mesh.seq()
                a = self.attach(target, "-direct=false")
                self.assertEqual(a.wait(), (1, b"", "meldrunctl: %s\n" % message))
                if result:
                    got = self.mesh.wait_events(self.start_seq, lambda e: e["event"] == "stream"
                                                and e["result"] == result)
                    self.assertEqual({e["target"] for e in got}, {target})

    def test_interrupt_ends_with_status_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                self.start_seq = self.mesh.seq()
                a = self.attach(TARGET, "-direct=false")
                a.write(b"up\n")
                self.assertEqual(a.wait_output(3), b"up\n")
                a.proc.send_signal(sig)
                self.assertEqual(a.wait(), (0, b"up\n", ""))
                self.assertTrue(a.session_gone())

    def test_interrupt_with_standard_output_stalled(self):
        # Standard output is a pipe nobody reads: the echoed input fills it
        # and the output side waits for room. An interrupt still ends the
        # attach at once (a hang here is for ever).
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                r, w = os.pipe()
                self.addCleanup(os.close, r)
                full_env = {k: v for k, v in os.environ.items() if k not in _SCRUB}
                full_env.update(self.env())
                proc = subprocess.Popen([MELDRUNCTL, "attach", TARGET, "-direct=false",
                                         "-state-dir", self.state], env=full_env,
                                        stdin=subprocess.PIPE, stdout=w,
                                        stderr=subprocess.PIPE, start_new_session=True)
                os.close(w)
                self.addCleanup(lambda p=proc: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                feeder = threading.Thread(target=self._feed, args=(proc.stdin,), daemon=True)
                feeder.start()
                # Pipe pages are not always filled to the last byte: three
                # quarters of the 64 KiB means the rest follows at once.
                self.assertTrue(wait_until(lambda: self._queued(r) >= 49152, timeout=30),
                                "standard output never filled up")
                sent = time.monotonic()
                proc.send_signal(sig)
                try:
                    code = proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.fail("the attach did not end after the signal")
                took = time.monotonic() - sent
                err = proc.stderr.read().decode()
                proc.stderr.close()
                self.assertEqual((code, err), (0, ""))
                print("attach ended %.3f s after %s with standard output stalled"
                      % (took, signal.Signals(sig).name))

    @staticmethod
    def _queued(fd):
        import fcntl
        import termios
        buf = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
        return int.from_bytes(buf, "little")

    @staticmethod
    def _feed(f):
        chunk = piped_input(1 << 16)
        try:
            while True:
                f.write(chunk)
                f.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def test_heartbeats_and_silent_console(self):
        self.mesh.switches(heartbeat_seconds=1)
        a = self.attach(TARGET, "-direct=false")
        self.wait_stream("relay")
        beats = self.mesh.wait_events(
            self.start_seq, lambda e: e["event"] == "heartbeat" and e.get("type") == "heartbeat", n=2)
        self.assertEqual(len(beats), 2)
        self.assertEqual(beats[0]["payload"], {})
        self.assertGreaterEqual(beats[1]["unix_ms"] - beats[0]["unix_ms"], 800)
        a.close_stdin()
        self.assertEqual(a.wait()[0], 0)

        # A Console that says nothing for three intervals ends the attach.
        self.mesh.switches(heartbeat_seconds=1, silent_after_hello=True)
        start = time.monotonic()
        a = self.attach(TARGET, "-direct=false")
        code, out, err = a.wait()
        self.assertGreaterEqual(time.monotonic() - start, 2.5)
        self.assertEqual((code, out), (1, b""))
        self.assertRegex(err, r"^meldrunctl: control stream: .*timeout.*\n$")
        self.assertTrue(a.session_gone())

    def test_largest_heartbeat_seconds_still_attaches(self):
        # An interval from 2^63-1 seconds (and from about 3.07e9 on) is
        # more than the clock holds: it is cut to a year, and the attach
        # carries data and answers the Console's heartbeats as usual.
        for secs in (2 ** 63 - 1, 3074457346):
            with self.subTest(heartbeat_seconds=secs):
                self.start_seq = self.mesh.seq()
                self.mesh.switches(heartbeat_seconds=secs, server_heartbeat_seconds=1)
                a = self.attach(TARGET, "-direct=false")
                a.write(b"still here\n")
                self.assertEqual(a.wait_output(11), b"still here\n")
                got = self.mesh.wait_events(
                    self.start_seq, lambda e: e["event"] == "heartbeat" and e.get("type") == "heartbeat_ok")
                self.assertEqual(len(got), 1)
                a.close_stdin()
                self.assertEqual(a.wait(), (0, b"still here\n", ""))

    def test_console_heartbeat_is_answered(self):
        self.mesh.switches(server_heartbeat_seconds=1)
        a = self.attach(TARGET, "-direct=false")
        got = self.mesh.wait_events(
            self.start_seq, lambda e: e["event"] == "heartbeat" and e.get("type") == "heartbeat_ok")
        self.assertEqual(len(got), 1)
        self.assertNotIn("payload", got[0])
        a.close_stdin()
        self.assertEqual(a.wait()[0], 0)


class PickerTests:
    """attach without a target lists the workstations (sorted by target:
    alice/old/shell offline, alice/ws1/echo online) and reads a choice."""

    LIST = ("Available workstations:\n"
            "  1) alice/old/shell  (offline)\n"
            "  2) alice/ws1/echo  (online)\n"
            "select [1]: ")

    def test_choices(self):
        cases = [
            (b"\n", "meldrunctl: alice/old/shell is offline\n"),
            (b"", "meldrunctl: EOF\n"),
            (b"0\n", 'meldrunctl: invalid selection "0"\n'),
            (b"3\n", 'meldrunctl: invalid selection "3"\n'),
            (b" ws1 \n", 'meldrunctl: invalid selection "ws1"\n'),
            (b"1", "meldrunctl: alice/old/shell is offline\n"),
        ]
        for typed, message in cases:
            with self.subTest(typed=typed):
                got = self.meldrunctl("attach", "-direct=false", "-state-dir", self.state, input=typed)
                self.assertEqual(got, (1, "", self.LIST + message))

    def test_pick_and_attach(self):
        a = self.attach("-direct=false")
        a.write(b" 2 \nping\n")
        self.assertEqual(a.wait_output(5), b"ping\n")
        a.close_stdin()
        code, out, err = a.wait()
        self.assertEqual((code, err), (0, self.LIST))
        self.wait_stream("relay")

    def test_argument_errors(self):
        cases = [
            ([TARGET, "alice/ws1/other"], USAGE),
            (["-direct=false", TARGET, "x"], USAGE),
            (["alice/ws1"], None),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                got = self.meldrunctl("attach", *args, "-state-dir", self.state)
                self.assertEqual((got[0], got[1]), (1, ""))
                if message:
                    self.assertEqual(got[2], "meldrunctl: %s\n" % message)
                else:
                    self.assertTrue(got[2].startswith('meldrunctl: invalid target "alice/ws1": '), got[2])
        self.assertNoConnection()


over_both_transports(globals(), RelayTests, base=AttachCase)
over_both_transports(globals(), PickerTests, base=AttachCase)


class DirectTests(AttachCase):
    """The punched path on loopback: the Console coordinates, the client
    dials the agent's candidates from its own UDP socket and checks the
    agent's certificate against the Console CA and the peer key."""

    def test_direct_path(self):
        a = self.attach(TARGET, env={"MELDRUN_DEBUG": "1"})
        code, err = self.echo_round_trip(a, 4 << 20)
        self.assertEqual(code, 0)
        self.assertRegex(err, DIRECT_LINE)
        self.assertNotRegex(err, RELAY_LINE)
        self.wait_stream("direct")
        hello = self.assertTransport()[0]
        cands = hello["payload"].get("candidates", [])
        self.assertLessEqual(len(cands), 8)
        for c in cands:
            self.assertFalse(c.startswith("127.") or c.startswith("[::1]") or c.startswith("[fe80"), c)
        self.assertEqual([e["result"] for e in self.events("punch_req")], ["ok"])
        self.assertEqual([e["result"] for e in self.events("direct_connect")], ["ok"])

    def test_input_end_ends_the_attach(self):
        # As over the relay: the direct QUIC stream half-closes.
        data = piped_input(1 << 20)
        got = self.meldrunctl("attach", TARGET, "-state-dir", self.state,
                              env={"MELDRUN_DEBUG": "1"}, input=data)
        self.assertEqual(got[0], 0, got[2])
        self.assertRegex(got[2], DIRECT_LINE)
        self.assertTrue(got[1] == data.decode(), "%d of %d bytes came back" % (len(got[1]), len(data)))
        self.wait_stream("direct")

    def test_unverified_workstation_falls_back_to_the_relay(self):
        # A certificate of the Console CA for another peer, and one for the
        # right name that the Console did not issue: both refused.
        for peer_cert in ("wrong-name", "self-signed"):
            with self.subTest(peer_cert=peer_cert):
                self.start_seq = self.mesh.seq()
                self.mesh.switches(peer_cert=peer_cert)
                a = self.attach(TARGET, env={"MELDRUN_DEBUG": "1"})
                code, err = self.echo_round_trip(a, 64 << 10)
                self.assertEqual(code, 0)
                self.assertRegex(err, RELAY_LINE)
                self.assertNotRegex(err, DIRECT_LINE)
                self.wait_stream("relay")
                self.assertPunchRequests()
                self.assertEqual([e for e in self.events("direct_connect") if e.get("result") == "ok"],
                                 [])

    def test_no_punch_falls_back_to_the_relay(self):
        self.mesh.switches(no_punch=True)
        a = self.attach(TARGET, env={"MELDRUN_DEBUG": "1"})
        code, err = self.echo_round_trip(a, 1 << 10)
        self.assertEqual(code, 0)
        self.assertRegex(err, RELAY_LINE)
        self.assertEqual({e["result"] for e in self.assertPunchRequests()}, {"ignored"})
        self.assertEqual(self.events("punch"), [])

    def assertPunchRequests(self):
        """Three punch requests about 1.2 s apart, all before the relay
        stream."""
        reqs = self.events("punch_req")
        self.assertEqual(len(reqs), 3, reqs)
        # Sent at about 0, 1.2 and 2.4 s from the start; these are the times the
        # Console read them, and a loaded machine may deliver any one of them late
        # (a late first one shortens the first gap), so allow for that.
        gaps = [b["unix_ms"] - a["unix_ms"] for a, b in zip(reqs, reqs[1:])]
        for g in gaps:
            self.assertGreaterEqual(g, 900, gaps)
        self.assertGreaterEqual(sum(gaps), 2000, gaps)
        stream = self.wait_stream("relay")
        self.assertGreaterEqual(stream["unix_ms"] - reqs[0]["unix_ms"], 3400)
        self.assertTrue(all(r["peer"] == "alice/ws1" for r in reqs))
        return reqs

    def test_console_drop_ends_with_the_control_error(self):
        # The direct data stream does not need the Console; losing the
        # control session still ends the attach, with an error.
        a = self.attach(TARGET, env={"MELDRUN_DEBUG": "1"})
        a.write(b"up\n")
        self.assertEqual(a.wait_output(3), b"up\n")
        self.wait_stream("direct")
        self.mesh.drop("alice/term")
        code, out, err = a.wait()
        self.assertEqual((code, out), (1, b"up\n"))
        self.assertRegex(err, DIRECT_LINE)
        self.assertRegex(err, r"(?m)^meldrunctl: control stream: .+\n\Z")
        self.assertTrue(a.session_gone())

    def test_a_punch_flood_and_a_huge_candidate_list_stay_bounded(self):
        # The Console answers the punch request with 20,000 more candidates
        # than the agent has, then sends 30,000 punches for peers that do
        # not exist. The attach still goes direct, and its threads and
        # memory maps stay within a few dozen of what one punch needs.
        self.mesh.switches(punch_flood=30000, punch_extra_candidates=20000,
                           server_heartbeat_seconds=1)
        a = self.attach(TARGET)
        flood = self.mesh.wait_events(
            self.start_seq, lambda e: e["event"] == "punch" and "more for other peers" in e.get("detail", ""))
        self.assertTrue(flood, "the flood was not sent")
        most = {"threads": 0, "maps": 0, "rss": 0}

        def sample():
            try:
                with open("/proc/%d/status" % a.proc.pid) as f:
                    status = f.read()
                with open("/proc/%d/maps" % a.proc.pid) as f:
                    maps = sum(1 for _ in f)
            except OSError:
                return
            threads = re.search(r"Threads:\s+(\d+)", status)
            rss = re.search(r"VmRSS:\s+(\d+)", status)
            if not threads or not rss:
                return  # gone
            most["threads"] = max(most["threads"], int(threads.group(1)))
            most["rss"] = max(most["rss"], int(rss.group(1)))
            most["maps"] = max(most["maps"], maps)

        # The Console's heartbeats follow the flood on the control stream:
        # by the third answer the client has read every punch.
        def answered():
            sample()
            return len([e for e in self.mesh.events(flood[0]["seq"])
                        if e["event"] == "heartbeat" and e.get("type") == "heartbeat_ok"]) >= 3
        wait_until(answered, timeout=60, what="three heartbeat answers after the flood")
        sample()
        self.wait_stream("direct")
        a.write(b"still here\n")
        self.assertEqual(a.wait_output(11), b"still here\n")
        a.close_stdin()
        code, _, err = a.wait()
        self.assertEqual((code, err), (0, ""))
        print("30000 punches, 20000 candidates: at most %d threads, %d maps, %d KiB resident"
              % (most["threads"], most["maps"], most["rss"]))
        self.assertLess(most["threads"], 60)
        self.assertLess(most["maps"], 1000)

    def test_interrupt_during_the_direct_window(self):
        self.mesh.switches(no_punch=True)
        a = self.attach(TARGET)
        self.mesh.wait_events(self.start_seq, lambda e: e["event"] == "punch_req")
        a.proc.send_signal(signal.SIGINT)
        self.assertEqual(a.wait(), (1, b"", "meldrunctl: open data stream: no path to %s\n" % TARGET))
        self.assertTrue(a.session_gone())


class TerminalTests(AttachCase):
    """Typing through attach in a terminal, as cindral's raw attach does:
    the pane is raw with echo off, so what shows is only what the
    workstation's echo app sent back, keystroke by keystroke."""

    def type_through(self, path, *flags):
        tmux = Tmux(cols=80, rows=10)
        self.addCleanup(tmux.close)
        tmux.start("stty raw -echo; exec %s attach %s %s -state-dir %s" % (
            MELDRUNCTL, TARGET, " ".join(flags), self.state))
        self.wait_stream(path)
        typed = ""
        for key in "typed!":
            typed += key
            tmux.send_hex(key.encode())
            wait_until(lambda: typed in tmux.screen(), what="keystroke %r echoed" % key)
        self.assertEqual(tmux.screen().splitlines()[0], typed)

    def test_keystrokes_over_the_relay(self):
        self.type_through("relay", "-direct=false")

    def test_keystrokes_over_the_direct_path(self):
        self.type_through("direct")


if __name__ == "__main__":
    unittest.main()
