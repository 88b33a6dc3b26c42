"""Network namespaces for end-to-end tests that need real routing: a
"public" network with the Console, and home networks behind NAT routers
made with nftables. Linux only, as root.

Every namespace and process belongs to a `Net`; `Net.close` (registered as
a test cleanup, and run again at interpreter exit for a test interrupted
with Ctrl-C) stops the processes and deletes the namespaces. Processes also
die with the test process (parent-death signal), and namespaces that a
killed run left behind are removed by the next run. Names carry the process
id and a serial number, so copies of the suite running at once never meet.

Traffic never leaves the namespaces: they are joined only to each other by
veth pairs, and the public network does not forward."""

import atexit
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PREFIX = "mrnat"

# The public network (TEST-NET-2): the Console, and the routers' WAN sides.
PUBLIC_PREFIX = "198.51.100.0/24"
CONSOLE_IP = "198.51.100.1"

# NAT behaviours. "cone" keeps the inside source port for every destination
# (endpoint-independent mapping: what a hole punch needs); "symmetric" picks
# a new random port for every new flow, so each destination sees its own
# mapping (endpoint-dependent).
MASQUERADE = {"cone": "masquerade", "symmetric": "masquerade fully-random"}

# A home router: source NAT out of "wan", and a firewall that lets in from
# the WAN only what answers traffic from inside (dropping the rest before
# conntrack records it, as a home router's firewall does).
ROUTER_RULES = """
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" %s
  }
}
table ip filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
}
"""

_serial = 0
_live = set()
_skip = None


def tool(name):
    """The path of a system program, also looked for in the sbin
    directories that a user's PATH may lack; None when missing."""
    path = os.environ.get("PATH", os.defpath) + ":/usr/local/sbin:/usr/sbin:/sbin"
    return shutil.which(name, path=path)


def _sh(argv, input=None, check=True):
    argv = [tool(argv[0]) or argv[0]] + list(argv[1:])
    p = subprocess.run(argv, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if check and p.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(argv), p.returncode,
                                                  p.stderr.decode(errors="replace").strip()))
    return p.stdout.decode(errors="replace")


def skip_reason():
    """Why namespaces with NAT routers cannot be made here, or None. The
    answer is worked out once per process, by making one."""
    global _skip
    if _skip is not None:
        return _skip or None
    if not sys.platform.startswith("linux"):
        _skip = "network namespaces are Linux only"
    elif os.geteuid() != 0:
        _skip = "making network namespaces needs root"
    else:
        missing = [t for t in ("ip", "nft", "sysctl", "setpriv") if tool(t) is None]
        if missing:
            _skip = "%s not installed (scripts/setup installs iproute2 and nftables)" % ", ".join(missing)
        else:
            net = Net()
            try:
                ns = net.namespace("probe")
                net.nft(ns, ROUTER_RULES % MASQUERADE["symmetric"])
                _skip = ""
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                _skip = "cannot make a network namespace with an nftables NAT: %s" % e
            finally:
                net.close()
    return _skip or None


def _remove_stale():
    """Deletes namespaces of this prefix whose test process is gone and in
    which nothing runs any more."""
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return
    for name in names:
        m = re.match(r"^%s-(\d+)-" % PREFIX, name)
        if not m or os.path.exists("/proc/%s" % m.group(1)):
            continue
        if _sh(["ip", "netns", "pids", name], check=False).strip():
            continue
        _sh(["ip", "netns", "del", name], check=False)


