package console

import (
	"bytes"
	"encoding/json"
	"io"
	"net/http"
	"net/http/httptest"
	"regexp"
	"strings"
	"testing"
	"time"
	"unicode/utf8"
)

const token = "test-token"

var fixedNow = time.Date(2026, 12, 15, 10, 0, 0, 0, time.UTC)

func newTestServer(t *testing.T, st *State) (*Server, *httptest.Server) {
	t.Helper()
	s := New(Options{
		State:       st,
		Tokens:      []string{token},
		CAPEM:       []byte("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"),
		ControlPort: "9443",
		Now:         func() time.Time { return fixedNow },
	})
	ts := httptest.NewServer(s.Handler())
	t.Cleanup(ts.Close)
	return s, ts
}

func loadFixture(t *testing.T, name string) *State {
	t.Helper()
	st, err := LoadFixture("../../../fixtures/" + name)
	if err != nil {
		t.Fatal(err)
	}
	return st
}

type answer struct {
	status int
	body   string
}

func do(t *testing.T, ts *httptest.Server, method, path, tok, body string) answer {
	t.Helper()
	var rd io.Reader
	if body != "" {
		rd = strings.NewReader(body)
	}
	req, err := http.NewRequest(method, ts.URL+path, rd)
	if err != nil {
		t.Fatal(err)
	}
	if tok != "" {
		req.Header.Set("Authorization", "Bearer "+tok)
	}
	if body != "" {
		req.Header.Set("Content-Type", "application/json")
	}
	resp, err := ts.Client().Do(req)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	b, _ := io.ReadAll(resp.Body)
	return answer{resp.StatusCode, string(b)}
}

func decode(t *testing.T, s string, into interface{}) {
	t.Helper()
	if err := json.Unmarshal([]byte(s), into); err != nil {
		t.Fatalf("decode %q: %v", s, err)
	}
}

func TestFixturesLoad(t *testing.T) {
	for _, name := range []string{"console.json", "console-empty.json"} {
		loadFixture(t, name)
	}
	if _, err := ParseFixture([]byte(`{"topology":{"daemonz":[]}}`)); err == nil {
		t.Error("a misspelt member was accepted")
	}
	if _, err := ParseFixture([]byte(`{"topology":{"daemons":[{"name":"x","connected_at":"now-5 minutes"}]}}`)); err == nil {
		t.Error("a bad relative time was accepted")
	}
}

func TestTopologyTimes(t *testing.T) {
	_, ts := newTestServer(t, loadFixture(t, "console.json"))
	a := do(t, ts, "GET", "/api/v0/topology", token, "")
	if a.status != 200 {
		t.Fatalf("status %d: %s", a.status, a.body)
	}
	var raw struct {
		GeneratedAt string `json:"generated_at"`
		Daemons     []struct {
			Name        string `json:"name"`
			ConnectedAt string `json:"connected_at"`
			LastSeen    string `json:"last_seen"`
		} `json:"daemons"`
	}
	decode(t, a.body, &raw)
	if raw.GeneratedAt != "2026-12-15T10:00:00Z" {
		t.Errorf("generated_at = %q", raw.GeneratedAt)
	}
	want := map[string][2]string{
		"alice/ws1":               {"2026-12-15T08:57:56.8Z", "2026-12-15T09:59:57.25Z"},
		"alice/laptop-ünïcødé-名前": {"2026-12-15T15:29:00.4+05:30", "2026-12-15T15:29:59.875+05:30"},
		"bob/build-server-with-a-really-long-name-for-column-width-checks": {"2026-12-15T09:55:00Z", "2026-12-14T23:59:59.987654321+05:30"},
		"erin/old-box": {"0001-01-01T00:00:00Z", "2025-01-31T08:00:00Z"},
	}
	seen := 0
	for _, d := range raw.Daemons {
		if w, ok := want[d.Name]; ok {
			seen++
			if d.ConnectedAt != w[0] || d.LastSeen != w[1] {
				t.Errorf("%s: connected_at %q last_seen %q, want %q %q", d.Name, d.ConnectedAt, d.LastSeen, w[0], w[1])
			}
		}
	}
	if seen != len(want) {
		t.Errorf("found %d of %d daemons", seen, len(want))
	}
	// Lists the fixture leaves null stay null; empty ones stay empty.
	if !strings.Contains(a.body, `"name":"carol/nas","version":"1.5.0","os":"linux","arch":"arm","remote_addr":"198.51.100.20:443"`) ||
		!strings.Contains(a.body, `"apps":null,"proxy_ports":[]`) {
		t.Errorf("carol/nas not served as written: %s", a.body)
	}
}

