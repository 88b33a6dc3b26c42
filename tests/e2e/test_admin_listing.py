"""End-to-end tests of meldrunctl's listing commands against the testbed
Console: exact standard output, standard error and exit status for the
realistic fixture and the empty one, the requests each command makes, and
what a failed request leaves on standard output (nothing)."""

import os
import unittest

from admin_support import ConsoleTestCase, run


def lines(*ls):
    return "".join(l + "\n" for l in ls)


# The fixture's tables, as the layout rules give them (TZ=UTC). Widths are
# the widest cell of each column plus two blanks, counted in characters.
STATUS = lines(
    "console:     ok",
    "daemons:     8 (6 online)",
    "apps:        8",
    "proxy ports: 4",
    "routes:      3",
)

DAEMONS = lines(
    "NAME                                                              STATE    VERSION  CINDRAL  REMOTE                UP       APPS  PROXY PORTS",
    "alice/ws1                                                         online   1.4.2    0.9.4    203.0.113.7:51820     1h2m3s   3     3",
    "alice/laptop-\xfcn\xefc\xf8d\xe9-\u540d\u524d                                           online   unknown  unknown  [2001:db8::17]:60123  1m0s     2     0",
    "bob/build-server-with-a-really-long-name-for-column-width-checks  offline  1.3.0    -        -                     -        1     1",
    "carol/nas                                                         online   1.5.0    -        198.51.100.20:443     26h0m5s  0     0",
    "carol/pi                                                          online   1.4.0    -        100.64.0.9:40000      0s       1     0",
    "dave/edge-gw                                                      online   1.5.0    unknown  192.0.2.44:7000       3m1s     1     0",
    "dave/container-host                                               online   1.5.0    -        192.0.2.45:7000       45s      0     0",
    "erin/old-box                                                      offline  unknown  -        -                     -        0     0",
)

APPS = lines(
    "DAEMON/APP                                                           PROTO  LOCAL           PUBLIC HOST",
    "alice/ws1/shell                                                      tcp    127.0.0.1:22    -",
    "alice/ws1/web                                                        http   127.0.0.1:8080  web-alice.quorvel.example.net",
    "alice/ws1/dns                                                        udp    ::1:53          -",
    "alice/laptop-\xfcn\xefc\xf8d\xe9-\u540d\u524d/shell                                        tcp    localhost:22    -",
    "alice/laptop-\xfcn\xefc\xf8d\xe9-\u540d\u524d/vnc-\xfcn\xefc\xf8d\xe9                                  tcp    127.0.0.1:5900  -",
    "bob/build-server-with-a-really-long-name-for-column-width-checks/ci  http   10.0.0.5:8000   ci.bob.quorvel.example.net",
    "carol/pi/ssh                                                         tcp    127.0.0.1:22    -",
    "dave/edge-gw/metrics                                                 http   127.0.0.1:9100  -",
)

PROXY_PORTS = lines(
    "DAEMON                                                            LISTEN           PROTO  TARGET                         SOURCE   STATE    FLOWS D/R  BYTES D/R",
    "alice/ws1                                                         127.0.0.1:15432  tcp    bob/db/postgres                console  bound    3/1        1048576/2048",
    "alice/ws1                                                         0.0.0.0:8053     udp    carol/nas/dns                  config   bound    0/0        0/0",
    "alice/ws1                                                         127.0.0.1:2222   tcp    alice/laptop-\xfcn\xefc\xf8d\xe9-\u540d\u524d/shell  config   bound    -          -",
    "alice/ws1                                                         127.0.0.1:9000   udp    dave/edge-gw/metrics           console  pending  -          -",
    "bob/build-server-with-a-really-long-name-for-column-width-checks  127.0.0.1:18080  tcp    bob/db/postgres                config   bound    12/340     987654321/123456789012",
)