class Proc:
    """A process in a namespace, its output collected by threads."""

    def __init__(self, argv, env=None, stdin=False):
        full_env = dict(os.environ if env is None else env)
        # The parent-death signal: the process goes when the test process
        # does, however it ends.
        self.proc = subprocess.Popen([tool("setpriv"), "--pdeathsig", "KILL", tool(argv[0])] + list(argv[1:]), env=full_env,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.out = bytearray()
        self.err = bytearray()
        self._cv = threading.Condition()
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, f, buf):
        while True:
            chunk = f.read1(1 << 16)
            with self._cv:
                if chunk:
                    buf += chunk
                self._cv.notify_all()
            if not chunk:
                return

    def wait_for(self, cond, timeout):
        """Waits until cond() holds (checked whenever output arrives) or
        the time is up; returns cond()."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while not cond():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cv.wait(min(left, 0.2))
            return cond()

    def wait_output(self, n, timeout):
        """Standard output once n bytes arrived, the process ended or the
        time is up."""
        self.wait_for(lambda: len(self.out) >= n or self.proc.poll() is not None, timeout)
        return bytes(self.out)

    def stderr_text(self):
        with self._cv:
            return self.err.decode("utf-8", "surrogateescape")

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def wait(self, timeout):
        """The exit status, or None when it is still running after
        timeout."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """SIGTERM to the process group, SIGKILL if it does not end. (Only
        while the process is not yet reaped: then the group is surely
        ours.)"""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if self.proc.poll() is not None:
                break
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            self.wait(10)
        for t in self._threads:
            t.join(10)
        self.close_stdin()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()


class Net:
    """A set of namespaces joined by veth pairs, and the processes that
    run in them."""

    def __init__(self):
        global _serial
        if not _live and _serial == 0:
            _remove_stale()
        _serial += 1
        self.tag = "%s-%d-%d" % (PREFIX, os.getpid(), _serial)
        self.namespaces = []
        self.procs = []
        _live.add(self)

    def namespaces_for(self, *roles):
        """New namespaces, one per role; returns their names."""
        names = ["%s-%s" % (self.tag, role) for role in roles]
        # Recorded first: a failure half-way still deletes those made.
        self.namespaces += names
        _sh(["ip", "-batch", "-"], input="".join("netns add %s\n" % n for n in names).encode())
        return names

    def namespace(self, role):
        return self.namespaces_for(role)[0]

    def ip(self, ns, *commands):
        """Runs ip commands (each a list of words) in namespace ns, in one
        batch."""
        _sh(["ip", "-n", ns, "-batch", "-"], input="".join(" ".join(c) + "\n" for c in commands).encode())

    def exec(self, ns, argv, input=None):
        return _sh(["ip", "netns", "exec", ns] + list(argv), input=input)

    def nft(self, ns, rules, forward=None):
        """Loads an nftables rule set into namespace ns; forward, when
        given, also switches IPv4 forwarding on or off."""
        cmd = "exec %s -f -" % shlex.quote(tool("nft"))
        if forward is not None:
            cmd = "%s -q -w net.ipv4.ip_forward=%d && %s" % (shlex.quote(tool("sysctl")), forward, cmd)
        self.exec(ns, ["sh", "-c", cmd], input=rules.encode())

    def spawn(self, ns, argv, env=None, stdin=False):
        """Starts argv in namespace ns; it is stopped by close."""
        p = Proc(["ip", "netns", "exec", ns] + list(argv), env=env, stdin=stdin)
        self.procs.append(p)
        return p

    def close(self):
        """Stops every process, then deletes every namespace. Safe to call
        more than once."""
        while self.procs:
            self.procs.pop().stop()
        while self.namespaces:
            _sh(["ip", "netns", "del", self.namespaces.pop()], check=False)
        _live.discard(self)


@atexit.register
def _close_all():
    for net in list(_live):
        net.close()


class NatTopology:
    """The public network (a bridge in its own namespace, holding
    CONSOLE_IP) and homes "a" and "b", each a host behind its own router:

        home a 10.0.1.2 -- 10.0.1.1 router a 198.51.100.2 --+
                                                           bridge 198.51.100.1 (public)
        home b 10.0.2.2 -- 10.0.2.1 router b 198.51.100.3 --+

    nat maps "a" and "b" to a key of MASQUERADE. The public namespace does
    not forward, so the homes' private addresses are unreachable from the
    other home, as on the Internet."""

    HOMES = {"a": ("10.0.1", "198.51.100.2"), "b": ("10.0.2", "198.51.100.3")}

    def __init__(self, nat):
        self.net = Net()
        try:
            self._build(nat)
        except BaseException:
            self.net.close()
            raise

    def _build(self, nat):
        # Few commands, each with many steps: under load every process
        # started costs.
        net = self.net
        homes = sorted(self.HOMES)
        names = net.namespaces_for("pub", *["%s%s" % (kind, h) for h in homes for kind in ("nat", "home")])
        self.public = names[0]
        self.router = {h: names[1 + 2 * i] for i, h in enumerate(homes)}
        self.home = {h: names[2 + 2 * i] for i, h in enumerate(homes)}
        self.home_ip = {h: self.HOMES[h][0] + ".2" for h in homes}
        self.wan_ip = {h: self.HOMES[h][1] for h in homes}

        pub = [["link", "set", "lo", "up"], ["link", "add", "br0", "type", "bridge"],
               ["addr", "add", CONSOLE_IP + "/24", "dev", "br0"], ["link", "set", "br0", "up"]]
        for h in homes:
            pub += [["link", "add", "to" + h, "type", "veth", "peer", "name", "wan", "netns", self.router[h]],
                    ["link", "set", "to" + h, "master", "br0"], ["link", "set", "to" + h, "up"]]
        net.ip(self.public, *pub)
        net.exec(self.public, [tool("sysctl"), "-q", "-w", "net.ipv4.ip_forward=0"])
        for h in homes:
            lan = self.HOMES[h][0]
            net.ip(self.router[h], ["link", "set", "lo", "up"],
                   ["addr", "add", self.wan_ip[h] + "/24", "dev", "wan"], ["link", "set", "wan", "up"],
                   ["route", "add", "default", "via", CONSOLE_IP],
                   ["link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", self.home[h]],
                   ["addr", "add", lan + ".1/24", "dev", "lan"], ["link", "set", "lan", "up"])
            net.ip(self.home[h], ["link", "set", "lo", "up"],
                   ["addr", "add", self.home_ip[h] + "/24", "dev", "eth0"], ["link", "set", "eth0", "up"],
                   ["route", "add", "default", "via", lan + ".1"])
            net.nft(self.router[h], ROUTER_RULES % MASQUERADE[nat[h]], forward=1)

    def close(self):
        self.net.close()

    def mappings(self, timeout=30):
        """How each router maps one UDP socket of its home host towards two
        ports of the public network: {home: (the socket's port, [the
        address seen at each port])}."""
        reflector = self.net.spawn(self.public, [sys.executable, "-c", _REFLECTOR, CONSOLE_IP])
        if not reflector.wait_for(lambda: b"\n" in reflector.out, timeout):
            raise RuntimeError("UDP reflector did not start: %s" % reflector.stderr_text())
        ports = [p.decode() for p in bytes(reflector.out).split()]
        probers = {h: self.net.spawn(self.home[h], [sys.executable, "-c", _PROBER, CONSOLE_IP] + ports)
                   for h in self.home}
        got = {}
        for h, prober in sorted(probers.items()):
            if prober.wait(timeout) != 0:
                raise RuntimeError("UDP probe from home %s failed: %s" % (h, prober.stderr_text()))
            prober.wait_for(lambda: b"\n" in prober.out, timeout)
            m = json.loads(bytes(prober.out))
            got[h] = (m["port"], m["seen"])
        reflector.stop()
        return got


# Answers every datagram with the address it came from; prints its two
# ports.
_REFLECTOR = r"""
import select, socket, sys
socks = []
for _ in range(2):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks), flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        data, addr = s.recvfrom(2048)
        s.sendto(("%s:%d" % addr).encode(), addr)
