"""meldrunctl view against the testbed Console: the one-shot drawing for
scripts, the refused intervals, and the live screen in a real terminal
(tmux), which must follow the Console, survive its outages and give the
terminal back as it found it."""

import copy
import os
import shlex
import shutil
import signal
import unittest

from admin_support import MELDRUNCTL, TOKEN, ConsoleTestCase
from cindral_support import Tmux, short_tempdir, wait_until

RULE = "\u2500" * 72

# A small installation whose drawing is known line by line. Times are
# relative to the moment the Console answers, so uptimes are exact.
STATE = {
    "topology": {
        "version": "3.1.4",
        "domain": "quorvel.test",
        "generated_at": "2026-12-15T09:00:05Z",
        "daemons": [
            {"name": "alice/ws1", "remote_addr": "203.0.113.7:51820",
             "connected_at": "now-1h2m3s", "last_seen": "now",
             "apps": [{"name": "abcdefghijklmno", "protocol": "tcp", "local_host": "127.0.0.1",
                       "local_port": 22},
                      {"name": "wéb", "protocol": "http", "local_host": "127.0.0.1",
                       "local_port": 8080, "public_host": "web.quorvel.test"}],
             "proxy_ports": [{"listen": ":9000", "target": "bob/db/pg"},
                             {"listen": ":10000", "target": "bob/db/pg", "source": "console",
                              "stats": {"direct_flows": 3, "relay_flows": 0}}],
             "pending_assigned": [{"listen": ":7000", "target": "alice/ws1/abc"}],
             "direct": [{"peer": "bob/db", "addr": "192.0.2.1:4433"}]},
            {"name": "bob/db\u001b[2J", "remote_addr": "", "connected_at": "now-5s",
             "last_seen": "now-5s", "apps": [], "proxy_ports": []},
        ],
        "routes": [{"host": "web.quorvel.test", "daemon": "alice/ws1", "app": "wéb"}],
        "exposures": [{"port": 20001, "target": "alice/ws1/abcdefghijklmno"}],
    },
}

EXPECTED_PLAIN = "\n".join([
    "Quorvel Console  version 3.1.4   daemons 1/2 online   routes 1   09:00:05",
    RULE,
    "\u25cf alice/ws1  203.0.113.7:51820 \u00b7 up 1h2m3s \u00b7 seen 0s ago",
    "   app  abcdefghijklmno tcp   127.0.0.1:22",
    "   app  wéb          http  127.0.0.1:8080  \u21d2 public web.quorvel.test",
    "   port :10000       \u2192 bob/db/pg  [console \u00b7 3 direct / 0 relay]",
    "   port :9000        \u2192 bob/db/pg  [config]",
    "   link \u21c4 bob/db direct \u00b7 192.0.2.1:4433",
    "   port :7000        \u2192 alice/ws1/abc  [assigned, not bound]",
    "\u25cb bob/db?[2J  offline",
    "   (nothing exported or proxied)",
    "",
    "public routes",
    "   web.quorvel.test \u2192 alice/ws1/wéb",
    "",
    "edge tcp ports",
    "   :20001 \u2192 alice/ws1/abcdefghijklmno",
    "",
])

# The pane: a marker on the main screen, then the view, then its status and
# standard error in files. The shell survives Ctrl-C (its trap is not
# inherited), and the inner shell writes its pid and becomes meldrunctl.
# The pane stays alive afterwards so its screen and modes can be read.
PANE_SCRIPT = """
trap 'true' INT
cd {dir}
echo main-screen-marker
sh -c 'echo $$ > pid; exec "$@"' view {meldrunctl} view {args} 2> err
echo $? > status.tmp; mv status.tmp status
exec sleep 600
"""