GATEWAY_LIST = lines(
    "DAEMON                                                            PORT  PROTO  TARGET         STATE      DETAIL",
    "bob/build-server-with-a-really-long-name-for-column-width-checks  443   tcp    alice/ws1/web  error      bind 0.0.0.0:443: permission denied",
    "bob/build-server-with-a-really-long-name-for-column-width-checks  53    udp    carol/nas/dns  listening  flows 7/8 bytes 9000/10000 (direct/relay)",
    "bob/build-server-with-a-really-long-name-for-column-width-checks  8443  tcp    alice/ws1/web  starting   -",
    "bob/build-server-with-a-really-long-name-for-column-width-checks  25    tcp    bob/mail/smtp  pending    -",
    "bob/build-server-with-a-really-long-name-for-column-width-checks  5353  tcp    carol/nas/dns  pending    -",
)

CONTAINERS = lines(
    "DAEMON     CONTAINER              IMAGE                                               PORTS",
    "alice/ws1  nginx                  nginx:1.25-alpine                                   80/tcp 443/tcp",
    "alice/ws1  redis-cache            docker.io/library/redis@sha256:5a6e2b1c0d7f         6379/tcp",
    "alice/ws1  sidecar-without-image                                                      9901/",
    "alice/ws1  batch-job              registry.example.net/team/batch-job:2024.11.03-rc1  -",
    "carol/nas  jellyfin               jellyfin/jellyfin:10.9                              8096/tcp 1900/udp 7359/udp",
)

EXPORT_LIST = lines(
    "DAEMON     APP       CONTAINER:PORT    PROTO  PUBLIC",
    "alice/ws1  cache     redis-cache:6379  tcp    -",
    "alice/ws1  site      nginx:80          http   yes",
    "carol/nas  jellyfin  jellyfin:8096     http   yes",
    "carol/nas  ssdp      jellyfin:1900     udp    -",
)

SHARE_LIST = lines(
    "TARGET                                                               SHARED WITH",
    "alice/ws1/web                                                        bob",
    "alice/ws1/shell                                                      carol",
    "alice/laptop-\xfcn\xefc\xf8d\xe9-\u540d\u524d/vnc-\xfcn\xefc\xf8d\xe9                                  zo\xeb",
    "bob/build-server-with-a-really-long-name-for-column-width-checks/ci  alice",
)

EXPOSE_LIST = lines(
    "PORT   PROTO  TARGET",
    "20000  tcp    alice/ws1/shell",
    "20001  udp    carol/nas/dns",
    "25565  tcp    bob/build-server-with-a-really-long-name-for-column-width-checks/ci",
)

TAKEDOWN_LIST = lines(
    "HOST                              REASON",
    "phish.quorvel.example.net         phishing (ticket #4411)",
    "mirror.carol.quorvel.example.net  -",
    "\xfcn\xefc\xf8d\xe9.quorvel.example.net       Urheberrechtsverletzung \u2013 gemeldet \xfcber das Formular",
)

REPORTS = lines(
    "WHEN              HOST                                DETAIL",
    "2025-11-24 16:00  phish.quorvel.example.net           Phishing page imitating a bank login; four users reported it",
    "2025-11-24 16:01  phish.quorvel.example.net           Phishing page imitating a bank login; seven users reporte\u2026",
    "2025-11-24 16:59  web-alice.quorvel.example.net       Crypto-mining script injected into every page; seen from\u2026",
    "2025-11-25 15:59  ci.bob.quorvel.example.net          Open redirect abused in spam mails; sample URL reported\xfc\u2026",
    "2025-11-25 19:46  \xfcn\xefc\xf8d\xe9.quorvel.example.net         [\u507d\u306e\u30ed\u30b0\u30a4\u30f3\u30da\u30fc\u30b8\u304c\u3053\u306e\u30db\u30b9\u30c8\u3067\u63d0\u4f9b\u2026",
    "2025-11-26 23:33  jellyfin.carol.quorvel.example.net  spam",
    "2025-11-28 03:20  mirror.carol.quorvel.example.net    ",
)

