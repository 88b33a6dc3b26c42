"""meldrunctl port-forward through the testbed Console's relay: TCP and
UDP, over QUIC and over TLS/TCP, with hostile local clients, a silent
Console, interrupts and usage errors."""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import mesh_support
from forward_support import Forward, TCPApp, UDPApp, pattern, recv_all, recv_exactly

# The relayed apps of the workstation alice/ws1.
ECHO, TALKER, UDP_ECHO = "ws1/echo", "ws1/talker", "alice/ws1/udpecho"


class ForwardCase(mesh_support.MeshTestCase):
    """A mesh whose workstation serves an echo, a TCP app that speaks
    first and a UDP echo."""

    EXTRA_MESH_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.tcp_app = TCPApp()
        cls.udp_app = UDPApp()
        cls.MESH_ARGS = ("-agent", "alice/ws1", "-app", "echo=echo",
                         "-app", "talker=tcp:" + cls.tcp_app.addr,
                         "-app", "udpecho=udp:" + cls.udp_app.addr) + cls.EXTRA_MESH_ARGS
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tcp_app.close()
        cls.udp_app.close()

    def setUp(self):
        super().setUp()
        self.mesh.switches(refuse_relay=False, silent_after_hello=False, heartbeat_seconds=0)

    def forward(self, *args, env=None, limits=None):
        fw = Forward(self.mesh, args, env=self.env(**(env or {})), limits=limits)
        self.addCleanup(fw.kill)
        self.assertTrue(fw.started, "no Forwarding line: %r\n%s" % (fw.line, fw.stderr()))
        return fw

    def stream_ends(self, since, n):
        return self.mesh.wait_events(since, lambda e: e["event"] == "stream_end", n=n)


