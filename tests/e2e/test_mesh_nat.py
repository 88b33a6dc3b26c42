"""meldrunctl attach through real NAT: the testbed Console in a "public"
network namespace, the workstation agent in one home network and the
client in another, each home behind its own nftables NAT router. With two
port-keeping (cone) NATs the coordinated hole punch gives a direct path
through both routers; when either router maps every destination to a new
port (symmetric NAT) no punch can succeed, and the attach takes the relay
once the direct window is over."""

import os
import re
import shutil
import subprocess
import threading
import time
import unittest

from mesh_support import MELDRUNCTL, MESH_BIN, _SCRUB
from netns_support import CONSOLE_IP, NatTopology, read_events, skip_reason, temp_dir, wait_file

TARGET = "alice/ws1/echo"
DIRECT_LINE = re.compile(r"^\[meldrunctl\] direct path in [0-9.]+m?s to alice/ws1/echo$", re.M)
# The window is 3.5 s; a loaded machine may notice its end a little later.
RELAY_LINE = re.compile(r"^\[meldrunctl\] no direct path after ([0-9.]+)s; using relay to alice/ws1/echo$", re.M)

# Generous bound for what the test waits for; it normally takes far less.
WAIT = 30


class NatTest(unittest.TestCase):
    """Each test builds its own namespaces: home "a" holds the workstation
    agent alice/ws1, home "b" the client alice/term."""

    @classmethod
    def setUpClass(cls):
        for path, what in ((MELDRUNCTL, "meldrunctl"), (MESH_BIN, "testbed mesh")):
            if not os.path.exists(path):
                raise unittest.SkipTest("%s not built" % what)
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)

    def start(self, nat):
        """The namespaces, a Console and the agent; nat gives each home's
        NAT kind."""
        self.dir = temp_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        # Cleanups run last to first: the processes end before their
        # files go.
        self.topo = NatTopology(nat)
        self.addCleanup(self.topo.close)
        net = self.topo.net
        self.assertNat(nat)

        d = self.dir
        self.console_events = os.path.join(d, "console.jsonl")
        self.agent_events = os.path.join(d, "ws.jsonl")
        self.client_state = os.path.join(d, "client")
        console = net.spawn(self.topo.public, [
            MESH_BIN, "-non-loopback", "-listen", CONSOLE_IP + ":0", "-ca-dir", os.path.join(d, "ca"),
            "-events", self.console_events, "-state-file", os.path.join(d, "console.json"),
            "-client-state", self.client_state])
        self.console, self.agent = console, None
        state = wait_file(os.path.join(d, "console.json"), console, WAIT, "the Console")
        self.assertEqual(state["control_addr"].rsplit(":", 1)[0], CONSOLE_IP)
        agent = net.spawn(self.topo.home["a"], [
            MESH_BIN, "-connect", state["control_addr"], "-non-loopback", "-ca-dir", os.path.join(d, "ca"),
            "-agent", "alice/ws1", "-agent-bind", self.topo.home_ip["a"] + ":0",
            "-events", self.agent_events, "-state-file", os.path.join(d, "ws.json")])
        self.agent = agent
        ws = wait_file(os.path.join(d, "ws.json"), agent, WAIT, "the workstation agent")
        self.agent_port = ws["agents"][0]["udp_addr"].rsplit(":", 1)[1]

        # The Console sees the agent at its router's address.
        online = self.wait_events(self.console_events, lambda e: e["event"] == "agent_online")
        self.assertEqual(online[0]["remote"].rsplit(":", 1)[0], self.topo.wan_ip["a"], online)

    def assertNat(self, nat):
        """Each router maps as its kind says: a cone NAT keeps the port
        towards every destination, a symmetric one gives each its own."""
        got = self.topo.mappings()
        for name, kind in sorted(nat.items()):
            port, seen = got[name]
            wan = self.topo.wan_ip[name]
            self.assertEqual([s.rsplit(":", 1)[0] for s in seen], [wan, wan], seen)
            if kind == "cone":
                self.assertEqual(seen, ["%s:%d" % (wan, port)] * 2, (name, kind))
            else:
                self.assertNotEqual(seen[0], seen[1], (name, kind))

    def logs(self, err):
        """The attach's standard error with the testbed's, for a failure
        message."""
        return "attach:\n%s\nConsole:\n%s\nagent:\n%s" % (err, self.console.stderr_text(),
                                                            self.agent.stderr_text())

    def wait_events(self, path, match, n=1):
        """The events of the log file at path that satisfy match, once
        there are n of them (or the wait is over)."""
        deadline = time.monotonic() + WAIT
        while True:
            got = [e for e in read_events(path) if match(e)]
            if len(got) >= n or time.monotonic() > deadline:
                return got
            time.sleep(0.02)

    def attach(self, size=256 << 10):
        """Runs meldrunctl attach in home "b", sends size random bytes
        through the echo app, ends the input; returns the exit status and
        standard error."""
        env = {k: v for k, v in os.environ.items() if k not in _SCRUB}
        env["MELDRUN_DEBUG"] = "1"
        a = self.topo.net.spawn(self.topo.home["b"],
                                [MELDRUNCTL, "attach", TARGET, "-state-dir", self.client_state],
                                env=env, stdin=True)
        data = os.urandom(size)
        writer = threading.Thread(target=a.write, args=(data,), daemon=True)
        writer.start()
        out = a.wait_output(len(data), WAIT)
        writer.join(WAIT)
        a.close_stdin()
        code = a.wait(WAIT)
        err = a.stderr_text()
        self.assertEqual(len(out), len(data), self.logs(err))
        self.assertTrue(out == data, "the echoed bytes differ")
        return code, err

    def client_hello(self):
        hellos = self.wait_events(self.console_events,
                                  lambda e: e["event"] == "hello" and e.get("kind") != "daemon")
        return hellos[0]

    def test_direct_path_through_two_cone_nats(self):
        self.start({"a": "cone", "b": "cone"})
        code, err = self.attach()
        self.assertEqual(code, 0, self.logs(err))
        self.assertRegex(err, DIRECT_LINE, self.logs(err))
        self.assertNotRegex(err, RELAY_LINE)

        # The client's hello came through its router, and offered only its
        # private address (which the other home cannot reach).
        hello = self.client_hello()
        self.assertEqual(hello["remote"].rsplit(":", 1)[0], self.topo.wan_ip["b"], hello)
        cands = hello["payload"].get("candidates", [])
        self.assertTrue(cands, hello)
        self.assertEqual({c.rsplit(":", 1)[0] for c in cands}, {self.topo.home_ip["b"]}, cands)

        # The direct connection reached the agent from the client's router,
        # and carried the data stream; the Console relayed nothing.
        # The client was told the agent's address on its router, with the
        # agent's own port: the router kept it.
        punch = self.wait_events(self.console_events,
                                 lambda e: e["event"] == "punch" and e.get("detail") == "to client, role dial")
        self.assertIn("%s:%s" % (self.topo.wan_ip["a"], self.agent_port), punch[0]["candidates"], punch)
        conns = self.wait_events(self.agent_events, lambda e: e["event"] == "direct_connect")
        self.assertEqual([(c["result"], c["identity"]) for c in conns], [("ok", "alice/term")], conns)
        self.assertEqual(conns[0]["remote"].rsplit(":", 1)[0], self.topo.wan_ip["b"], conns)
        streams = self.wait_events(self.agent_events, lambda e: e["event"] == "stream")
        self.assertEqual([(s["path"], s["target"], s["result"]) for s in streams],
                         [("direct", TARGET, "ok")])
        self.assertEqual([e for e in read_events(self.console_events) if e["event"] == "stream"], [])

    def test_symmetric_nat_takes_the_relay_after_the_window(self):
        # Either side's router being symmetric defeats the punch.
        for nat in ({"a": "cone", "b": "symmetric"}, {"a": "symmetric", "b": "cone"}):
            with self.subTest(nat=nat):
                try:
                    self.check_relay(nat)
                finally:
                    self.doCleanups()

    def check_relay(self, nat):
        self.start(nat)
        code, err = self.attach()
        self.assertEqual(code, 0, self.logs(err))
        m = RELAY_LINE.search(err)
        self.assertTrue(m, self.logs(err))
        self.assertGreaterEqual(float(m.group(1)), 3.5, err)
        self.assertNotRegex(err, DIRECT_LINE)

        # The punch was tried: the Console asked both sides, and the
        # agent probed the client's addresses.
        reqs = self.wait_events(self.console_events, lambda e: e["event"] == "punch_req")
        self.assertTrue(reqs)
        self.assertEqual({r["result"] for r in reqs}, {"ok"}, reqs)
        punches = self.wait_events(self.console_events, lambda e: e["event"] == "punch", n=2)
        self.assertTrue(punches)
        self.assertTrue(self.wait_events(self.agent_events, lambda e: e["event"] == "probe_sent"))

        # The data went through the Console, after the window.
        streams = self.wait_events(self.console_events, lambda e: e["event"] == "stream")
        self.assertEqual([(s["path"], s["target"], s["result"]) for s in streams],
                         [("relay", TARGET, "ok")])
        self.assertGreaterEqual(streams[0]["unix_ms"] - reqs[0]["unix_ms"], 3400)
        self.assertEqual([e for e in read_events(self.agent_events)
                          if e["event"] == "direct_connect" and e.get("result") == "ok"], [])
        self.assertEqual([e for e in read_events(self.agent_events) if e["event"] == "stream"], [])

    def netcheck(self):
        """meldrunctl netcheck for the target from home "b": its rows, with
        times as T."""
        env = {k: v for k, v in os.environ.items() if k not in _SCRUB}
        p = subprocess.run(["ip", "netns", "exec", self.topo.home["b"], MELDRUNCTL, "netcheck", TARGET,
                            "-state-dir", self.client_state], env=env, capture_output=True, timeout=60)
        out = p.stdout.decode(errors="replace")
        self.assertEqual(p.returncode, 0, self.logs(p.stderr.decode(errors="replace")) + out)
        rows = {}
        for line in out.splitlines():
            k, v = re.split(r"\s{2,}", line, maxsplit=1)
            rows[k] = re.sub(r"\b\d+(\.\d+)?(ms|s)\b", "T", v)
        return rows

    def test_netcheck_through_the_nats(self):
        # A cone NAT on both sides: a direct path, with its time; the
        # client's home behind a symmetric one: the relay, because no probe
        # of the workstation came through.
        for nat, path in (({"a": "cone", "b": "cone"}, "direct (T)"),
                          ({"a": "cone", "b": "symmetric"}, "relay: no probe answered")):
            with self.subTest(nat=nat):
                try:
                    self.start(nat)
                    rows = self.netcheck()
                    self.assertEqual(rows["target"], TARGET + ": online", rows)
                    self.assertEqual(rows["path"], path, rows)
                    self.assertIn("%s:%s" % (self.topo.wan_ip["a"], self.agent_port),
                                  rows["peer candidates"].split(), rows)
                    # Per address: "<addr> sent N answered M"; every
                    # candidate was probed; through the cone NAT the
                    # workstation's probes came back, through the symmetric
                    # one none did.
                    probes = [re.fullmatch(r"(\S+) sent (\d+) answered (\d+)", p)
                              for p in rows["probes"].split("; ")]
                    self.assertTrue(all(probes), rows)
                    counts = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in probes}
                    for c in rows["peer candidates"].split():
                        self.assertGreater(counts[c][0], 0, rows)
                    answered = sum(a for _, a in counts.values())
                    if nat["b"] == "cone":
                        self.assertGreater(answered, 0, rows)
                    else:
                        self.assertEqual(answered, 0, rows)
                finally:
                    self.doCleanups()


if __name__ == "__main__":
    unittest.main()
