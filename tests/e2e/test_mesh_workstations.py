"""meldrunctl workstations (the plain listing) and workstation color | token
| rm against the testbed mesh: each a request on a fresh control session,
authenticated by the enrolled client certificate, over QUIC and TCP."""

import json
import os
import unittest

from mesh_support import MeshTestCase, over_both_transports

CONTROL = "alice/ev\x1b]0;owned\x07il/sh\tell"
WIDE = "alice/wide-\u540d\u524d/shell"

LISTING_MESH = ("-agent", "alice/ws1", "-agent", "bob/bws1", "-offline", "alice/old/shell",
                "-offline", CONTROL, "-offline", WIDE)


class ListingTests:
    """The workstation list and its two forms."""

    MESH_ARGS = LISTING_MESH

    def setUp(self):
        super().setUp()
        self.state = self.enroll()
        self.mesh.switches(hello="ok")  # the colour of ws1 is reset below
        got = self.meldrunctl("workstation", "color", "ws1", "default", "-state-dir", self.state)
        self.assertEqual(got[0], 0, got)
        self.start_seq = self.mesh.seq()

    def test_table(self):
        got = self.meldrunctl("workstations", "-state-dir", self.state)
        # Sorted by target as the Console sends them; the control characters
        # of a Console-supplied name are shown as "?", and columns count
        # characters, not bytes.
        want = ("TARGET                       DAEMON          APP     STATE\n"
                "alice/ev?]0;owned?il/sh?ell  ev?]0;owned?il  sh?ell  offline\n"
                "alice/old/shell              old             shell   offline\n"
                "alice/wide-\u540d\u524d/shell          wide-\u540d\u524d         shell   offline\n"
                "alice/ws1/echo               ws1             echo    online\n")
        self.assertEqual(got, (0, want, ""))
        request = self.mesh.wait_events(self.start_seq, lambda e: e["event"] == "request")
        self.assertEqual([(e["type"], e.get("payload"), e["result"]) for e in request],
                         [("list_workstations", None, "ok")])
        self.assertTransport()

    def test_json(self):
        self.assertEqual(self.meldrunctl("workstation", "color", "ws1", "#A0b1C2", "-state-dir", self.state),
                         (0, "set color #a0b1c2 on ws1\n", ""))
        got = self.meldrunctl("workstations", "-json", "-state-dir", self.state)
        self.assertEqual((got[0], got[2]), (0, ""))
        self.assertTrue(got[1].endswith("]\n") and got[1].count("\n") == 1, got[1])
        self.assertEqual(json.loads(got[1]), [
            {"target": CONTROL, "daemon": "ev\x1b]0;owned\x07il", "app": "sh\tell", "online": False,
             "state": "active"},
            {"target": "alice/old/shell", "daemon": "old", "app": "shell", "online": False, "state": "active"},
            {"target": WIDE, "daemon": "wide-\u540d\u524d", "app": "shell", "online": False,
             "state": "active"},
            {"target": "alice/ws1/echo", "daemon": "ws1", "app": "echo", "online": True, "state": "active",
             "color": "#a0b1c2"},
        ])
        # Escaped as the peers write JSON; control characters stay exact.
        self.assertIn('"target":"alice/ev\\u001b]0;owned\\u0007il/sh\\tell"', got[1])

    def test_list_refused(self):
        # Unlike the other requests, an "error" reply is just a wrong type.
        self.mesh.switches(requests="error")
        self.assertFails(self.meldrunctl("workstations", "-state-dir", self.state),
                         "unexpected reply error to list_workstations")
        self.mesh.switches(requests="wrong")
        self.assertFails(self.meldrunctl("workstations", "-json", "-state-dir", self.state),
                         "unexpected reply join_token_ok to list_workstations")
        self.assertTransport(n=2)

    def test_live_needs_sessions(self):
        for live in ("a,b", "all"):
            got = self.meldrunctl("workstations", "-live", live, "-state-dir", self.state)
            self.assertFails(got, "-live only applies with -sessions")
        self.assertNoConnection()


over_both_transports(globals(), ListingTests)