AUDIT = lines(
    "WHEN                 ACTION             DETAIL",
    "2025-11-25 19:46:40  grant.add          target=alice/laptop-\xfcn\xefc\xf8d\xe9-\u540d\u524d/vnc-\xfcn\xefc\xf8d\xe9 grantee=zo\xeb",
    "2025-11-25 17:01:01  update.apply       daemon=alice/ws1 force=true \u2014 destroyed 2 live Cindral sessions (tty1 \xabmain\xbb, tty2 \xabbuild\xbb)",
    "2025-11-24 16:00:00  takedown.add       host=phish.quorvel.example.net reason=phishing (ticket #4411)",
    "2025-11-24 16:00:00  proxy_port.assign  daemon=alice/ws1 listen=127.0.0.1:15432 target=bob/db/postgres proto=tcp",
    "2023-11-14 23:15:00  token.create       username=alice daemon=ws1 kind=daemon",
    "2023-11-14 23:13:20  user.create        username=alice email=alice@example.org",
)

USAGE = lines(
    "TARGET                                                               BYTES IN             BYTES OUT",
    "alice/ws1/web                                                        123456789012         9876543210987",
    "alice/ws1/shell                                                      0                    0",
    "alice/laptop-\xfcn\xefc\xf8d\xe9-\u540d\u524d/vnc-\xfcn\xefc\xf8d\xe9                                  4096                 1",
    "bob/build-server-with-a-really-long-name-for-column-width-checks/ci  9223372036854775807  42",
)

USER_LIST = lines(
    "admin\tadmin\tlogin\tops@quorvel.example.net",
    "alice\tuser\tlogin\talice@example.org",
    "bob\tuser\tno-login\t-",
    "carol\toperator\tlogin\tcarol.o'neill+quorvel@sub.example.co.uk",
    "dave\tuser\tno-login\tdave@example.com",
    "erin\tsuspended\tlogin\t-",
    "zo\xeb\tuser\tlogin\tzo\xeb@ex\xe4mple.de",
)

UPDATE_STATUS = lines(
    "env:          staging",
    "target:       1.5.0",
    "auto-update:  on",
    "published:    1.5.1",
    "hosted:       1.4.2 1.5.0 1.5.1",
    "",
    "HOST                                                              MELDRUND  CINDRAL  TARGET  STATE                NOTE",
    "alice/ws1                                                         1.4.2     0.9.4    1.4.2   cindral:blocked      3 live session(s) block the swap",
    "alice/laptop-\xfcn\xefc\xf8d\xe9-\u540d\u524d                                           unknown   unknown  1.5.0   downloading          ",
    "bob/build-server-with-a-really-long-name-for-column-width-checks  1.3.0     -        1.3.0   -                    pinned",
    "carol/nas                                                         1.5.0     -        1.5.0   -                    ",
    "carol/pi                                                          1.4.0     -        1.5.0   failed               checksum mismatch for meldrund 1.5.0 (linux/arm64)",
    "dave/edge-gw                                                      1.5.0     unknown  1.5.0   cindral:downloading  download https://dl.quorvel.example.net/cindral-daemon/0.9.5: 503 Service Unavailable",
    "dave/container-host                                               1.5.0     -        1.5.0   staged               cannot self-update (container or read-only install)",
    "erin/old-box                                                      unknown   -        (none)  -                    auto-update off for this host",
)