func TestAuth(t *testing.T) {
	s, ts := newTestServer(t, nil)
	s.HandleFunc("/api/v0/extra", func(w http.ResponseWriter, r *http.Request) { io.WriteString(w, "extra") })
	cases := []struct {
		name   string
		path   string
		header string
		status int
	}{
		{"no header", "/api/v0/topology", "", 401},
		{"wrong token", "/api/v0/topology", "Bearer nope", 401},
		{"token prefix", "/api/v0/topology", "Bearer " + token[:4], 401},
		{"basic scheme", "/api/v0/topology", "Basic " + token, 401},
		{"empty bearer", "/api/v0/topology", "Bearer ", 401},
		{"right token", "/api/v0/topology", "Bearer " + token, 200},
		{"lower-case scheme", "/api/v0/users", "bearer " + token, 200},
		{"unknown path needs token first", "/api/v0/nothing", "", 401},
		{"unknown path", "/api/v0/nothing", "Bearer " + token, 404},
		{"extra handler without token", "/api/v0/extra", "", 401},
		{"extra handler", "/api/v0/extra", "Bearer " + token, 200},
		{"health without token", "/healthz", "", 200},
		{"ca", "/api/v0/ca", "Bearer " + token, 200},
	}
	for _, c := range cases {
		req, _ := http.NewRequest("GET", ts.URL+c.path, nil)
		if c.header != "" {
			req.Header.Set("Authorization", c.header)
		}
		resp, err := ts.Client().Do(req)
		if err != nil {
			t.Fatal(err)
		}
		b, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		if resp.StatusCode != c.status {
			t.Errorf("%s: status %d, want %d (%s)", c.name, resp.StatusCode, c.status, b)
		}
		if c.status == 401 && string(b) != "unauthorized: missing or invalid API token\n" {
			t.Errorf("%s: body %q", c.name, b)
		}
	}
	// The login endpoints take no token.
	if a := do(t, ts, "POST", "/api/v0/client-login/start", "", `{"client_name":"term","device_label":"h"}`); a.status != 200 {
		t.Errorf("login start without token: %d %s", a.status, a.body)
	}
}