class ViewOnceTest(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        self.console.put_state(STATE)
        self.console.clear_requests()

    def test_once_draws_the_topology(self):
        code, out, err = self.meldrunctl("view", "-once", "-no-color")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, EXPECTED_PLAIN)
        self.assertNotIn("\x1b", out)
        self.assertEqual([(r["method"], r["uri"]) for r in self.console.requests()],
                         [("GET", "/api/v0/topology")])

    def test_once_in_colour(self):
        code, out, err = self.meldrunctl("view", "-once", "-interval", "5s")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("\x1b[1mQuorvel Console\x1b[0m  version 3.1.4"), out)
        self.assertIn("\x1b[31m\u25cb\x1b[0m \x1b[1mbob/db?[2J\x1b[0m  \x1b[2moffline\x1b[0m\n", out)
        # Styles only: taking them out leaves the plain drawing.
        plain = out
        for seq in ("\x1b[1m", "\x1b[2m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[36m", "\x1b[0m"):
            plain = plain.replace(seq, "")
        self.assertEqual(plain, EXPECTED_PLAIN)

    def test_once_reports_a_failed_fetch(self):
        self.console.force("/api/v0/topology", status=503, body="down for maintenance\n")
        code, out, err = self.meldrunctl("view", "-once")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "meldrunctl: console: 503 Service Unavailable: down for maintenance\n")

    def test_no_color_environment(self):
        # NO_COLOR set (any value but the empty one) is -no-color; empty is unset.
        code, out, err = self.meldrunctl("view", "-once", env_extra={"NO_COLOR": "1"})
        self.assertEqual((code, out, err), (0, EXPECTED_PLAIN, ""))
        code, out, err = self.meldrunctl("view", "-once", env_extra={"NO_COLOR": ""})
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("\x1b[1mQuorvel Console\x1b[0m"), out)

    def test_bad_flags_send_nothing(self):
        usage = ("Usage of view:\n"
                 "  -interval duration\n    \trefresh interval (default 1s)\n"
                 "  -no-color\n    \tdisable ANSI colors\n"
                 "  -once\n    \trender once and exit (for scripts)\n")
        cases = [
            (["-interval", "0"], 'invalid value "0s" for flag -interval: must be positive'),
            (["-interval=-1s", "-once"], 'invalid value "-1s" for flag -interval: must be positive'),
            (["-interval", "soon"], 'invalid value "soon" for flag -interval: parse error'),
            (["-colour"], "flag provided but not defined: -colour"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                code, out, err = self.meldrunctl("view", *args)
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, line + "\n" + usage + "meldrunctl: " + line + "\n")
        self.assertEqual(self.console.requests(), [])


class LiveViewTest(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        if shutil.which("tmux") is None:
            raise AssertionError("tmux is required for the terminal tests")
        self.console.put_state(STATE)

    def start(self, *args, size=(100, 40), env=None, first="Quorvel Console  version 3.1.4"):
        self.dir = short_tempdir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.t = Tmux(*size)
        self.addCleanup(self.t.close)
        script = PANE_SCRIPT.format(dir=shlex.quote(self.dir), meldrunctl=shlex.quote(MELDRUNCTL),
                                    args=" ".join(shlex.quote(a) for a in args))
        self.t.start(script, env=dict({"QUORVEL_CONSOLE": self.console.url, "QUORVEL_TOKEN": TOKEN,
                                       "TZ": "UTC", "LANG": "C.UTF-8"}, **(env or {})))
        self.screen_has(first)
        self.assertEqual(self.modes(), ("1", "0"), "alternate screen on, cursor hidden")
        self.pid = int(self.file("pid"))

    def file(self, name):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def modes(self):
        return tuple(self.t.tmux("display-message", "-p", "-t", "t",
                                 "#{alternate_on} #{cursor_flag}").split())

    def screen_has(self, text):
        return wait_until(lambda: text in self.t.screen(), what="%r on screen" % text)

    def finish(self):
        """Waits for view to end; checks the terminal came back as it was
        and returns standard error."""
        status = wait_until(lambda: self.file("status"), what="view to exit")
        self.assertEqual(status.strip(), "0")
        screen = self.t.screen()
        self.assertIn("main-screen-marker", screen)
        self.assertNotIn("Quorvel Console", screen)
        self.assertEqual(self.modes(), ("0", "1"), "main screen, cursor shown")
        return self.file("err")

    def test_follows_the_console_and_survives_outages(self):
        self.start("-interval", "200ms")
        screen = self.t.screen()
        self.assertIn(" bob/db?[2J  offline", screen)
        self.assertIn("(ctrl-c to quit)", screen)

        # A change in the Console shows at a following tick.
        state = copy.deepcopy(STATE)
        state["topology"]["version"] = "3.1.5"
        state["topology"]["daemons"][1]["remote_addr"] = "198.51.100.9:1"
        self.console.put_state(state)
        self.screen_has("daemons 2/2 online")
        self.screen_has(" bob/db?[2J  198.51.100.9:1")

        # An outage is shown as an error, and the view goes on.
        self.console.force("/api/v0/topology", status=503, body="down for maintenance\n")
        self.screen_has("error: console: 503 Service Unavailable: down for maintenance")
        self.assertNotIn("Quorvel Console", self.t.screen())
        self.assertIn("(ctrl-c to quit)", self.t.screen())
        self.console._call("DELETE", "force")
        self.screen_has("Quorvel Console  version 3.1.5")

        self.t.send("C-c")
        self.assertEqual(self.finish(), "")

    def test_signals_end_the_view_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.start("-no-color")
                self.assertNotIn("\x1b", self.t.tmux("capture-pane", "-p", "-t", "t"))
                os.kill(self.pid, sig)
                self.assertEqual(self.finish(), "")
                self.doCleanups()

    def test_ctrl_c_during_a_hung_fetch(self):
        self.start("-interval", "100ms")
        self.console.clear_requests()
        # The next fetch hangs far longer than the wait for the view to end:
        # a Ctrl-C meanwhile ends the view at once, the fetch abandoned.
        self.console.delay("/api/v0/topology", 120000, times=1)
        wait_until(lambda: self.console.requests(), what="the hung fetch")
        self.t.send("C-c")
        self.assertEqual(self.finish(), "")

    def lines(self):
        return self.t.screen().split("\n")

    def assert_fits(self, cols, rows):
        """The drawing fits the pane: header on the first row, the footer
        on the last drawn one, a count of the hidden lines above it, no line
        wider than the pane."""
        lines = self.lines()
        self.assertTrue(lines[0].startswith("Quorvel Console"[:cols]), lines)
        drawn = [l for l in lines if l.strip()]
        self.assertEqual(drawn[-1], "(ctrl-c to quit)"[:cols], lines)
        self.assertRegex(drawn[-2], r"^\(\d+ more lines hidden\)$")
        hidden = int(drawn[-2][1:].split()[0])
        # Every line of the drawing is either shown or counted.
        self.assertEqual(len(EXPECTED_PLAIN.split("\n")) - 1, rows - 3 + hidden)
        self.assertTrue(all(len(l.rstrip()) <= cols for l in lines), lines)
        # Cut, not wrapped: the shown lines are the drawing's first ones.
        for got, want in zip(lines[:rows - 3], EXPECTED_PLAIN.split("\n")):
            if " up " not in want:  # the uptime moves on
                self.assertEqual(got.rstrip(), want[:cols].rstrip())

    def test_small_pane(self):
        self.start("-interval", "200ms", size=(60, 15), first="(ctrl-c to quit)")
        self.assert_fits(60, 15)
        # Redrawn at each tick, still inside the pane.
        self.console.clear_requests()
        wait_until(lambda: len(self.console.requests()) >= 2, what="two more fetches")
        self.assert_fits(60, 15)
        self.t.send("C-c")
        self.assertEqual(self.finish(), "")

    def test_resize_follows_the_terminal(self):
        # A long interval: only the resize can redraw.
        self.start("-interval", "1h")
        self.assertNotIn("more lines hidden", self.t.screen())
        self.t.resize(60, 15)
        wait_until(lambda: "more lines hidden" in self.t.screen(), what="the cut drawing")
        self.assert_fits(60, 15)
        self.t.resize(100, 40)
        self.screen_has("edge tcp ports")
        self.assertNotIn("more lines hidden", self.t.screen())
        self.t.send("C-c")
        self.assertEqual(self.finish(), "")

    def test_no_color_in_the_environment(self):
        self.start(env={"NO_COLOR": "1"})
        shown = self.t.tmux("capture-pane", "-p", "-e", "-t", "t")
        # Only the footer keeps its dim style.
        body = shown[:shown.index("(ctrl-c to quit)")]
        self.assertIn("Quorvel Console  version 3.1.4", body)
        self.assertNotIn("\x1b[1m", body)
        self.assertNotIn("\x1b[3", body)
        self.t.send("C-c")
        self.assertEqual(self.finish(), "")
        # Without it, colour (the comparison shows the check sees escapes).
        self.doCleanups()
        self.start()
        shown = self.t.tmux("capture-pane", "-p", "-e", "-t", "t")
        self.assertIn("\x1b[1m", shown[:shown.index("(ctrl-c to quit)")])
        self.t.send("C-c")
        self.assertEqual(self.finish(), "")

    def test_closed_terminal_ends_the_view(self):
        self.start()
        self.t.tmux("kill-server")
        self.t.started = False

        def gone():
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                return True
            return False
        wait_until(gone, what="view to end with its terminal")


if __name__ == "__main__":
    unittest.main()
