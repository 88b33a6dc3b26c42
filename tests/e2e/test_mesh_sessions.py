"""meldrunctl workstations -sessions against the testbed mesh: workstation
agents whose app is a testbed session daemon (or one that never answers),
the live lists fetched over one control session, at most 8 at a time, each
bounded to 5 seconds; text and JSON output."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from cindral_support import SESSIOND, Sessiond
from mesh_support import MELDRUNCTL, MeshTestCase, over_both_transports
# The fixture sessions cindral's own list tests use, hostile title included.
from test_cindral_control import FAKES

TITLED = FAKES + [r"name=html,pid=9,clients=3,cols=100,rows=30,created=18446744073709551615,title=<b> & </b> \xff\xfe end"]


def line(name, pid, clients, cols, rows, tail):
    return "  %-20s pid %-8d clients %-3d %dx%-5d %s\n" % (name, pid, clients, cols, rows, tail)


def fake_args(fakes):
    args = []
    for f in fakes:
        args += ["-fake", f]
    return args


class _Daemons:
    """Session daemons started before the mesh class (the agents connect to
    their sockets per stream)."""

    DAEMONS = {}  # name -> sessiond flags

    @classmethod
    def setUpClass(cls):
        if not os.access(SESSIOND, os.X_OK):
            raise unittest.SkipTest("testbed sessiond not built")
        cls.daemons = {}
        try:
            for name, flags in cls.DAEMONS.items():
                cls.daemons[name] = Sessiond(*flags).__enter__()
            cls.MESH_ARGS = cls.mesh_args()
            super().setUpClass()
        except BaseException:
            cls._stop_daemons()
            raise

    @classmethod
    def _stop_daemons(cls):
        for d in cls.daemons.values():
            d.__exit__(None, None, None)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls._stop_daemons()

    def setUp(self):
        super().setUp()
        self.state = self.mesh.state.get("client_state")

    def sessions(self, *args):
        return self.meldrunctl("workstations", "-sessions", *args, "-state-dir", self.state)

    def streams(self):
        """Targets of the client's relayed streams since the test began."""
        return sorted(e.get("target") for e in self.mesh.events(self.start_seq)
                      if e["event"] == "stream" and e.get("identity") == "alice/term")