func TestRecording(t *testing.T) {
	_, ts := newTestServer(t, nil)
	body := []byte{'{', 0xff, 0xfe, '}'}
	req, _ := http.NewRequest("DELETE", ts.URL+"/api/v0/takedowns?host=a+b%26c&x=%2F", bytes.NewReader(body))
	req.Header.Set("Authorization", "Bearer "+token)
	req.Header.Set("X-Custom", "one")
	req.Header.Add("X-Custom", "two")
	resp, err := ts.Client().Do(req)
	if err != nil {
		t.Fatal(err)
	}
	resp.Body.Close()
	do(t, ts, "GET", "/healthz", "", "")
	do(t, ts, "GET", "/_testbed/state", "", "") // control paths are not recorded

	var recs []Request
	decode(t, do(t, ts, "GET", "/_testbed/requests", "", "").body, &recs)
	if len(recs) != 2 {
		t.Fatalf("%d requests recorded: %+v", len(recs), recs)
	}
	r := recs[0]
	if r.Seq != 1 || r.Method != "DELETE" || r.Path != "/api/v0/takedowns" || r.RawQuery != "host=a+b%26c&x=%2F" ||
		r.URI != "/api/v0/takedowns?host=a+b%26c&x=%2F" {
		t.Errorf("request line recorded as %+v", r)
	}
	if got := r.Query["host"]; len(got) != 1 || got[0] != "a b&c" {
		t.Errorf("query host = %q", got)
	}
	if got := r.Headers["X-Custom"]; len(got) != 2 || got[0] != "one" || got[1] != "two" {
		t.Errorf("X-Custom = %q", got)
	}
	if got := r.Headers["Authorization"]; len(got) != 1 || got[0] != "Bearer "+token {
		t.Errorf("Authorization = %q", got)
	}
	if !bytes.Equal(r.Body, body) || r.BodyText != nil {
		t.Errorf("body %q text %v", r.Body, r.BodyText)
	}
	if recs[1].Path != "/healthz" || recs[1].BodyText == nil || *recs[1].BodyText != "" || len(recs[1].Body) != 0 {
		t.Errorf("second request %+v", recs[1])
	}

	decode(t, do(t, ts, "GET", "/_testbed/requests?since=1", "", "").body, &recs)
	if len(recs) != 1 || recs[0].Seq != 2 {
		t.Errorf("since=1 gave %+v", recs)
	}
	do(t, ts, "DELETE", "/_testbed/requests", "", "")
	do(t, ts, "POST", "/api/v0/users", token, `{"email":"e@x","username":"u"}`)
	decode(t, do(t, ts, "GET", "/_testbed/requests", "", "").body, &recs)
	if len(recs) != 1 || recs[0].Seq != 3 || *recs[0].BodyText != `{"email":"e@x","username":"u"}` ||
		recs[0].Headers["Content-Type"][0] != "application/json" {
		t.Errorf("after clearing: %+v", recs)
	}
}