class TCPForwardTests:
    def test_many_connections_and_large_transfers_arrive_intact(self):
        fw = self.forward(ECHO, "0")
        self.assertEqual((fw.host, fw.proto, fw.target), ("127.0.0.1", "tcp", ECHO))
        self.assertNotEqual(fw.port, 0)
        sizes = [100_000] * 40 + [4 << 20] * 2
        errors = []

        def one(i, n):
            try:
                data = pattern(n, i)
                with fw.connect() as s:
                    t = threading.Thread(target=s.sendall, args=(data,))
                    t.start()
                    got = recv_exactly(s, n)
                    t.join()
                if got != data:
                    errors.append("connection %d: %d of %d bytes, differing" % (i, len(got), n))
            except OSError as e:
                errors.append("connection %d: %s" % (i, e))

        threads = [threading.Thread(target=one, args=(i, n)) for i, n in enumerate(sizes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(fw.stop(), (0, ""))

    def test_the_client_half_closes_and_still_receives_everything(self):
        fw = self.forward(ECHO, "0")
        data = pattern(500_000, 11)
        with fw.connect() as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_all(s), data)
        self.assertEqual(fw.stop(), (0, ""))

    def test_the_app_half_closes_and_the_client_goes_on_sending(self):
        if self.TRANSPORT == "tcp":
            # The testbed relay's yamux half-closes towards the client once
            # the app is done and then drops what the client still sends
            # (docs/mesh.md, known limits).
            self.skipTest("the testbed's yamux relay drops data after its own half-close")
        fw = self.forward(TALKER, "0")
        before = len(self.tcp_app.wait_received(0, timeout=0))
        with fw.connect() as s:
            self.assertEqual(recv_all(s), TCPApp.BANNER)  # the app's end arrives as an end
            data = pattern(300_000, 7)
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            got = self.tcp_app.wait_received(before + 1)
        self.assertEqual(got[before], data)
        self.assertEqual(fw.stop(), (0, ""))

    def test_a_refused_relay_stream_ends_only_its_connection(self):
        fw = self.forward(ECHO, "0")
        keep = fw.connect()
        self.addCleanup(keep.close)
        keep.sendall(b"before")
        self.assertEqual(recv_exactly(keep, 6), b"before")
        self.mesh.switches(refuse_relay=True)
        with fw.connect() as s:
            s.sendall(b"refused")
            self.assertEqual(recv_all(s), b"")
        self.mesh.switches(refuse_relay=False)
        keep.sendall(b"after")
        self.assertEqual(recv_exactly(keep, 5), b"after")
        with fw.connect() as s:
            s.sendall(b"new")
            self.assertEqual(recv_exactly(s, 3), b"new")
        self.assertEqual(fw.stop(), (0, ""))

    def test_interrupt_ends_with_success_and_closes_every_connection(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                fw = self.forward(ECHO, "0")
                conns = []
                for i in range(5):
                    s = fw.connect()
                    self.addCleanup(s.close)
                    s.sendall(b"x%d" % i)
                    self.assertEqual(recv_exactly(s, 2), b"x%d" % i)
                    conns.append(s)
                self.assertEqual(fw.stop(sig), (0, ""))
                for s in conns:
                    s.settimeout(10)
                    try:
                        self.assertEqual(s.recv(10), b"")
                    except ConnectionResetError:
                        pass
                # Nothing listens any more.
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection((fw.host, fw.port), timeout=5).close()

    def test_a_silent_console_ends_the_command_after_three_heartbeats(self):
        self.mesh.switches(heartbeat_seconds=1, silent_after_hello=True)
        fw = self.forward(ECHO, "0")
        status, err = fw.wait(timeout=30)
        self.assertEqual(status, 1)
        self.assertRegex(err, r"^meldrunctl: control stream: .*timeout\n$")

    def test_thousand_connections_dropped_at_once(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1200:
            self.skipTest("descriptor limit %d too low for the clients" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1200) if hard == resource.RLIM_INFINITY
                                                    else min(hard, max(soft, 4096)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        fw = self.forward(ECHO, "0")
        # Settled: one connection through and gone.
        with fw.connect() as s:
            s.sendall(b"warm")
            self.assertEqual(recv_exactly(s, 4), b"warm")
        base = fw.forwarded_conns()
        socks = []
        for _ in range(1000):
            try:
                socks.append(socket.create_connection((fw.host, fw.port), timeout=10))
            except OSError:
                pass
        self.assertGreater(len(socks), 0)
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        # Every connection's descriptor comes back. (Counted by the forward's
        # own port: a control session lost under load and restored brings
        # the HTTP client's cached connection and wake-up pipe, which are
        # not the connections'.)
        deadline = time.monotonic() + 30
        while fw.forwarded_conns() > base and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(fw.forwarded_conns(), base)
        with fw.connect() as s:
            s.sendall(b"still here")
            self.assertEqual(recv_exactly(s, 10), b"still here")
        status, err = fw.stop()
        self.assertEqual(status, 0, err)

    def test_out_of_descriptors_keeps_serving_the_connections_it_has(self):
        if os.environ.get("MELDRUN_SANITIZE") == "address":
            # UndefinedBehaviorSanitizer's vptr check reads memory through a
            # pipe it opens: with no descriptor left it takes every virtual
            # call for one on a bad object and ends the program.
            self.skipTest("UBSan's vptr check needs a descriptor of its own")
        fw = self.forward(ECHO, "0", limits={resource.RLIMIT_NOFILE: (48, 48)})
        kept, turned_away = [], 0
        for i in range(40):
            s = fw.connect()
            self.addCleanup(s.close)
            try:
                s.sendall(b"c%02d" % i)
                if recv_exactly(s, 3) == b"c%02d" % i:
                    kept.append(s)
                    continue
            except OSError:
                pass
            turned_away += 1
            s.close()
        self.assertGreater(len(kept), 0)
        self.assertGreater(turned_away, 0, "the limit was never reached")
        self.assertTrue(fw.wait_stderr(r"level=WARN msg=\"accept failed\" err="), fw.stderr())
        # The connections it has go on.
        for i, s in enumerate(kept):
            s.sendall(b"again%03d" % i)
            self.assertEqual(recv_exactly(s, 8), b"again%03d" % i)
        # Freed descriptors let it accept again.
        for s in kept[: len(kept) // 2 + 1]:
            s.close()
        deadline = time.monotonic() + 20
        while True:
            with fw.connect() as s:
                try:
                    s.sendall(b"later")
                    if recv_exactly(s, 5) == b"later":
                        break
                except OSError:
                    pass
            self.assertLess(time.monotonic(), deadline, "never accepted again")
            time.sleep(0.05)
        status, _ = fw.stop()
        self.assertEqual(status, 0)


class UDPForwardTests:
    def udp_client(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(20)
        self.addCleanup(s.close)
        return s

    def round_trip(self, fw, s, payload):
        s.sendto(payload, (fw.host, fw.port))
        reply = s.recv(65535)
        data, _, flow = reply.rpartition(b"|")
        self.assertEqual(data, payload)
        return flow

    def test_replies_reach_the_right_client(self):
        fw = self.forward("-udp", UDP_ECHO, "0")
        self.assertEqual((fw.host, fw.proto), ("127.0.0.1", "udp"))
        clients = [self.udp_client() for _ in range(4)]
        flows = {}
        for rnd in range(3):
            for i, s in enumerate(clients):
                flow = self.round_trip(fw, s, b"client %d round %d" % (i, rnd))
                self.assertEqual(flows.setdefault(i, flow), flow)
        self.assertEqual(len(set(flows.values())), len(clients))
        # An empty datagram and the largest IPv4 one travel too.
        self.assertEqual(self.round_trip(fw, clients[0], b""), flows[0])
        big = pattern(65507 - 6, 3)
        self.assertEqual(self.round_trip(fw, clients[1], big), flows[1])
        self.assertEqual(fw.stop(), (0, ""))

    def test_a_silent_client_expires_and_comes_back_on_a_new_flow(self):
        fw = self.forward("-udp", UDP_ECHO, "0", env={"MELDRUN_TEST_UDP_IDLE": "300ms"})
        s = self.udp_client()
        since = self.mesh.seq()
        first = self.round_trip(fw, s, b"hello")
        self.assertEqual(len(self.stream_ends(since, 1)), 1, "the flow never expired")
        self.assertNotEqual(self.round_trip(fw, s, b"again"), first)
        self.assertEqual(fw.stop(), (0, ""))

    def test_a_full_table_evicts_the_longest_silent_client(self):
        fw = self.forward("-udp", UDP_ECHO, "0", env={"MELDRUN_TEST_UDP_MAX_FLOWS": "2"})
        a, b, c = self.udp_client(), self.udp_client(), self.udp_client()
        since = self.mesh.seq()
        fa = self.round_trip(fw, a, b"a1")
        fb = self.round_trip(fw, b, b"b1")
        self.assertEqual(self.round_trip(fw, a, b"a2"), fa)
        self.round_trip(fw, c, b"c1")
        b_port = b.getsockname()[1]
        self.assertTrue(fw.wait_stderr(r'level=WARN msg="udp: flow table full, evicting oldest-idle" '
                                       r"evicted=127\.0\.0\.1:%d max=2\n" % b_port), fw.stderr())
        self.assertEqual(len(self.stream_ends(since, 1)), 1)
        self.assertEqual(self.round_trip(fw, a, b"a3"), fa)
        self.assertNotEqual(self.round_trip(fw, b, b"b2"), fb)
        status, _ = fw.stop()
        self.assertEqual(status, 0)

    def test_old_flows_go_on_while_new_ones_wait_for_a_stream(self):
        # The Console lets a session have about 100 streams (the control
        # stream is one): 149 flows leave every client past the 99th waiting
        # for a stream. The flows that have one go on meanwhile; their round
        # trip is over while the first waiting client still has no reply.
        fw = self.forward("-udp", UDP_ECHO, "0")
        old = [self.udp_client() for _ in range(99)]
        for i, s in enumerate(old):
            self.round_trip(fw, s, b"old %d" % i)
        new = [self.udp_client() for _ in range(50)]
        for i, s in enumerate(new):
            s.sendto(b"new %d" % i, (fw.host, fw.port))
        started = time.monotonic()
        for rnd in range(3):
            self.round_trip(fw, old[0], b"old again %d" % rnd)
            self.round_trip(fw, old[-1], b"last again %d" % rnd)
        took = time.monotonic() - started
        waiting = 0
        for s in new:
            s.setblocking(False)
            try:
                s.recv(65535)
            except BlockingIOError:
                waiting += 1
        print("6 old round trips in %.1f ms, %d of 50 new clients still waiting"
              % (took * 1000, waiting))
        if self.TRANSPORT == "quic":
            self.assertGreater(waiting, 0, "no new client waited: the stream limit was not reached")
        self.assertEqual(fw.stop()[0], 0)

    def test_a_flood_from_many_ports_is_held_to_the_cap(self):
        fw = self.forward("-udp", UDP_ECHO, "0", env={"MELDRUN_TEST_UDP_MAX_FLOWS": "20"})
        since = self.mesh.seq()
        # The probe holds its port from before the flood: were it to get the
        # port of a flood socket, that flow's late echo would reach it.
        probe = self.udp_client()
        probe.bind(("127.0.0.1", 0))
        for _ in range(300):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.sendto(b"flood", (fw.host, fw.port))
            s.close()
        self.round_trip(fw, probe, b"after the flood")
        # Evicted flows close their streams; on a loaded machine the relay
        # logs their ends a while later, so wait for the count to settle.
        deadline = time.monotonic() + 20
        while True:
            events = self.mesh.events(since)
            opened = sum(1 for e in events if e["event"] == "stream")
            ended = sum(1 for e in events if e["event"] == "stream_end")
            if opened - ended <= 20 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertLessEqual(opened - ended, 20)
        with open("/proc/%d/status" % fw.proc.pid) as f:
            rss_kb = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        self.assertLess(rss_kb, 200 * 1024)
        self.assertIn("evicting oldest-idle", fw.stderr())
        status, _ = fw.stop()
        self.assertEqual(status, 0)


class ConsoleRestartTests:
    """The Console (the whole testbed mesh, its agent included) killed and
    started again on the same addresses with the same CA."""

    LOST, RESTORED = r"control session lost.*err=", r"control session restored"

    def setUp(self):
        super().setUp()
        # A killed Console says nothing over QUIC: 1 s heartbeats find out.
        self.mesh.switches(heartbeat_seconds=1)
        self.addCleanup(self.ensure_running)

    def ensure_running(self):
        if self.mesh.proc.poll() is not None:
            self.mesh.restart()

    def banner(self, s):
        s.settimeout(30)
        self.assertEqual(recv_all(s), TCPApp.BANNER)

    def test_tcp_reconnects(self):
        fw = self.forward("-reconnect", TALKER, "0")
        with fw.connect() as s:
            self.banner(s)
        running = fw.connect()
        self.addCleanup(running.close)
        self.assertEqual(recv_exactly(running, len(TCPApp.BANNER)), TCPApp.BANNER)
        self.mesh.kill()
        self.assertTrue(fw.wait_stderr(self.LOST, timeout=30), fw.stderr())
        # The connection that ran over the lost session ends.
        running.settimeout(30)
        try:
            self.assertEqual(running.recv(10), b"")
        except ConnectionResetError:
            pass
        # One accepted while the Console is away waits for it.
        waiting = fw.connect()
        self.addCleanup(waiting.close)
        self.mesh.restart()
        self.mesh.switches(heartbeat_seconds=1)
        self.banner(waiting)
        self.assertTrue(fw.wait_stderr(self.RESTORED, timeout=30), fw.stderr())
        with fw.connect() as s:
            self.banner(s)
        status, err = fw.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(len(re.findall(self.LOST, err)), 1, err)
        self.assertEqual(len(re.findall(self.RESTORED, err)), 1, err)

    def test_udp_flows_resume(self):
        fw = self.forward("-udp", "-reconnect", UDP_ECHO, "0")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.settimeout(20)
        s.sendto(b"before", (fw.host, fw.port))
        self.assertTrue(s.recv(65535).startswith(b"before|"))
        self.mesh.kill()
        self.assertTrue(fw.wait_stderr(self.LOST, timeout=30), fw.stderr())
        self.mesh.restart()
        self.assertTrue(fw.wait_stderr(self.RESTORED, timeout=30), fw.stderr())
        # A datagram may be lost on the way (UDP): send until one returns.
        s.settimeout(1)
        deadline = time.monotonic() + 30
        reply = None
        while reply is None and time.monotonic() < deadline:
            s.sendto(b"after", (fw.host, fw.port))
            try:
                reply = s.recv(65535)
            except socket.timeout:
                pass
        self.assertIsNotNone(reply, fw.stderr())
        self.assertTrue(reply.startswith(b"after|"), reply)
        self.assertEqual(fw.stop()[0], 0)

    def test_an_interrupt_while_the_console_is_away(self):
        fw = self.forward("-reconnect", TALKER, "0")
        self.mesh.kill()
        self.assertTrue(fw.wait_stderr(self.LOST, timeout=30), fw.stderr())
        waiting = fw.connect()
        self.addCleanup(waiting.close)
        status, err = fw.stop()
        self.assertEqual(status, 0, err)
        self.assertNotRegex(err, self.RESTORED)
        # The waiting connection is closed and nothing listens any more.
        waiting.settimeout(30)
        try:
            self.assertEqual(waiting.recv(10), b"")
        except ConnectionResetError:
            pass
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((fw.host, fw.port), timeout=5).close()

    def test_without_the_flag_the_command_ends(self):
        for udp in ((), ("-udp",)):
            with self.subTest(udp=udp):
                self.ensure_running()
                self.mesh.switches(heartbeat_seconds=1)
                fw = self.forward(*udp, TALKER if not udp else UDP_ECHO, "0")
                self.mesh.kill()
                status, err = fw.wait(timeout=60)
                self.assertEqual(status, 1)
                self.assertRegex(err, r"^meldrunctl: control stream: [^\n]*\n$")
                if not udp:
                    with self.assertRaises(ConnectionRefusedError):
                        socket.create_connection((fw.host, fw.port), timeout=5).close()


class ManyConnectionsCase(ForwardCase):
    """A Console and agent that let a session have a thousand streams."""

    EXTRA_MESH_ARGS = ("-max-streams", "1000")


class ManyConnectionTests:
    def test_open_connections_take_no_thread_each(self):
        fw = self.forward(ECHO, "0")
        # Settled: one connection through and gone.
        with fw.connect() as s:
            s.sendall(b"warm")
            self.assertEqual(recv_exactly(s, 4), b"warm")
        base = fw.thread_count()
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for i in range(200):
            s = fw.connect()
            socks.append(s)
            msg = b"connection %d" % i
            s.sendall(msg)
            # The echo came back: the connection's relay stream is open and
            # both directions are being served.
            self.assertEqual(recv_exactly(s, len(msg)), msg)
        # One loop serves them all (a thread or two may start lazily).
        self.assertLessEqual(fw.thread_count(), base + 4)
        for s in socks:
            s.close()
        socks.clear()
        with fw.connect() as s:
            s.sendall(b"still here")
            self.assertEqual(recv_exactly(s, 10), b"still here")
        status, err = fw.stop()
        self.assertEqual(status, 0, err)


class TCPForward(TCPForwardTests):
    pass


class UDPForward(UDPForwardTests):
    pass


mesh_support.over_both_transports(globals(), TCPForward, base=ForwardCase)
mesh_support.over_both_transports(globals(), UDPForward, base=ForwardCase)
mesh_support.over_both_transports(globals(), ConsoleRestartTests, base=ForwardCase)
mesh_support.over_both_transports(globals(), ManyConnectionTests, base=ManyConnectionsCase)
del TCPForward, UDPForward, ConsoleRestartTests, ManyConnectionTests


class CommandLineTests(ForwardCase):
    def run_forward(self, *args, env=None):
        full = {"QUORVEL_CONSOLE": self.mesh.api_url, "QUORVEL_TOKEN": mesh_support.API_TOKEN}
        full.update(env or {})
        return mesh_support.run(("port-forward",) + args, env_extra=full, timeout=60)

    def test_usage_errors(self):
        cases = [
            ((), "usage: meldrunctl port-forward <daemon/app> <local-port> (or -listen host:port)"),
            (("ws1/echo",), "a local port (or -listen) is required"),
            (("-udp", "ws1/echo"), "a local port (or -listen) is required"),
            (("ws1/echo", "99999"), "listen tcp 127.0.0.1:99999: invalid port"),
            (("-udp", "ws1/echo", "99999"), "listen udp 127.0.0.1:99999: invalid port"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_forward(*args), (1, "", "meldrunctl: %s\n" % message))

    def test_a_bad_flag_shows_the_usage(self):
        status, out, err = self.run_forward("ws1/echo", "0", "-nope")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("flag provided but not defined: -nope\nUsage of port-forward:\n", err)
        self.assertIn("  -listen string\n    \tlocal listen address (default 127.0.0.1:<port>)\n", err)
        self.assertIn("  -udp\n    \tforward UDP instead of TCP\n", err)
        self.assertTrue(err.endswith("meldrunctl: flag provided but not defined: -nope\n"), err)

    def test_a_port_in_use(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            status, out, err = self.run_forward("ws1/echo", str(port))
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "meldrunctl: listen tcp 127.0.0.1:%d: %s\n" % (port, os.strerror(98)))

    def test_flags_and_words_in_any_order(self):
        cases = [
            (("-udp", UDP_ECHO, "0"), "udp", UDP_ECHO),
            ((UDP_ECHO, "0", "-udp"), "udp", UDP_ECHO),
            (("-listen", "127.0.0.1:0", ECHO), "tcp", ECHO),
            ((ECHO, "--listen=127.0.0.1:0"), "tcp", ECHO),
            ((ECHO, "1", "-listen", "127.0.0.1:0"), "tcp", ECHO),  # -listen wins over the port
        ]
        for args, proto, target in cases:
            with self.subTest(args=args):
                fw = self.forward(*args)
                self.assertEqual((fw.proto, fw.host, fw.target), (proto, "127.0.0.1", target))
                self.assertNotEqual(fw.port, 0)
                self.assertRegex(fw.session, r"^ctl-.{1,16}-[0-9a-f]{6}$")
                self.assertEqual(fw.stop(), (0, ""))

    def test_console_refusals(self):
        cases = [
            ({"hello": "refuse"}, None,
             "console rejected session: refused: hello refused by testbed switch"),
            ({"hello": "wrong"}, None, "unexpected reply heartbeat_ok to hello"),
            ({}, {"path": "/api/v0/ca", "status": 500, "body": "broken\n"},
             "fetch console CA: console: 500 Internal Server Error fetching CA"),
            ({}, {"path": "/api/v0/info", "status": 503, "body": "down\n"},
             "fetch console info: console: 503 Service Unavailable: down"),
        ]
        for switches, force, message in cases:
            with self.subTest(message=message):
                self.mesh.switches(**dict({"hello": "ok"}, **switches))
                if force:
                    self.mesh.testbed("POST", "force", force)
                try:
                    self.assertEqual(self.run_forward(ECHO, "0"), (1, "", "meldrunctl: %s\n" % message))
                finally:
                    self.mesh.switches(hello="ok")
                    self.mesh.testbed("DELETE", "force")

    def test_the_hello_names_a_ctl_session_with_the_api_token(self):
        since = self.mesh.seq()
        fw = self.forward(ECHO, "0")
        hello = self.mesh.wait_events(since, lambda e: e["event"] == "hello")[0]
        self.assertEqual(hello["payload"], {"token": "[redacted]", "daemon": fw.session, "kind": "ctl",
                                            "proto_min": 0, "proto_max": 0})
        self.assertEqual(hello["result"], "ok")
        self.assertEqual(fw.stop(), (0, ""))

    def test_an_interrupt_ends_a_console_fetch_that_hangs(self):
        # The Console holds back the CA (or the info) for ten minutes; the
        # signal, sent once the request has arrived, ends the command at
        # once with the fetch's error.
        url = self.mesh.api_url
        cases = [
            ("/api/v0/ca", signal.SIGINT,
             "meldrunctl: fetch console CA: GET %s/api/v0/ca: context canceled\n" % url),
            ("/api/v0/info", signal.SIGTERM,
             "meldrunctl: fetch console info: console at %s: GET %s/api/v0/info: context canceled\n"
             % (url, url)),
        ]
        for path, sig, want in cases:
            with self.subTest(path=path):
                self.mesh.testbed("DELETE", "requests")
                self.mesh.testbed("POST", "delay", {"path": path, "ms": 600000, "times": 1})
                self.addCleanup(self.mesh.testbed, "DELETE", "delay")
                fw = Forward(self.mesh, [ECHO, "0"], env=self.env(), timeout=0)
                self.addCleanup(fw.kill)
                deadline = time.monotonic() + 30
                while (path not in [r["path"] for r in self.mesh.requests()]
                       and time.monotonic() < deadline and fw.proc.poll() is None):
                    time.sleep(0.02)
                self.assertIsNone(fw.proc.poll(), fw.stderr())
                signalled = time.monotonic()
                fw.proc.send_signal(sig)
                fw.proc.wait(30)
                took = time.monotonic() - signalled
                self.assertEqual(fw._finish(), (1, want))
                self.assertEqual(fw.extra_stdout, "")
                self.assertLess(took, 0.5)

    def test_a_long_host_name_is_cut_in_the_session_name(self):
        unshare = shutil.which("unshare")
        if unshare is None or subprocess.run([unshare, "--uts", "true"], capture_output=True).returncode:
            self.skipTest("no UTS namespace for a host name of our own")
        name = "a-host-name-longer-than-sixteen-bytes"
        env = {k: v for k, v in os.environ.items() if k not in mesh_support._SCRUB}
        env.update({"QUORVEL_CONSOLE": self.mesh.api_url, "QUORVEL_TOKEN": mesh_support.API_TOKEN})
        p = subprocess.Popen([unshare, "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', name,
                              mesh_support.MELDRUNCTL, "port-forward", ECHO, "0"],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = p.stdout.readline().decode()
            self.assertRegex(line, r"\(session ctl-%s-[0-9a-f]{6}, ctrl-c to stop\)\n$" % re.escape(name[:16]))
        finally:
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, out, err), (0, b"", b""))


class IPv6ConsoleTests(ForwardCase):
    MESH_LISTEN = "[::1]:0"

    @classmethod
    def setUpClass(cls):
        mesh_support.skip_without_ipv6_loopback()
        super().setUpClass()

    def test_the_control_address_is_bracketed(self):
        self.assertTrue(self.mesh.api_url.startswith("http://[::1]:"), self.mesh.api_url)
        since = self.mesh.seq()
        fw = self.forward(ECHO, "0")
        with fw.connect() as s:
            s.sendall(b"six")
            self.assertEqual(recv_exactly(s, 3), b"six")
        hello = self.mesh.wait_events(since, lambda e: e["event"] == "hello")[0]
        self.assertTrue(hello["remote"].startswith("[::1]:"), hello)
        self.assertEqual(fw.stop(), (0, ""))

    def test_local_ipv6_listeners(self):
        for proto in ("tcp", "udp"):
            with self.subTest(proto=proto):
                fw = self.forward(*(["-udp"] if proto == "udp" else []), "-listen", "[::1]:0",
                                  UDP_ECHO if proto == "udp" else ECHO)
                self.assertTrue(fw.addr.startswith("[::1]:"), fw.addr)
                if proto == "tcp":
                    with socket.create_connection(("::1", fw.port), timeout=20) as s:
                        s.sendall(b"v6")
                        self.assertEqual(recv_exactly(s, 2), b"v6")
                else:
                    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
                        s.settimeout(20)
                        s.sendto(b"v6", ("::1", fw.port))
                        self.assertTrue(s.recv(65535).startswith(b"v6|"))
                self.assertEqual(fw.stop(), (0, ""))


if __name__ == "__main__":
    unittest.main()
