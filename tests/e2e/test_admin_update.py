"""End-to-end tests of meldrunctl's fleet update commands against the
testbed Console: bodies sent (members present exactly when given), the
confirmations, the word checks that send nothing, and the status view after
changes."""

import unittest

from admin_support import ConsoleTestCase

APPLY_USAGE = ("Usage of update apply:\n  -force\n    \tswap cindral-daemon despite live sessions "
               "(destroys them); audited\n")


class UpdateCommands(ConsoleTestCase):
    def test_requests_and_confirmations(self):
        cases = [
            (["update", "set", "1.6.0"], "update target: 1.6.0\n",
             "/api/v0/updates/target", '{"version":"1.6.0"}'),
            (["update", "set", "-", "extra"], "rollout stopped (no update target)\n",
             "/api/v0/updates/target", '{"version":""}'),
            (["update", "on"], "auto-update on\n",
             "/api/v0/updates/target", '{"auto_update_enabled":true}'),
            (["update", "off", "extra"], "auto-update off\n",
             "/api/v0/updates/target", '{"auto_update_enabled":false}'),
            (["update", "pin", "alice/ws1", "1.4.0"], "alice/ws1 pinned to 1.4.0\n",
             "/api/v0/daemons/update", '{"daemon":"alice/ws1","pin":"1.4.0"}'),
            (["update", "pin", "alice/ws1", "-"], "alice/ws1 follows the fleet target\n",
             "/api/v0/daemons/update", '{"daemon":"alice/ws1","pin":""}'),
            (["update", "auto", "carol/pi", "off"], "carol/pi auto-update off\n",
             "/api/v0/daemons/update", '{"daemon":"carol/pi","auto_update":false}'),
            (["update", "auto", "erin/old-box", "on", "extra"], "erin/old-box auto-update on\n",
             "/api/v0/daemons/update", '{"daemon":"erin/old-box","auto_update":true}'),
            (["update", "apply", "carol/pi"], "applying to carol/pi\n",
             "/api/v0/daemons/update", '{"daemon":"carol/pi","apply":true}'),
            (["update", "apply", "alice/ws1", "-force"],
             "applying to alice/ws1 (forced: live Cindral sessions destroyed)\n",
             "/api/v0/daemons/update", '{"daemon":"alice/ws1","apply":true,"force":true}'),
            (["update", "apply", "carol/pi", "--force=false"], "applying to carol/pi\n",
             "/api/v0/daemons/update", '{"daemon":"carol/pi","apply":true}'),
            # Flags end at the first other word; what follows is ignored.
            (["update", "apply", "carol/pi", "stray", "-force"], "applying to carol/pi\n",
             "/api/v0/daemons/update", '{"daemon":"carol/pi","apply":true}'),
        ]
        for words, out, uri, body in cases:
            with self.subTest(words=words):
                self.console.reset()
                self.assertRun(words, out=out)
                self.assertOneRequest("POST", uri, body)

    def test_apply_takes_the_next_word_as_daemon(self):
        self.console.force("/api/v0/daemons/update", status=204)
        self.assertRun(["update", "apply", "-force"], out="applying to -force\n")
        self.assertOneRequest("POST", "/api/v0/daemons/update", '{"daemon":"-force","apply":true}')

    def test_word_errors_send_nothing(self):
        cases = [
            (["update"], "update needs a subcommand: status | set | on | off | pin | auto | apply"),
            (["update", "Status"], 'unknown update subcommand "Status"'),
            (["update", "set"], 'usage: meldrunctl update set <version|->  ("-" stops the rollout)'),
            (["update", "pin", "alice/ws1"], "usage: meldrunctl update pin <user/daemon> <version|->"),
            (["update", "auto", "alice/ws1"], "usage: meldrunctl update auto <user/daemon> on|off"),
            (["update", "auto", "alice/ws1", "On"], "usage: meldrunctl update auto <user/daemon> on|off"),
            (["update", "auto", "alice/ws1", "true"], "usage: meldrunctl update auto <user/daemon> on|off"),
            (["update", "apply"], "usage: meldrunctl update apply <user/daemon> [-force]"),
        ]
        for words, msg in cases:
            with self.subTest(words=words):
                self.console.clear_requests()
                self.assertRun(words, code=1, err="meldrunctl: " + msg + "\n")
                self.assertNoRequest()
        for words, err, code in [
            # -h asks for the usage: given, with status 0.
            (["update", "apply", "carol/pi", "-h"], APPLY_USAGE, 0),
            (["update", "apply", "carol/pi", "-force=maybe"],
             'invalid boolean value "maybe" for -force: parse error\n' + APPLY_USAGE +
             'meldrunctl: invalid boolean value "maybe" for -force: parse error\n', 1),
        ]:
            with self.subTest(words=words):
                self.console.clear_requests()
                self.assertRun(words, code=code, err=err)
                self.assertNoRequest()

    def test_console_refusal(self):
        self.assertRun(["update", "apply", "alice/ws1"], code=1,
                       err="meldrunctl: console: 409 Conflict: 3 live session(s) block the swap; use -force\n")

    def test_status_after_changes(self):
        self.assertRun(["update", "set", "-"], out="rollout stopped (no update target)\n")
        self.assertRun(["update", "off"], out="auto-update off\n")
        code, out, err = self.meldrunctl("update", "status")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.split("\n")[:3], ["env:          staging", "target:       (none)",
                                               "auto-update:  off"])
        # Hosts that follow the fleet now have no target; pinned ones keep theirs.
        rows = {l.split()[0]: l.split()[3] for l in out.split("\n")[7:] if l}
        self.assertEqual(rows["carol/nas"], "(none)")
        self.assertEqual(rows["alice/ws1"], "1.4.2")


if __name__ == "__main__":
    unittest.main()