// TestChanges runs change requests and checks what the lists show after.
func TestChanges(t *testing.T) {
	_, ts := newTestServer(t, loadFixture(t, "console.json"))
	type check struct {
		path     string
		contains string
		absent   string
	}
	cases := []struct {
		name, method, path, body string
		status                   int
		answer                   string
		after                    check
	}{
		{"user add", "POST", "/api/v0/users", `{"email":"frank@example.com","username":"frank"}`, 201, "",
			check{"/api/v0/users", `{"username":"frank","role":"user","created_at":1797328800,"has_password":false,"email":"frank@example.com"}`, ""}},
		{"user add twice", "POST", "/api/v0/users", `{"email":"x@example.com","username":"frank"}`, 409, "user frank already exists\n", check{}},
		{"user email", "PATCH", "/api/v0/users", `{"email":"f@example.net","username":"frank"}`, 204, "",
			check{"/api/v0/users", `"username":"frank","role":"user","created_at":1797328800,"has_password":false,"email":"f@example.net"`, ""}},
		{"user email unknown", "PATCH", "/api/v0/users", `{"email":"f@example.net","username":"nobody"}`, 404, "no such user\n", check{}},
		{"user rm", "DELETE", "/api/v0/users?username=frank", "", 204, "", check{"/api/v0/users", "", `"frank"`}},
		{"bad body", "POST", "/api/v0/users", `[1]`, 400, "bad request: expected a JSON object\n", check{}},
		{"daemon rm unknown", "DELETE", "/api/v0/daemons?daemon=alice%2Fnope", "", 404, "no such daemon\n", check{}},
		{"daemon rm", "DELETE", "/api/v0/daemons?daemon=erin%2Fold-box", "", 204, "", check{"/api/v0/topology", "", "erin/old-box"}},
		{"proxy-port add", "POST", "/api/v0/proxy-ports", `{"daemon":"carol/nas","listen":"127.0.0.1:7000","proto":"udp","target":"alice/ws1/dns"}`, 201, "",
			check{"/api/v0/topology", `"pending_assigned":[{"listen":"127.0.0.1:7000","target":"alice/ws1/dns","proto":"udp","source":"console"}]`, ""}},
		{"proxy-port low port", "POST", "/api/v0/proxy-ports", `{"daemon":"carol/nas","listen":"127.0.0.1:80","proto":"tcp","target":"alice/ws1/web"}`, 400, "", check{}},
		{"proxy-port rm bound", "DELETE", "/api/v0/proxy-ports?daemon=alice%2Fws1&listen=127.0.0.1%3A2222", "", 204, "", check{"/api/v0/topology", "", `"listen":"127.0.0.1:2222"`}},
		{"gateway add not capable", "POST", "/api/v0/gateways", `{"daemon":"carol/nas","port":80,"proto":"tcp","target":"alice/ws1/web"}`, 409, "carol/nas is not gateway-capable\n", check{}},
		{"gateway add", "POST", "/api/v0/gateways", `{"daemon":"bob/build-server-with-a-really-long-name-for-column-width-checks","port":22,"proto":"tcp","target":"alice/ws1/shell"}`, 201, "",
			check{"/api/v0/topology", `{"daemon":"bob/build-server-with-a-really-long-name-for-column-width-checks","port":22,"proto":"tcp","target":"alice/ws1/shell"}]`, ""}},
		{"gateway rm empty proto", "DELETE", "/api/v0/gateways?daemon=bob%2Fbuild-server-with-a-really-long-name-for-column-width-checks&port=8443&proto=tcp", "", 204, "",
			check{"/api/v0/topology", "", `"port":8443`}},
		{"export add", "POST", "/api/v0/exports", `{"daemon":"carol/nas","name":"","container":"jellyfin","port":7359,"proto":"udp","public":false}`, 409, "app \"jellyfin\" already exists on carol/nas\n", check{}},
		{"export add public tcp", "POST", "/api/v0/exports", `{"daemon":"carol/nas","name":"x","container":"jellyfin","port":7359,"proto":"tcp","public":true}`, 400, "", check{}},
		{"export add named", "POST", "/api/v0/exports", `{"daemon":"carol/nas","name":"discovery","container":"jellyfin","port":7359,"proto":"udp","public":false}`, 201, "",
			check{"/api/v0/exports", `{"daemon":"carol/nas","name":"discovery","container":"jellyfin","port":7359,"proto":"udp","public":false}]`, ""}},
		{"export rm", "DELETE", "/api/v0/exports?daemon=alice%2Fws1&name=cache", "", 204, "", check{"/api/v0/topology", "", `{"daemon":"alice/ws1","name":"cache"`}},
		{"grant add", "POST", "/api/v0/grants", `{"grantee":"dave","target":"carol/nas/jellyfin"}`, 204, "", check{"/api/v0/grants", `{"target":"carol/nas/jellyfin","grantee":"dave"}`, ""}},
		{"grant rm", "DELETE", "/api/v0/grants?grantee=bob&target=alice%2Fws1%2Fweb", "", 204, "", check{"/api/v0/grants", "", `"grantee":"bob"`}},
		{"expose auto", "POST", "/api/v0/exposures", `{"port":0,"proto":"tcp","target":"carol/pi/ssh"}`, 201, "{\"port\":20002}\n",
			check{"/api/v0/exposures", `{"port":20002,"target":"carol/pi/ssh","proto":"tcp"}`, ""}},
		{"expose in use", "POST", "/api/v0/exposures", `{"port":20001,"proto":"tcp","target":"carol/pi/ssh"}`, 409, "edge port 20001 is in use\n", check{}},
		{"expose rm", "DELETE", "/api/v0/exposures?port=20000", "", 204, "", check{"/api/v0/topology", "", `"port":20000,`}},
		{"takedown add", "POST", "/api/v0/takedowns", `{"host":"bad host.example","reason":""}`, 204, "",
			check{"/api/v0/takedowns", `{"host":"bad host.example","reason":"","created_at":1797328800}`, ""}},
		{"takedown rm blank as plus", "DELETE", "/api/v0/takedowns?host=bad+host.example", "", 204, "", check{"/api/v0/takedowns", "", "bad host"}},
		{"update target empty", "POST", "/api/v0/updates/target", `{"version":""}`, 204, "",
			check{"/api/v0/updates", `"update_target":"","auto_update_enabled":true`, ""}},
		{"update auto off", "POST", "/api/v0/updates/target", `{"auto_update_enabled":false}`, 204, "",
			check{"/api/v0/updates", `"update_target":"","auto_update_enabled":false`, ""}},
		{"update nothing", "POST", "/api/v0/updates/target", `{}`, 400, "", check{}},
		{"daemon pin", "POST", "/api/v0/daemons/update", `{"daemon":"carol/pi","pin":"1.4.0"}`, 204, "",
			check{"/api/v0/topology", `"update_target":"1.4.0","update_pin":"1.4.0","auto_update":false`, ""}},
		{"apply blocked", "POST", "/api/v0/daemons/update", `{"daemon":"alice/ws1","apply":true}`, 409, "3 live session(s) block the swap; use -force\n", check{}},
		{"apply forced", "POST", "/api/v0/daemons/update", `{"daemon":"alice/ws1","apply":true,"force":true}`, 204, "",
			check{"/api/v0/topology", `"cindral":{"version":"0.9.4","target":"1.4.2","state":"applying"}`, ""}},
		{"apply offline", "POST", "/api/v0/daemons/update", `{"daemon":"bob/build-server-with-a-really-long-name-for-column-width-checks","apply":true}`, 409, "", check{}},
		{"method not allowed", "PUT", "/api/v0/users", `{}`, 405, "method not allowed\n", check{}},
	}
	for _, c := range cases {
		a := do(t, ts, c.method, c.path, token, c.body)
		if a.status != c.status || (c.answer != "" && a.body != c.answer) {
			t.Errorf("%s: %d %q, want %d %q", c.name, a.status, a.body, c.status, c.answer)
			continue
		}
		if c.after.path == "" {
			continue
		}
		list := do(t, ts, "GET", c.after.path, token, "").body
		if c.after.contains != "" && !strings.Contains(list, c.after.contains) {
			t.Errorf("%s: %s lacks %s:\n%s", c.name, c.after.path, c.after.contains, list)
		}
		if c.after.absent != "" && strings.Contains(list, c.after.absent) {
			t.Errorf("%s: %s still has %s", c.name, c.after.path, c.after.absent)
		}
	}

	// Changes are audited, newest first, and the limit is applied.
	var entries []AuditEntry
	decode(t, do(t, ts, "GET", "/api/v0/audit?limit=2", token, "").body, &entries)
	if len(entries) != 2 || entries[0].Action != "update.apply" || entries[1].Action != "update.pin" {
		t.Errorf("audit?limit=2 = %+v", entries)
	}

	// A reset returns to the fixture.
	do(t, ts, "POST", "/_testbed/reset", "", "")
	if a := do(t, ts, "GET", "/api/v0/topology", token, ""); !strings.Contains(a.body, "erin/old-box") {
		t.Error("reset did not restore the fixture")
	}
}

