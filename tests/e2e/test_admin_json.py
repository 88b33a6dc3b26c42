"""End-to-end tests of -json on meldrunctl's listings against the testbed
Console: each prints one JSON document holding the records the Console
served, member for member under the Console's own names; the tables stay
as they were (test_admin_listing)."""

import json
import unittest
import urllib.request

from admin_support import TOKEN, ConsoleTestCase


def served(console, path):
    """The JSON the Console serves at path, fetched directly."""
    req = urllib.request.Request(console.url + path,
                                 headers={"Authorization": "Bearer " + TOKEN})
    with urllib.request.urlopen(req, timeout=30) as r:
        body = r.read().decode()
    return body if path == "/healthz" else json.loads(body)


# The fixture's instants are relative to the time of each answer: they are
# compared as present strings, everything else member for member.
CLOCK = ("connected_at", "last_seen", "generated_at")


def unclocked(v):
    if isinstance(v, dict):
        return {k: (isinstance(x, str) or x) if k in CLOCK else unclocked(x)
                for k, x in v.items()}
    if isinstance(v, list):
        return [unclocked(x) for x in v]
    return v


def daemon_view(topology, *members):
    """The per-daemon view of the topology: name and the named lists
    (absent lists as [])."""
    return [dict([("name", d["name"])] + [(m, d.get(m) or []) for m in members])
            for d in topology["daemons"]]


class ListingJson(ConsoleTestCase):
    def assertJson(self, args, want):
        code, out, err = self.meldrunctl(*args)
        self.assertEqual((code, err), (0, ""), args)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, (args, out))
        self.assertEqual(unclocked(json.loads(out)), unclocked(want), args)
        # The same document for the flag spelled with two dashes.
        code, out2, _ = self.meldrunctl(*args[:-1], "--json")
        self.assertEqual(unclocked(json.loads(out2)), unclocked(json.loads(out)), args)

    def test_records_as_served(self):
        topo = served(self.console, "/api/v0/topology")
        self.assertTrue(topo["daemons"], "the fixture has daemons")
        # What a decode and re-encode would lose is there.
        self.assertIn("console_id", topo)
        self.assertIn("+05:30", json.dumps(topo))
        cases = [
            (["daemons", "-json"], topo["daemons"]),
            (["apps", "-json"], daemon_view(topo, "apps")),
            (["proxy-ports", "-json"], daemon_view(topo, "proxy_ports", "pending_assigned")),
            (["containers", "-json"], daemon_view(topo, "containers")),
            (["gateway", "list", "-json"],
             daemon_view(topo, "gateway_ports", "pending_gateways")),
            (["user", "list", "-json"], served(self.console, "/api/v0/users")),
            (["export", "list", "-json"], served(self.console, "/api/v0/exports")),
            (["share", "list", "-json"], served(self.console, "/api/v0/grants")),
            (["expose", "list", "-json"], served(self.console, "/api/v0/exposures")),
            (["takedown", "list", "-json"], served(self.console, "/api/v0/takedowns")),
            (["reports", "-json"], served(self.console, "/api/v0/reports")),
            (["usage", "-json"], served(self.console, "/api/v0/usage")),
            (["audit", "-n", "7", "-json"], served(self.console, "/api/v0/audit?limit=7")),
            (["status", "-json"],
             {"health": served(self.console, "/healthz").strip(), "topology": topo}),
            (["update", "status", "-json"],
             {"updates": served(self.console, "/api/v0/updates"), "topology": topo}),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertJson(args, want)

    def test_unknown_flag_is_refused(self):
        code, out, err = self.meldrunctl("daemons", "-jsn")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("flag provided but not defined: -jsn", err)


class EmptyListingJson(ConsoleTestCase):
    FIXTURE = "console-empty.json"

    def test_empty_lists_are_arrays(self):
        for args in (["daemons", "-json"], ["apps", "-json"], ["reports", "-json"],
                     ["user", "list", "-json"]):
            with self.subTest(args=args):
                code, out, err = self.meldrunctl(*args)
                self.assertEqual((code, err), (0, ""))
                self.assertIsInstance(json.loads(out), list)


if __name__ == "__main__":
    unittest.main()