class SessionTests(_Daemons):
    """Live lists, the -live selection and the summaries."""

    DAEMONS = {
        "titled": fake_args(TITLED),
        "empty": [],
        "plain": ["-no-titles", "-fake", FAKES[0]],
    }

    @classmethod
    def mesh_args(cls):
        d = cls.daemons
        return ("-client-state", os.path.join(cls.tmp_root, "client"), "-session-summaries",
                "-agent", "alice/ws1,shell=sessiond:" + d["titled"].sock,
                "-agent", "alice/ws2,shell=sessiond:" + d["empty"].sock,
                "-agent", "alice/ws3,shell=sessiond:" + d["plain"].sock,
                "-agent", "bob/bws1",
                "-offline", "alice/old/shell")

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.tmp_root = tempfile.mkdtemp(prefix="mesh-sessions-")
        try:
            super().setUpClass()
        except BaseException:
            shutil.rmtree(cls.tmp_root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.tmp_root, ignore_errors=True)

    WS1_TEXT = ("alice/ws1/shell  (online)\n" +
                line("main", 4242, 1, 80, 24, "vim") +
                line("evil", 7, 0, 132, 50, '?]2;pwned? "q" \udc80 ? \u2026') +
                line("html", 9, 3, 100, 30, "<b> & </b> \udcff\udcfe end"))

    def test_live_all_text(self):
        got = self.sessions()
        want = ("alice/old/shell  (offline)\n" +
                self.WS1_TEXT +
                "alice/ws2/shell  (online)\n" +
                "alice/ws3/shell  (online)\n" +
                line("main", 4242, 1, 80, 24, ""))
        self.assertEqual(got, (0, want, ""))
        self.assertEqual(self.streams(), ["alice/ws1/shell", "alice/ws2/shell", "alice/ws3/shell"])
        # One control session carried the list and every query.
        hellos = self.assertTransport()
        self.assertEqual(len(hellos), 1, hellos)

    def test_live_all_json(self):
        got = self.sessions("-json")
        self.assertEqual((got[0], got[2]), (0, ""))
        out = got[1]
        self.assertTrue(out.endswith("]\n") and out.count("\n") == 1, out)
        # HTML-sensitive characters escaped, invalid UTF-8 replaced, a daemon
        # title survives exactly.
        self.assertIn('"title":"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e \\ufffd\\ufffd end"', out)
        self.assertNotIn("<", out)
        rows = json.loads(out)
        self.assertEqual([r["target"] for r in rows],
                         ["alice/old/shell", "alice/ws1/shell", "alice/ws2/shell", "alice/ws3/shell"])
        old, ws1, ws2, ws3 = rows
        self.assertNotIn("live", old)
        self.assertNotIn("live_error", old)
        self.assertEqual(ws1["live"][0], {"name": "main", "pid": 4242, "clients": 1, "cols": 80, "rows": 24,
                                          "created": 1700000000, "title": "vim"})
        self.assertEqual(ws1["live"][1]["title"], '\x1b]2;pwned\x07 "q" \ufffd \x85 \u2026')
        self.assertEqual(ws1["live"][2]["created"], -1)
        self.assertEqual(ws2["live"], [])  # no sessions: present and empty
        self.assertEqual(ws3["live"], [{"name": "main", "pid": 4242, "clients": 1, "cols": 80, "rows": 24,
                                        "created": 1700000000}])  # no titles offered: no key
        for r in (ws1, ws2, ws3):
            self.assertNotIn("live_error", r)
            self.assertTrue(r["online"])
        # The Console's own summary is still there, embedded in the row.
        self.assertEqual([s["name"] for s in ws1["sessions"]], ["main", "evil", "html"])

    def test_live_none(self):
        got = self.sessions("-live", "none")
        want = ("alice/old/shell  (offline)\n"
                "alice/ws1/shell  (online)\n" +
                line("main", 4242, 1, 80, 24, "(summary)") +
                line("evil", 7, 0, 132, 50, "(summary)") +
                line("html", 9, 3, 100, 30, "(summary)") +
                "alice/ws2/shell  (online)\n"
                "alice/ws3/shell  (online)\n" +
                line("main", 4242, 1, 80, 24, "(summary)"))
        self.assertEqual(got, (0, want, ""))
        got = self.sessions("-live", "none", "-json")
        self.assertEqual(got[0], 0, got)
        for r in json.loads(got[1]):
            self.assertNotIn("live", r)
            self.assertNotIn("live_error", r)
        self.assertEqual(self.streams(), [])

    def test_live_named(self):
        got = self.sessions("-live", "alice/ws2/shell")
        self.assertEqual(got[0], 0, got)
        self.assertEqual(self.streams(), ["alice/ws2/shell"])
        rows = json.loads(self.sessions("-live", "alice/ws2/shell", "-json")[1])
        self.assertEqual([("live" in r, "live_error" in r) for r in rows],
                         [(False, False), (False, False), (True, False), (False, False)])

        # An offline target named in -live is not queried; split at commas,
        # untrimmed, so " alice/ws3/shell" names nothing.
        self.start_seq = self.mesh.seq()
        got = self.sessions("-live", "alice/old/shell,alice/ws1/shell, alice/ws3/shell")
        self.assertEqual(got, (0, "alice/old/shell  (offline)\n" + self.WS1_TEXT +
                               "alice/ws2/shell  (online)\n"
                               "alice/ws3/shell  (online)\n" +
                               line("main", 4242, 1, 80, 24, "(summary)"), ""))
        self.assertEqual(self.streams(), ["alice/ws1/shell"])

    def test_live_needs_sessions(self):
        for args in (["-live", "alice/ws1/shell,alice/ws2/shell"], ["-live", "all"], ["-live=none", "-json"]):
            got = self.meldrunctl("workstations", *args, "-state-dir", self.state)
            self.assertFails(got, "-live only applies with -sessions")
        self.assertNoConnection()

    def test_list_refused(self):
        self.mesh.switches(requests="error")
        self.assertFails(self.sessions(), "unexpected reply error to list_workstations")
        self.assertEqual(self.streams(), [])


over_both_transports(globals(), SessionTests)