func TestTokens(t *testing.T) {
	s, ts := newTestServer(t, loadFixture(t, "console.json"))
	cases := []struct {
		body, daemon, kind string
	}{
		{`{"daemon":"ws2","ttl_seconds":3600,"username":"alice"}`, "ws2", "daemon"},
		{`{"daemon":"My Laptop!","kind":"client","ttl_seconds":1800,"username":"alice"}`, "my-laptop", "client"},
	}
	for _, c := range cases {
		a := do(t, ts, "POST", "/api/v0/tokens", token, c.body)
		var reply struct{ Token, Daemon string }
		decode(t, a.body, &reply)
		if a.status != 200 || reply.Daemon != c.daemon || !strings.HasPrefix(reply.Token, JoinTokenPrefix) {
			t.Errorf("%s: %d %s", c.body, a.status, a.body)
			continue
		}
		jt, err := s.RedeemJoinToken(reply.Token)
		if err != nil || jt.Kind != c.kind || jt.Username != "alice" || jt.Daemon != c.daemon {
			t.Errorf("redeem: %+v %v", jt, err)
		}
		if _, err := s.RedeemJoinToken(reply.Token); err != ErrTokenUsed {
			t.Errorf("second redeem: %v", err)
		}
	}
	if a := do(t, ts, "POST", "/api/v0/tokens", token, `{"daemon":"x","ttl_seconds":60,"username":"nobody"}`); a.status != 404 {
		t.Errorf("token for unknown user: %d", a.status)
	}
}

