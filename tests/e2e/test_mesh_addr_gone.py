"""meldrunctl attach when the local address of its control session is
removed (network namespaces): with heartbeats two minutes apart it still
ends with its control stream error within seconds, because the removal
makes it check the Console at once instead of waiting out three
intervals."""

import os
import shutil
import unittest

import mesh_support
import netns_support

CONSOLE, CLIENT = "10.99.0.1", "10.99.0.2"
WAIT = 60


class LocalAddressGoneTest(unittest.TestCase):
    def setUp(self):
        reason = netns_support.skip_reason()
        if reason:
            self.skipTest(reason)
        if not os.path.exists(mesh_support.MELDRUNCTL) or not os.path.exists(mesh_support.MESH_BIN):
            self.skipTest("meldrunctl or the testbed mesh not built")

    def topology(self):
        """The Console's namespace and the client's, joined by a veth pair."""
        net = netns_support.Net()
        self.addCleanup(net.close)
        console, client = net.namespaces_for("console", "client")
        net.ip(console, ["link", "set", "lo", "up"],
               ["link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", client],
               ["addr", "add", CONSOLE + "/24", "dev", "eth0"], ["link", "set", "eth0", "up"])
        net.ip(client, ["link", "set", "lo", "up"],
               ["addr", "add", CLIENT + "/24", "dev", "eth0"], ["link", "set", "eth0", "up"])
        return net, console, client

    def test_attach_ends_soon(self):
        for transport in ("quic", "tcp"):
            with self.subTest(transport=transport):
                net, console, client = self.topology()
                d = netns_support.temp_dir()
                self.addCleanup(shutil.rmtree, d, True)
                state = os.path.join(d, "console.json")
                extra = ["-drop-udp"] if transport == "tcp" else []
                mesh = net.spawn(console, [
                    mesh_support.MESH_BIN, "-non-loopback", "-listen", CONSOLE + ":0",
                    "-ca-dir", os.path.join(d, "ca"), "-state-file", state,
                    "-client-state", os.path.join(d, "client"), "-agent", "alice/ws1",
                    "-heartbeat-seconds", "120"] + extra)
                netns_support.wait_file(state, mesh, WAIT, "the Console")
                env = {k: v for k, v in os.environ.items() if k not in mesh_support._SCRUB}
                if transport == "tcp":
                    env["MELDRUN_TEST_QUIC_TIMEOUT"] = "200ms"
                a = net.spawn(client, [mesh_support.binary(env), "attach", "alice/ws1/echo",
                                       "-state-dir", os.path.join(d, "client")], env=env, stdin=True)
                # An echoed line: the control session and the app's stream are up.
                a.write(b"ping\n")
                self.assertEqual(a.wait_output(5, WAIT), b"ping\n", a.stderr_text())
                net.ip(client, ["addr", "del", CLIENT + "/24", "dev", "eth0"])
                # Three heartbeat intervals would be six minutes.
                self.assertEqual(a.wait(WAIT), 1, a.stderr_text())
                self.assertRegex(a.stderr_text(), r"meldrunctl: control stream: [^\n]*\n$")
                net.close()


if __name__ == "__main__":
    unittest.main()