"""

# Sends from one socket to each port until each answers; prints the port
# and what each saw.
_PROBER = r"""
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
s.settimeout(0.2)
seen = []
for port in sys.argv[2:]:
    for _ in range(100):
        s.sendto(b"?", (sys.argv[1], int(port)))
        try:
            data, addr = s.recvfrom(2048)
        except socket.timeout:
            continue
        if addr[1] == int(port):
            seen.append(data.decode())
            break
    else:
        sys.exit("no answer from port " + port)
print(json.dumps({"port": s.getsockname()[1], "seen": seen}), flush=True)
"""


def wait_file(path, proc, timeout, what):
    """Waits for a non-empty JSON file that proc writes; fails early when
    proc ends first."""
    deadline = time.monotonic() + timeout
    delay = 0.005
    while True:
        try:
            with open(path) as f:
                text = f.read()
            if text.strip():
                return json.loads(text)
        except (FileNotFoundError, ValueError):
            pass
        if proc.proc.poll() is not None:
            raise RuntimeError("%s ended (status %s): %s" % (what, proc.proc.returncode, proc.stderr_text()))
        if time.monotonic() > deadline:
            raise RuntimeError("%s did not start: %s" % (what, proc.stderr_text()))
        time.sleep(delay)
        delay = min(delay * 2, 0.1)


def read_events(path):
    """The events of a testbed event log file so far."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    # A line still being written is left for the next read.
    return [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]


def temp_dir():
    return tempfile.mkdtemp(prefix="mesh-nat-")