func TestSwitches(t *testing.T) {
	s, ts := newTestServer(t, loadFixture(t, "console.json"))

	// Forced answers win over the handler and the token check, the newest
	// rule first, and "times" wears a rule out.
	do(t, ts, "POST", "/_testbed/force", "", `{"path":"/api/v0/topology","status":500,"body":""}`)
	do(t, ts, "POST", "/_testbed/force", "", `{"method":"GET","path":"/api/v0/topology","status":404,"body":"no such daemon\n","times":1}`)
	if a := do(t, ts, "GET", "/api/v0/topology", "", ""); a.status != 404 || a.body != "no such daemon\n" {
		t.Errorf("first forced answer %+v", a)
	}
	if a := do(t, ts, "GET", "/api/v0/topology", token, ""); a.status != 500 || a.body != "" {
		t.Errorf("second forced answer %+v", a)
	}
	do(t, ts, "POST", "/_testbed/force", "", `{"path":"/api/v0/*","status":503,"body":"busy","content_type":"application/json"}`)
	if a := do(t, ts, "GET", "/api/v0/users", token, ""); a.status != 503 || a.body != "busy" {
		t.Errorf("prefix rule %+v", a)
	}
	do(t, ts, "DELETE", "/_testbed/force", "", "")
	if a := do(t, ts, "GET", "/api/v0/topology", token, ""); a.status != 200 {
		t.Errorf("after clearing: %d", a.status)
	}

	// Drop closes the connection without an answer.
	do(t, ts, "POST", "/_testbed/force", "", `{"path":"/api/v0/info","drop":true}`)
	if resp, err := ts.Client().Get(ts.URL + "/api/v0/info"); err == nil {
		resp.Body.Close()
		t.Error("dropped request got an answer")
	}
	if a := do(t, ts, "POST", "/_testbed/force", "", `{"pth":"/x"}`); a.status != 400 {
		t.Errorf("misspelt switch accepted: %+v", a)
	}
	do(t, ts, "DELETE", "/_testbed/switches", "", "")

	// Health text and status.
	if a := do(t, ts, "GET", "/healthz", "", ""); a.status != 200 || a.body != "ok\n" {
		t.Errorf("health %+v", a)
	}
	do(t, ts, "PUT", "/_testbed/health", "", `{"status":503,"body":"  degraded\n"}`)
	if a := do(t, ts, "GET", "/healthz", "", ""); a.status != 503 || a.body != "  degraded\n" {
		t.Errorf("switched health %+v", a)
	}
	do(t, ts, "DELETE", "/_testbed/health", "", "")

	// A delay holds the answer back; a client that gives up ends it early.
	do(t, ts, "POST", "/_testbed/delay", "", `{"path":"/api/v0/usage","ms":300,"times":1}`)
	start := time.Now()
	do(t, ts, "GET", "/api/v0/usage", token, "")
	if d := time.Since(start); d < 300*time.Millisecond {
		t.Errorf("delayed answer came after %v", d)
	}
	s.AddDelay(DelayRule{Path: "/api/v0/reports", MS: 60000})
	client := &http.Client{Timeout: 100 * time.Millisecond}
	req, _ := http.NewRequest("GET", ts.URL+"/api/v0/reports", nil)
	req.Header.Set("Authorization", "Bearer "+token)
	if resp, err := client.Do(req); err == nil {
		resp.Body.Close()
		t.Error("a 60 s delay answered within 100 ms")
	}
}