class Silent(_Daemons):
    """A daemon that never answers: its row gets a live error after the
    5-second bound while the others are filled; sixteen of them take two
    rounds of 8 slots."""

    DAEMONS = {"titled": fake_args(FAKES)}
    SILENT = ["alice/s%02d" % i for i in range(16)]

    @classmethod
    def mesh_args(cls):
        import tempfile
        cls.tmp_root = tempfile.mkdtemp(prefix="mesh-silent-")
        args = ["-client-state", os.path.join(cls.tmp_root, "client"),
                "-agent", "alice/ws1,shell=sessiond:" + cls.daemons["titled"].sock]
        for key in cls.SILENT:
            args += ["-agent", key + ",shell=silent"]
        return tuple(args)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(getattr(cls, "tmp_root", ""), ignore_errors=True)

    def test_one_silent_daemon(self):
        start = time.monotonic()
        got = self.sessions("-live", "alice/ws1/shell,alice/s00/shell", "-json")
        took = time.monotonic() - start
        self.assertEqual((got[0], got[2]), (0, ""))
        rows = {r["target"]: r for r in json.loads(got[1])}
        self.assertEqual([s["name"] for s in rows["alice/ws1/shell"]["live"]], ["main", "evil"])
        self.assertEqual(rows["alice/s00/shell"]["live_error"],
                         "cindral: server hello: context deadline exceeded")
        self.assertNotIn("live", rows["alice/s00/shell"])
        self.assertGreaterEqual(took, 4.9)

        got = self.sessions("-live", "alice/s01/shell")
        self.assertEqual(got, (0, "".join(
            "%s/shell  (online)\n" % k + ("  live error: cindral: server hello: context deadline exceeded\n"
                                          if k == "alice/s01" else "")
            for k in sorted(self.SILENT + ["alice/ws1"])), ""))

    def test_sixteen_silent_take_two_rounds(self):
        start = time.monotonic()
        got = self.sessions("-json")
        took = time.monotonic() - start
        self.assertEqual((got[0], got[2]), (0, ""))
        rows = json.loads(got[1])
        self.assertEqual(len(rows), 17)
        for r in rows:
            if r["target"] == "alice/ws1/shell":
                self.assertEqual(len(r["live"]), 2)
            else:
                self.assertEqual(r["live_error"], "cindral: server hello: context deadline exceeded", r)
        # Two rounds of 8 slots, each query bounded from when it got its
        # slot: the ninth silent query starts only when the first round
        # ends, and nothing waits much beyond two bounds.
        opened = sorted(e["unix_ms"] for e in self.mesh.events(self.start_seq)
                        if e["event"] == "stream" and e.get("identity") == "alice/term"
                        and e.get("target", "").startswith("alice/s"))
        self.assertEqual(len(opened), 16)
        self.assertGreaterEqual(opened[8] - opened[0], 4900)
        self.assertGreaterEqual(took, 9.9)
        self.assertLess(took, 20)

    def test_interrupt_ends_queries(self):
        # SIGINT while eight queries hang and eight more wait for a slot:
        # every stream is closed under its query and the command ends at
        # once with what it has.
        proc = subprocess.Popen([MELDRUNCTL, "workstations", "-sessions", "-state-dir", self.state],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            got = self.mesh.wait_events(self.start_seq, lambda e: e["event"] == "stream"
                                        and e.get("identity") == "alice/term"
                                        and e.get("target", "").startswith("alice/s"), n=8)
            self.assertEqual(len(got), 8)
            start = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=10)
            took = time.monotonic() - start
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertLess(took, 3)
        # The rows come out as they stand: the first round (in row order)
        # was cut off in its handshake (a query the signal reached before
        # its hello was written is cut there), the rest before their
        # streams.
        self.assertEqual((proc.returncode, err), (0, b""))
        keys = sorted(self.SILENT + ["alice/ws1"])
        got = out.decode()
        for i, k in enumerate(keys):
            if i < 8:
                got = got.replace("%s/shell  (online)\n  live error: cindral: client hello: " % k,
                                  "%s/shell  (online)\n  live error: cindral: server hello: " % k)
        want = "".join("%s/shell  (online)\n  live error: %scontext canceled\n" % (
            k, "cindral: server hello: " if i < 8 else "") for i, k in enumerate(keys))
        self.assertEqual(got, want)


class SilentQUIC(Silent, MeshTestCase):
    TRANSPORT = "quic"


if __name__ == "__main__":
    unittest.main()
