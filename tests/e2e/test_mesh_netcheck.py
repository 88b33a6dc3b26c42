"""meldrunctl netcheck against the testbed mesh: the table and the JSON
object per situation (all good, UDP dropped, the hello refused, an unknown
and an offline target), with the times taken out."""

import json
import re
import unittest

from mesh_support import MeshTestCase

TIME = re.compile(r"\b\d+(\.\d+)?(ns|us|µs|ms|s)\b")


def untimed(text):
    return TIME.sub("T", text)


PROBE = re.compile(r"(\S+) sent (\d+) answered (\d+)")


def probe_counts(row):
    """The probes row as [(address, sent, answered)]."""
    got = []
    for part in row.split("; "):
        m = PROBE.fullmatch(part)
        assert m, "bad probes entry %r in %r" % (part, row)
        got.append((m.group(1), int(m.group(2)), int(m.group(3))))
    return got


class NetcheckTests(MeshTestCase):
    MESH_ARGS = ("-agent", "alice/ws1", "-offline", "alice/old/shell")

    def setUp(self):
        super().setUp()
        self.state = self.enroll()
        self.start_seq = self.mesh.seq()

    def netcheck(self, *args, env=None):
        return self.meldrunctl("netcheck", *args, "-state-dir", self.state, env=env)

    def rows(self, out):
        """The table as {check: result} with times replaced by T."""
        got = {}
        for line in out.splitlines():
            k, v = re.split(r"\s{2,}", line, maxsplit=1)
            got[k] = untimed(v)
        return got

    def test_all_good(self):
        code, out, err = self.netcheck("alice/ws1/echo")
        self.assertEqual((code, err), (0, ""), out)
        rows = self.rows(out)
        self.assertEqual(rows["quic"], "handshake T")
        self.assertEqual(rows["tcp"], "handshake T")
        self.assertEqual(rows["session"], "quic (T)")
        self.assertEqual(rows["heartbeat"], "round trip T")
        self.assertEqual(rows["target"], "alice/ws1/echo: online")
        self.assertEqual(rows["path"], "direct (T)", out)
        self.assertEqual(list(rows), ["quic", "tcp", "session", "heartbeat", "host candidates",
                                      "target", "peer candidates", "probes", "path"])
        # One entry per candidate the Console sent, in its order, each
        # probed; the agent's own probes answered at least one of them.
        probes = probe_counts(rows["probes"])
        candidates = rows["peer candidates"].split()
        self.assertEqual([a for a, _, _ in probes][:len(candidates)], candidates, out)
        self.assertTrue(all(sent > 0 for a, sent, _ in probes if a in candidates), out)
        self.assertGreater(sum(answered for _, _, answered in probes), 0, out)

    def test_certificate_for_another_name(self):
        self.mesh.switches(peer_cert="wrong-name")
        self.addCleanup(self.mesh.switches, peer_cert="ok")
        code, out, err = self.netcheck("alice/ws1/echo")
        self.assertEqual((code, err), (0, ""), out)
        path = self.rows(out)["path"]
        self.assertTrue(path.startswith("relay: certificate for another name ("), out)

    def test_no_punch(self):
        self.mesh.switches(no_punch=True)
        self.addCleanup(self.mesh.switches, no_punch=False)
        code, out, err = self.netcheck("alice/ws1/echo")
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(self.rows(out)["path"], "relay: no punch from the Console")

    def test_json(self):
        code, out, err = self.netcheck("-json")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.count("\n"), 1)
        got = json.loads(out)
        self.assertEqual((got["quic_ok"], got["tcp_ok"], got["console_reachable"]), (True, True, True))
        self.assertEqual(untimed(got["session"]), "quic (T)")
        self.assertNotIn("target", got)
        self.assertNotIn("probes", got)

    def test_json_probes(self):
        code, out, err = self.netcheck("alice/ws1/echo", "-json")
        self.assertEqual((code, err), (0, ""))
        got = json.loads(out)
        self.assertEqual(untimed(got["path"]), "direct (T)")
        probes = got["probes"]
        self.assertEqual([p["addr"] for p in probes][:len(got["peer_candidates"])],
                         got["peer_candidates"])
        for p in probes:
            self.assertEqual(sorted(p), ["addr", "answered", "sent"])
            self.assertIsInstance(p["sent"], int)
            self.assertIsInstance(p["answered"], int)
        self.assertGreater(sum(p["answered"] for p in probes), 0)

    def test_udp_dropped(self):
        self.mesh.switches(drop_udp=True)
        code, out, err = self.netcheck(env={"MELDRUN_TEST_QUIC_TIMEOUT": "300ms"})
        self.assertEqual((code, err), (0, ""), out)
        rows = self.rows(out)
        self.assertEqual(rows["quic"], "no answer within T (blocked?)")
        self.assertEqual(rows["tcp"], "handshake T")
        self.assertEqual(rows["session"], "tcp (T)")

    def test_hello_refused(self):
        self.mesh.switches(hello="refuse")
        code, out, err = self.netcheck()
        self.assertEqual((code, err), (0, ""), out)
        rows = self.rows(out)
        self.assertEqual(rows["session"],
                         "console rejected session: refused: hello refused by testbed switch")
        self.assertNotIn("heartbeat", rows)

    def test_targets(self):
        for target, state in (("alice/nope/shell", "not listed by the Console"),
                              ("alice/old/shell", "offline")):
            with self.subTest(target=target):
                code, out, err = self.netcheck(target)
                self.assertEqual((code, err), (0, ""), out)
                rows = self.rows(out)
                self.assertEqual(rows["target"], "%s: %s" % (target, state))
                self.assertNotIn("path", rows)

    def test_bad_input(self):
        # The usual one-line errors, as attach gives them; nothing is sent.
        self.assertFails(self.netcheck("a/b/c/d"), 'invalid target "a/b/c/d": want username/daemon/app')
        self.assertFails(self.meldrunctl("netcheck", "-state-dir", self.state_dir("none")),
                         "-console and -ca are required (or enroll first; they are remembered in "
                         "the state dir)")
        self.assertNoConnection()

if __name__ == "__main__":
    unittest.main()