func TestClientLogin(t *testing.T) {
	s, ts := newTestServer(t, loadFixture(t, "console.json"))
	start := func() (id, url string) {
		a := do(t, ts, "POST", "/api/v0/client-login/start", "", `{"client_name":"Term 2","device_label":"build-box"}`)
		var r struct {
			ID        string `json:"id"`
			URL       string `json:"url"`
			ExpiresAt string `json:"expires_at"`
		}
		decode(t, a.body, &r)
		if a.status != 200 || r.ID == "" || !strings.HasPrefix(r.URL, "/") || r.ExpiresAt != "2026-12-15T10:10:00Z" {
			t.Fatalf("start: %+v", a)
		}
		return r.ID, r.URL
	}
	id, url := start()
	page := do(t, ts, "GET", url, "", "")
	code := regexp.MustCompile(`<p id="code"[^>]*>(\d{8})</p>`).FindStringSubmatch(page.body)
	if page.status != 200 || code == nil {
		t.Fatalf("approval page %d: %s", page.status, page.body)
	}
	redeem := func(id, code string) answer {
		return do(t, ts, "POST", "/api/v0/client-login/redeem", "", `{"code":"`+code+`","id":"`+id+`"}`)
	}
	wrong := "00000000"
	if code[1] == wrong {
		wrong = "11111111"
	}
	if a := redeem(id, wrong); a.status != 403 || a.body != "wrong code\n" {
		t.Errorf("wrong code: %+v", a)
	}
	a := redeem(id, code[1])
	var reply struct {
		Token       string `json:"token"`
		Username    string `json:"username"`
		ClientName  string `json:"client_name"`
		ControlPort string `json:"control_port"`
		CAPEM       string `json:"ca_pem"`
	}
	decode(t, a.body, &reply)
	if a.status != 200 || reply.Username != "alice" || reply.ClientName != "term-2" || reply.ControlPort != "9443" ||
		!strings.HasPrefix(reply.CAPEM, "-----BEGIN CERTIFICATE-----") {
		t.Fatalf("redeem: %+v", a)
	}
	if jt, err := s.RedeemJoinToken(reply.Token); err != nil || jt.Kind != "client" || jt.Daemon != "term-2" {
		t.Errorf("issued token: %+v %v", jt, err)
	}
	if a := redeem(id, code[1]); a.status != 404 {
		t.Errorf("second redeem: %+v", a)
	}
	if a := redeem("nope", "12345678"); a.status != 404 {
		t.Errorf("unknown id: %+v", a)
	}

	// Too many wrong codes end the login; the right code then fails too.
	id, _ = start()
	var pending []Login
	decode(t, do(t, ts, "GET", "/_testbed/logins", "", "").body, &pending)
	if len(pending) != 1 || pending[0].ID != id || len(pending[0].Code) != 8 {
		t.Fatalf("pending logins %+v", pending)
	}
	for i := 0; i < maxCodeAttempts; i++ {
		redeem(id, "x")
	}
	if a := redeem(id, pending[0].Code); a.status != 404 {
		t.Errorf("redeem after too many attempts: %+v", a)
	}

	// Without a control port the member is left out.
	s.SetControlPort("")
	id, _ = start()
	decode(t, do(t, ts, "GET", "/_testbed/logins", "", "").body, &pending)
	if a := redeem(id, pending[0].Code); a.status != 200 || strings.Contains(a.body, "control_port") {
		t.Errorf("redeem without control port: %+v", a)
	}
}

func TestReplaceState(t *testing.T) {
	_, ts := newTestServer(t, loadFixture(t, "console.json"))
	if a := do(t, ts, "PUT", "/_testbed/state", "", `{"users":[{"username":"solo","role":"admin"}]}`); a.status != 204 {
		t.Fatalf("put state: %+v", a)
	}
	if a := do(t, ts, "GET", "/api/v0/users", token, ""); a.body != `[{"username":"solo","role":"admin","created_at":0,"has_password":false,"email":""}]`+"\n" {
		t.Errorf("users after put: %s", a.body)
	}
	if a := do(t, ts, "GET", "/api/v0/grants", token, ""); a.body != "null\n" {
		t.Errorf("grants after put: %q", a.body)
	}
	if a := do(t, ts, "PUT", "/_testbed/state", "", `{"users":7}`); a.status != 400 {
		t.Errorf("bad state accepted: %+v", a)
	}
}