class RequestTests:
    """workstation color and token, with their success and refusal texts."""

    MESH_ARGS = LISTING_MESH

    def setUp(self):
        super().setUp()
        self.state = self.enroll()
        self.start_seq = self.mesh.seq()

    def requests(self, n=1):
        got = self.mesh.wait_events(self.start_seq, lambda e: e["event"] == "request", n=n)
        return [(e["type"], e.get("payload"), e["result"]) for e in got]

    def test_color(self):
        cases = [
            (["ws1", "#ABCDEF"], "set color #abcdef on ws1\n", "#abcdef"),
            (["ws1", "  #00ff7F "], "set color #00ff7f on ws1\n", "#00ff7f"),
            (["ws1", "DEFAULT"], "cleared color on ws1\n", ""),
            (["alice/ws1", "Default"], "cleared color on alice/ws1\n", ""),
        ]
        for words, out, sent in cases:
            self.start_seq = self.mesh.seq()
            got = self.meldrunctl("workstation", "color", *words, "-state-dir", self.state)
            self.assertEqual(got, (0, out, ""), words)
            self.assertEqual(self.requests(), [("set_workstation_color",
                                                {"daemon": words[0], "color": sent}, "ok")], words)
            self.assertTransport()
        # The words may stand after the flags too.
        got = self.meldrunctl("workstation", "color", "-state-dir", self.state, "ws1", "#010203")
        self.assertEqual(got, (0, "set color #010203 on ws1\n", ""))

    def test_color_refused(self):
        got = self.meldrunctl("workstation", "color", "nosuch", "#010203", "-state-dir", self.state)
        self.assertFails(got, 'console refused: not_found: no daemon "nosuch"')
        self.mesh.switches(requests="error")
        got = self.meldrunctl("workstation", "color", "ws1", "#010203", "-state-dir", self.state)
        self.assertFails(got, "console refused: testbed_error: request refused by testbed switch")
        self.mesh.switches(requests="wrong")
        got = self.meldrunctl("workstation", "color", "ws1", "#010203", "-state-dir", self.state)
        self.assertFails(got, "unexpected reply join_token_ok to set_workstation_color")
        self.assertTransport(n=3)

    def test_color_input(self):
        usage = "usage: meldrunctl workstation color <daemon> <#rrggbb|default>"
        for words in ([], ["ws1"], ["ws1", "#010203", "extra"]):
            self.assertFails(self.meldrunctl("workstation", "color", *words, "-state-dir", self.state), usage)
        got = self.meldrunctl("workstation", "color", "ws1", "red", "-state-dir", self.state)
        self.assertFails(got, 'invalid color "red": must be "#rrggbb" (or empty for the default)')
        self.assertNoConnection()

    def test_token(self):
        got = self.meldrunctl("workstation", "token", "newbox", "-ttl", "90m", "-state-dir", self.state)
        self.assertEqual((got[0], got[2]), (0, "daemon name: alice-newbox\n"), got)
        token = got[1]
        self.assertTrue(token.startswith("qjt_") and token.endswith("\n") and token.count("\n") == 1, token)
        self.assertEqual(self.requests(), [("mint_join_token", {"workstation": "newbox", "ttl_seconds": 5400}, "ok")])
        self.assertTransport()

        # The minted token enrols through the same listener.
        got = self.meldrunctl("client", "enroll", "-token", token.strip(), "-name", "fresh",
                              "-state-dir", self.state_dir("fresh"), "-console", self.mesh.control_addr,
                              "-ca", self.mesh.ca_file)
        self.assertEqual(got[0], 0, got)

    def test_token_json(self):
        self.start_seq = self.mesh.seq()
        got = self.meldrunctl("workstation", "token", "-json", "-ttl", "500ms", "-state-dir", self.state, "box2")
        self.assertEqual((got[0], got[2]), (0, ""), got)
        self.assertRegex(got[1], r'^\{"daemon":"alice-box2","token":"qjt_[0-9a-f]+"\}\n$')
        # Under one second: no lifetime sent, the Console's default applies.
        self.assertEqual(self.requests(), [("mint_join_token", {"workstation": "box2"}, "ok")])
        got = self.meldrunctl("workstation", "token", "box3", "-ttl", "1.9s", "-state-dir", self.state)
        self.assertEqual(got[0], 0, got)
        self.assertEqual(self.requests(2)[1], ("mint_join_token", {"workstation": "box3", "ttl_seconds": 1}, "ok"))

    def test_token_refused(self):
        self.mesh.switches(requests="error")
        got = self.meldrunctl("workstation", "token", "box", "-state-dir", self.state)
        self.assertFails(got, "console refused: testbed_error: request refused by testbed switch")
        self.mesh.switches(requests="wrong")
        got = self.meldrunctl("workstation", "token", "box", "-json", "-state-dir", self.state)
        self.assertFails(got, "unexpected reply workstation_color_ok to mint_join_token")
        self.assertTransport(n=2)

    def test_token_input(self):
        usage = "usage: meldrunctl workstation token <workstation> [-ttl 1h] [-json]"
        for words in ([], ["a", "b"]):
            self.assertFails(self.meldrunctl("workstation", "token", *words, "-state-dir", self.state), usage)
        code, out, err = self.meldrunctl("workstation", "token", "bad_name!", "-state-dir", self.state)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("meldrunctl: ") and "bad_name!" in err, err)
        self.assertNoConnection()


over_both_transports(globals(), RequestTests)


class RmTests:
    """workstation rm revokes one of the client's own workstations."""

    MESH_ARGS = ("-agent", "alice/ws1", "-agent", "alice/gone")

    def test_rm(self):
        state = self.enroll()
        self.assertIn("alice/gone/echo", self.meldrunctl("workstations", "-state-dir", state)[1])
        self.start_seq = self.mesh.seq()
        got = self.meldrunctl("workstation", "rm", "-state-dir", state, "gone")
        self.assertEqual(got, (0, "revoked gone\n", ""))
        req = self.mesh.wait_events(self.start_seq, lambda e: e["event"] == "request")
        self.assertEqual([(e["type"], e["payload"], e["result"]) for e in req],
                         [("revoke_daemon", {"daemon": "gone"}, "ok")])
        self.assertTransport()
        listing = self.meldrunctl("workstations", "-state-dir", state)
        self.assertEqual(listing[0], 0, listing)
        self.assertNotIn("gone", listing[1])

    def test_rm_refused(self):
        state = self.enroll()
        got = self.meldrunctl("workstation", "rm", "nosuch", "-state-dir", state)
        self.assertFails(got, 'console refused: not_found: no daemon "nosuch"')
        self.mesh.switches(requests="wrong")
        got = self.meldrunctl("workstation", "rm", "ws1", "-state-dir", state)
        self.assertFails(got, "unexpected reply join_token_ok to revoke_daemon")
        self.assertTransport(n=3)

    def test_rm_input(self):
        state = self.enroll()
        self.start_seq = self.mesh.seq()
        for words in ([], ["ws1", "ws2"]):
            self.assertFails(self.meldrunctl("workstation", "rm", *words, "-state-dir", state),
                             "usage: meldrunctl workstation rm <daemon>")
        code, out, err = self.meldrunctl("workstation", "rm", "-state-dir", state, "no/slash")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("meldrunctl: ") and "no/slash" in err, err)
        self.assertNoConnection()


over_both_transports(globals(), RmTests)


if __name__ == "__main__":
    unittest.main()