EMPTY_TABLES = {
    ("daemons",): "NAME  STATE  VERSION  CINDRAL  REMOTE  UP  APPS  PROXY PORTS\n",
    ("apps",): "DAEMON/APP  PROTO  LOCAL  PUBLIC HOST\n",
    ("proxy-ports",): "DAEMON  LISTEN  PROTO  TARGET  SOURCE  STATE  FLOWS D/R  BYTES D/R\n",
    ("gateway", "list"): "DAEMON  PORT  PROTO  TARGET  STATE  DETAIL\n",
    ("containers",): "DAEMON  CONTAINER  IMAGE  PORTS\n",
    ("export", "list"): "DAEMON  APP  CONTAINER:PORT  PROTO  PUBLIC\n",
    ("share", "list"): "TARGET  SHARED WITH\n",
    ("expose", "list"): "PORT  PROTO  TARGET\n",
    ("takedown", "list"): "HOST  REASON\n",
    ("reports",): "WHEN  HOST  DETAIL\n",
    ("audit",): "WHEN  ACTION  DETAIL\n",
    ("usage",): "TARGET  BYTES IN  BYTES OUT\n",
    ("user", "list"): "",
    ("status",): lines("console:     ok", "daemons:     0 (0 online)", "apps:        0",
                       "proxy ports: 0", "routes:      0"),
    ("update", "status"): lines("env:          dev", "target:       (none)", "auto-update:  off",
                                "published:    (none)", "hosted:       ", "",
                                "HOST  MELDRUND  CINDRAL  TARGET  STATE  NOTE"),
}