// TestFixtureEdges keeps the realistic fixture covering the cases it is
// documented to cover (testbed/README.md), so later edits do not lose them.
func TestFixtureEdges(t *testing.T) {
	st := loadFixture(t, "console.json")
	has := func(what string, ok bool) {
		if !ok {
			t.Errorf("fixture lacks %s", what)
		}
	}
	detailLens := map[int]bool{}
	splitAt57 := map[int]bool{} // length of the character cut at byte 57
	for _, r := range st.Reports {
		detailLens[len(r.Detail)] = true
		if len(r.Detail) > 60 {
			start := 57
			for start > 0 && !utf8.RuneStart(r.Detail[start]) {
				start--
			}
			_, size := utf8.DecodeRuneInString(r.Detail[start:])
			if start < 57 {
				splitAt57[size] = true
			} else if !utf8.ValidString(r.Detail[:56]) {
				splitAt57[0] = true // a multi-byte character ends exactly at 57
			}
		}
	}
	has("a 60-byte report detail", detailLens[60])
	has("a 61-byte report detail", detailLens[61])
	has("an empty report detail", detailLens[0])
	has("a detail cut inside a two-byte character", splitAt57[2])
	has("a detail cut inside a three-byte character", splitAt57[3])
	has("a detail with a character ending at byte 57", splitAt57[0])

	var online, offline, offlineRecent, wsNoVersion, nonWSWithVersion, pendingOtherDaemon bool
	var noStats, gwErrWithStats, emptyImage, noPorts, emptyPortProto bool
	for _, d := range st.Topology.Daemons {
		online = online || d.Online()
		offline = offline || !d.Online()
		offlineRecent = offlineRecent || (!d.Online() && strings.HasPrefix(string(d.ConnectedAt), "now"))
		wsNoVersion = wsNoVersion || (d.WorkstationCapable && d.CindralVersion == "")
		nonWSWithVersion = nonWSWithVersion || (!d.WorkstationCapable && d.CindralVersion != "")
		for _, g := range d.PendingGateways {
			pendingOtherDaemon = pendingOtherDaemon || g.Daemon != d.Name
		}
		for _, p := range d.ProxyPorts {
			noStats = noStats || p.Stats == nil
		}
		for _, g := range d.GatewayPorts {
			gwErrWithStats = gwErrWithStats || (g.Error != "" && g.Stats != nil)
		}
		for _, c := range d.Containers {
			emptyImage = emptyImage || c.Image == ""
			noPorts = noPorts || len(c.Ports) == 0
			for _, p := range c.Ports {
				emptyPortProto = emptyPortProto || p.Proto == ""
			}
		}
	}
	has("an online daemon", online)
	has("an offline daemon", offline)
	has("an offline daemon with a recent connection time", offlineRecent)
	has("a workstation without cindral version", wsNoVersion)
	has("a non-workstation reporting a cindral version", nonWSWithVersion)
	has("a pending gateway naming another daemon", pendingOtherDaemon)
	has("a proxy port without stats", noStats)
	has("a gateway with an error and stats", gwErrWithStats)
	has("a container without image", emptyImage)
	has("a container without ports", noPorts)
	has("a container port without proto", emptyPortProto)
}

func TestStartClose(t *testing.T) {
	s := New(Options{Tokens: []string{token}})
	url, err := s.Start("127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	resp, err := http.Get(url + "/healthz")
	if err != nil {
		t.Fatal(err)
	}
	resp.Body.Close()
	if err := s.Close(); err != nil {
		t.Fatal(err)
	}
	if resp, err := http.Get(url + "/healthz"); err == nil {
		resp.Body.Close()
		t.Error("answered after Close")
	}
}