class Listings(ConsoleTestCase):
    def test_tables(self):
        cases = [
            (["status"], STATUS, [("GET", "/healthz"), ("GET", "/api/v0/topology")]),
            (["daemons"], DAEMONS, [("GET", "/api/v0/topology")]),
            (["apps", "stray"], APPS, [("GET", "/api/v0/topology")]),
            (["proxy-ports"], PROXY_PORTS, [("GET", "/api/v0/topology")]),
            (["gateway", "list"], GATEWAY_LIST, [("GET", "/api/v0/topology")]),
            (["containers"], CONTAINERS, [("GET", "/api/v0/topology")]),
            (["export", "list"], EXPORT_LIST, [("GET", "/api/v0/exports")]),
            (["share", "list"], SHARE_LIST, [("GET", "/api/v0/grants")]),
            (["expose", "list"], EXPOSE_LIST, [("GET", "/api/v0/exposures")]),
            (["takedown", "list"], TAKEDOWN_LIST, [("GET", "/api/v0/takedowns")]),
            (["reports"], REPORTS, [("GET", "/api/v0/reports")]),
            (["audit"], AUDIT, [("GET", "/api/v0/audit?limit=100")]),
            (["usage"], USAGE, [("GET", "/api/v0/usage")]),
            (["user", "list"], USER_LIST, [("GET", "/api/v0/users")]),
            (["update", "status"], UPDATE_STATUS,
             [("GET", "/api/v0/updates"), ("GET", "/api/v0/topology")]),
        ]
        for args, want, requests in cases:
            with self.subTest(args=args):
                self.console.clear_requests()
                self.assertRun(args, out=want)
                reqs = self.console.requests()
                self.assertEqual([(r["method"], r["uri"]) for r in reqs], requests)
                for r in reqs:
                    auth = r["headers"].get("Authorization")
                    self.assertEqual(auth, None if r["uri"] == "/healthz" else ["Bearer adm-e2e-token"])
                    self.assertEqual(r["body"], b"")

    def test_audit_limit(self):
        full = AUDIT.split("\n")[:-1]
        two = lines(
            "WHEN                 ACTION        DETAIL",
            "2025-11-25 19:46:40  grant.add     target=alice/laptop-\xfcn\xefc\xf8d\xe9-\u540d\u524d/vnc-\xfcn\xefc\xf8d\xe9 grantee=zo\xeb",
            "2025-11-25 17:01:01  update.apply  daemon=alice/ws1 force=true \u2014 destroyed 2 live Cindral sessions (tty1 \xabmain\xbb, tty2 \xabbuild\xbb)",
        )
        three = two + "2025-11-24 16:00:00  takedown.add  host=phish.quorvel.example.net reason=phishing (ticket #4411)\n"
        cases = [
            # Five entries still hold the widest action: the first rows of
            # the full table.
            (["audit", "-n", "5"], "/api/v0/audit?limit=5", lines(*full[:6])),
            (["audit", "--n=2"], "/api/v0/audit?limit=2", two),
            (["audit", "-n", "0x3"], "/api/v0/audit?limit=3", three),
            # Zero and negative numbers go to the Console unchanged (it reads
            # them as its default).
            (["audit", "-n", "0"], "/api/v0/audit?limit=0", AUDIT),
            (["audit", "-n=-4"], "/api/v0/audit?limit=-4", AUDIT),
            # A stray word ends the flags and is ignored.
            (["audit", "stray", "-n", "1"], "/api/v0/audit?limit=100", AUDIT),
        ]
        for args, uri, want in cases:
            with self.subTest(args=args):
                self.console.clear_requests()
                self.assertRun(args, out=want)
                self.assertOneRequest("GET", uri)

    def test_audit_flag_errors(self):
        usage = ("Usage of audit:\n  -json\n    \tprint the Console records as JSON\n"
                 "  -n int\n    \tmax entries (newest first) (default 100)\n")
        cases = [
            (["-n"], "flag needs an argument: -n"),
            (["-n", "x"], 'invalid value "x" for flag -n: parse error'),
            (["-n", "99999999999999999999"],
             'invalid value "99999999999999999999" for flag -n: value out of range'),
            (["-limit", "3"], "flag provided but not defined: -limit"),
        ]
        for extra, msg in cases:
            with self.subTest(args=extra):
                self.console.clear_requests()
                self.assertRun(["audit"] + extra, code=1,
                               err=msg + "\n" + usage + "meldrunctl: " + msg + "\n")
                self.assertNoRequest()
        self.assertRun(["audit", "-h"], code=0, err=usage)

    def test_local_time_zone(self):
        # The WHEN columns follow the process's zone.
        code, out, err = self.meldrunctl("reports", env_extra={"TZ": "Asia/Kolkata"})
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.split("\n")[1][:18], "2025-11-24 21:30  ")
        code, out, err = self.meldrunctl("audit", "-n", "1", env_extra={"TZ": "America/New_York"})
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.split("\n")[1][:21], "2025-11-25 14:46:40  ")

    def test_changes_show_in_listings(self):
        self.assertRun(["share", "add", "carol/pi/ssh", "-with", "dave"],
                       out="shared carol/pi/ssh with dave\n")
        code, out, _ = self.meldrunctl("share", "list")
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith("carol/pi/ssh                                                         dave\n"), out)

    def test_failed_request_prints_nothing(self):
        # The second request of status and update status fails: nothing of
        # the first reaches standard output.
        url = self.console.url
        self.console.force("/api/v0/topology", status=503, body="topology unavailable\n")
        for args in (["status"], ["update", "status"], ["daemons"]):
            with self.subTest(args=args):
                self.assertRun(args, code=1,
                               err="meldrunctl: console: 503 Service Unavailable: topology unavailable\n")
        self.console.force("/api/v0/updates", status=500, body="")
        self.assertRun(["update", "status"], code=1,
                       err="meldrunctl: console: 500 Internal Server Error: \n")
        self.assertTrue(url)

    def test_status_health_text(self):
        self.console.health(503, "degraded\n")
        code, out, err = self.meldrunctl("status")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, STATUS.replace("console:     ok", "console:     degraded"))
        self.console.health(200, " " + "h" * 300 + "\n")
        code, out, err = self.meldrunctl("status")
        self.assertEqual(out.split("\n")[0], "console:     " + "h" * 255)

    def test_flush_error_is_returned(self):
        # Standard output that cannot be written: the table writer's flush
        # fails and the command fails with it.
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with open("/dev/full", "wb") as full:
            code, _, err = self.meldrunctl("daemons", stdout=full)
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("meldrunctl: "), err)
        self.assertEqual(err.count("\n"), 1, err)


class EmptyInstallation(ConsoleTestCase):
    FIXTURE = "console-empty.json"

    def test_only_headers(self):
        for args, want in EMPTY_TABLES.items():
            with self.subTest(args=args):
                self.assertRun(list(args), out=want)


if __name__ == "__main__":
    unittest.main()
