package mesh_test

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/x509"
	"encoding/json"
	"errors"
	"io"
	"strings"
	"testing"
	"time"

	"testbed/mesh"
)

var transports = []string{"quic", "tcp"}

func TestEnrolmentRoundTrip(t *testing.T) {
	b := newBed(t)
	b.sw.Set(mesh.Switches{HeartbeatSeconds: 7})
	for i, mode := range transports {
		t.Run(mode, func(t *testing.T) {
			token := []string{"tok-alice-1", "tok-alice-2"}[i]
			since := b.seq()
			cert, hok, err := mesh.Enroll(ctxT(t, 15*time.Second), b.srv.Addr(), b.dialOpts(mode, nil), token, "term-"+mode)
			if err != nil {
				t.Fatal(err)
			}
			if hok.CAPEM != string(b.ca.CertPEM) {
				t.Errorf("ca_pem differs from the CA")
			}
			if cn := cert.Leaf.Subject.CommonName; cn != "alice/term-"+mode {
				t.Errorf("issued CN %q", cn)
			}
			if _, err := cert.Leaf.Verify(x509.VerifyOptions{Roots: b.ca.Pool, KeyUsages: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}}); err != nil {
				t.Errorf("issued certificate does not verify: %v", err)
			}
			e := b.waitEvent(since, "hello", func(e mesh.Event) bool { return e.Event == "hello" })
			if e.Transport != mode || e.Result != "ok" || !strings.HasPrefix(string(e.Payload), `{"token":"[redacted]","daemon":"term-`+mode+`","kind":"client","pub_key":"`) {
				t.Errorf("hello event %+v", e)
			}
			if strings.Contains(string(e.Payload), token) {
				t.Errorf("the join token reached the event log")
			}

			// The token is single-use.
			_, _, err = mesh.Enroll(ctxT(t, 15*time.Second), b.srv.Addr(), b.dialOpts(mode, nil), token, "again")
			if !errors.Is(err, mesh.ErrRejected) || !strings.Contains(err.Error(), "invalid_token") {
				t.Errorf("reused token: %v", err)
			}

			// The issued certificate opens a mesh session.
			c := b.connect(mode, cert)
			if c.HelloOK.HeartbeatSeconds != 7 || c.HelloOK.Identity != "alice/term-"+mode {
				t.Errorf("hello_ok %+v", c.HelloOK)
			}
			if c.Sess.Transport() != mode {
				t.Errorf("transport %s", c.Sess.Transport())
			}
		})
	}
}

// The issued_cert switch spoils the certificate and still uses up the token.
func TestIssuedCertSwitch(t *testing.T) {
	b := newBedWith(t, func(o *mesh.Options) {
		o.JoinTokens = map[string]string{"tok-garbage": "alice", "tok-other_key": "alice", "tok-other_ca": "alice"}
	})
	for _, mode := range []string{"garbage", "other_key", "other_ca"} {
		t.Run(mode, func(t *testing.T) {
			b.sw.Set(mesh.Switches{IssuedCert: mode})
			defer b.sw.Set(mesh.Switches{})
			since := b.seq()
			cert, hok, err := mesh.Enroll(ctxT(t, 15*time.Second), b.srv.Addr(), b.dialOpts("quic", nil), "tok-"+mode, "term")
			switch mode {
			case "garbage", "other_key":
				// Not a certificate, or not one for the key that was sent.
				if err == nil || hok.CertPEM == "" {
					t.Fatalf("got %v, cert_pem %q", err, hok.CertPEM)
				}
			case "other_ca":
				if err != nil {
					t.Fatal(err)
				}
				if _, err := cert.Leaf.Verify(x509.VerifyOptions{Roots: b.ca.Pool, KeyUsages: []x509.ExtKeyUsage{x509.ExtKeyUsageAny}}); err == nil {
					t.Errorf("the certificate chains to the testbed's CA")
				}
			}
			e := b.waitEvent(since, "hello", func(e mesh.Event) bool { return e.Event == "hello" })
			if e.Result != "ok" || e.Detail != "issued_cert "+mode {
				t.Errorf("hello event %+v", e)
			}
			_, _, err = mesh.Enroll(ctxT(t, 15*time.Second), b.srv.Addr(), b.dialOpts("quic", nil), "tok-"+mode, "again")
			if !errors.Is(err, mesh.ErrRejected) {
				t.Errorf("the token still works: %v", err)
			}
		})
	}
}

func TestHelloRefusals(t *testing.T) {
	b := newBed(t)
	cert := b.enroll("quic", "tok-alice-1", "term")
	other, err := mesh.NewCA()
	if err != nil {
		t.Fatal(err)
	}
	foreign, err := other.NewKeyCert("alice/term", mesh.OUClient, nil)
	if err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		name    string
		sw      mesh.Switches
		noCert  bool
		kind    string
		token   string
		wantErr string
		// alsoErr is another acceptable error: a dropped connection can
		// end the session while the hello is still being sent.
		alsoErr string
	}{
		{name: "refuse switch", sw: mesh.Switches{Hello: "refuse"}, wantErr: "refused: hello refused by testbed switch"},
		{name: "wrong reply switch", sw: mesh.Switches{Hello: "wrong"}, wantErr: "unexpected reply heartbeat_ok to hello"},
		{name: "silent switch", sw: mesh.Switches{Hello: "silent"}, wantErr: "hello reply"},
		{name: "garbage switch", sw: mesh.Switches{Hello: "garbage"}, wantErr: "hello reply: invalid character"},
		{name: "drop switch", sw: mesh.Switches{Hello: "drop"}, wantErr: "hello reply", alsoErr: "session shutdown"},
		{name: "no certificate", noCert: true, wantErr: "unauthenticated"},
		{name: "bad api token", kind: mesh.KindCtl, token: "nope", noCert: true, wantErr: "unauthenticated: invalid API token"},
		{name: "unknown kind", kind: "toaster", wantErr: "bad_request"},
	}
	for _, mode := range transports {
		for _, tc := range cases {
			t.Run(mode+"/"+tc.name, func(t *testing.T) {
				b.sw.Set(tc.sw)
				defer b.sw.Set(mesh.Switches{})
				kind := tc.kind
				if kind == "" {
					kind = mesh.KindClient
				}
				c := &cert
				if tc.noCert {
					c = nil
				}
				_, err := mesh.Connect(ctxT(t, 2*time.Second), b.srv.Addr(), b.dialOpts(mode, c),
					mesh.Hello{Daemon: "term", Kind: kind, Token: tc.token})
				if err == nil || !(strings.Contains(err.Error(), tc.wantErr) ||
					tc.alsoErr != "" && strings.Contains(err.Error(), tc.alsoErr)) {
					t.Fatalf("got %v, want %q", err, tc.wantErr)
				}
			})
		}
		t.Run(mode+"/foreign CA certificate", func(t *testing.T) {
			_, err := mesh.Connect(ctxT(t, 5*time.Second), b.srv.Addr(), b.dialOpts(mode, &foreign),
				mesh.Hello{Daemon: "term", Kind: mesh.KindClient})
			if err == nil {
				t.Fatal("a certificate of another CA was accepted")
			}
		})
	}
}

// echoRoundTrip writes n random bytes on st and reads them back.
func echoRoundTrip(t *testing.T, st io.ReadWriter, n int) {
	t.Helper()
	data := make([]byte, n)
	rand.Read(data)
	werr := make(chan error, 1)
	go func() {
		_, err := st.Write(data)
		werr <- err
	}()
	got := make([]byte, n)
	if _, err := io.ReadFull(st, got); err != nil {
		t.Fatalf("read back: %v", err)
	}
	if err := <-werr; err != nil {
		t.Fatalf("write: %v", err)
	}
	if !bytes.Equal(got, data) {
		t.Fatal("echoed bytes differ")
	}
}

func TestRelayedEcho(t *testing.T) {
	b := newBed(t)
	cert := b.enroll("quic", "tok-alice-1", "term")
	for _, mode := range transports {
		t.Run(mode, func(t *testing.T) {
			c := b.connect(mode, cert)
			since := b.seq()
			st, err := mesh.OpenTarget(ctxT(t, 10*time.Second), c.Sess, "alice/ws1/echo")
			if err != nil {
				t.Fatal(err)
			}
			echoRoundTrip(t, st, 1<<20)
			if mode == "quic" {
				// QUIC streams half-close cleanly: FIN, then the echo's end.
				st.Write([]byte("tail"))
				st.Close()
				rest, err := io.ReadAll(st)
				if err != nil || string(rest) != "tail" {
					t.Errorf("after half-close: %q, %v", rest, err)
				}
			} else {
				st.Close()
			}
			e := b.waitEvent(since, "stream", func(e mesh.Event) bool { return e.Event == "stream" })
			if e.Path != "relay" || e.Target != "alice/ws1/echo" || e.Result != "ok" || e.Transport != mode || e.Identity != "alice/term" {
				t.Errorf("stream event %+v", e)
			}
		})
	}
}

func TestRelayRefusals(t *testing.T) {
	b := newBed(t)
	alice := b.enroll("quic", "tok-alice-1", "term")
	bob := b.enroll("quic", "tok-bob-1", "term")
	cases := []struct {
		name, target string
		cert         func() mesh.Control
		sw           mesh.Switches
		result       string
	}{
		{name: "refuse relay switch", target: "alice/ws1/echo", sw: mesh.Switches{RefuseRelay: true}, result: "refused"},
		{name: "another user's workstation", target: "alice/ws1/echo", result: "forbidden"},
		{name: "unknown workstation", target: "alice/nope/echo", result: "no_such_target"},
		{name: "malformed target", target: "alice", result: "bad_target"},
	}
	for _, mode := range transports {
		for _, tc := range cases {
			t.Run(mode+"/"+tc.name, func(t *testing.T) {
				b.sw.Set(tc.sw)
				defer b.sw.Set(mesh.Switches{})
				cert := alice
				if tc.name == "another user's workstation" {
					cert = bob
				}
				c := b.connect(mode, cert)
				since := b.seq()
				st, err := mesh.OpenTarget(ctxT(t, 10*time.Second), c.Sess, tc.target)
				if err != nil {
					t.Fatal(err)
				}
				st.Write([]byte("hello"))
				st.SetReadDeadline(time.Now().Add(5 * time.Second))
				n, err := st.Read(make([]byte, 16))
				if n != 0 || err == nil || errors.Is(err, context.DeadlineExceeded) || strings.Contains(err.Error(), "timeout") {
					t.Errorf("refused stream read %d, %v; want its end", n, err)
				}
				e := b.waitEvent(since, "stream", func(e mesh.Event) bool { return e.Event == "stream" })
				if e.Result != tc.result {
					t.Errorf("stream event %+v, want result %s", e, tc.result)
				}
			})
		}
	}
}

func TestRequests(t *testing.T) {
	b := newBed(t)
	cert := b.enroll("tcp", "tok-alice-1", "term")
	req := func(typ string, payload interface{}) mesh.Envelope {
		t.Helper()
		c := b.connect("quic", cert)
		defer c.Close()
		env, err := c.Request(typ, payload)
		if err != nil {
			t.Fatalf("%s: %v", typ, err)
		}
		return env
	}
	list := func() []mesh.WorkstationRef {
		t.Helper()
		env := req(mesh.TypeListWorkstations, nil)
		var wl mesh.WorkstationList
		if env.Type != mesh.TypeWorkstationList || env.Unmarshal(&wl) != nil {
			t.Fatalf("list reply %s %s", env.Type, env.Payload)
		}
		return wl.Workstations
	}

	ws := list()
	want := []mesh.WorkstationRef{
		{Target: "alice/old/shell", Daemon: "old", App: "shell", State: "active"},
		{Target: "alice/ws1/echo", Daemon: "ws1", App: "echo", Online: true, State: "active"},
	}
	if got, _ := json.Marshal(ws); string(got) != string(mustJSON(want)) {
		t.Errorf("list %s, want %s", got, mustJSON(want))
	}

	env := req(mesh.TypeSetWorkstationColor, mesh.SetWorkstationColor{Daemon: "ws1", Color: "#12ab34"})
	if env.Type != mesh.TypeWorkstationColorOK {
		t.Errorf("color reply %s", env.Type)
	}
	if ws := list(); ws[1].Color != "#12ab34" {
		t.Errorf("colour not listed: %+v", ws)
	}
	errCases := []struct {
		typ     string
		payload interface{}
		code    string
	}{
		{mesh.TypeSetWorkstationColor, mesh.SetWorkstationColor{Daemon: "ws1", Color: "red"}, "bad_request"},
		{mesh.TypeSetWorkstationColor, mesh.SetWorkstationColor{Daemon: "bob/bws", Color: ""}, "not_found"},
		{mesh.TypeRevokeDaemon, mesh.RevokeDaemon{Daemon: "bob/bws"}, "not_found"},
		{mesh.TypeMintJoinToken, mesh.MintJoinToken{Workstation: "a/b"}, "bad_request"},
	}
	for _, ec := range errCases {
		env := req(ec.typ, ec.payload)
		var e mesh.Error
		env.Unmarshal(&e)
		if env.Type != mesh.TypeError || e.Code != ec.code {
			t.Errorf("%s %+v: reply %s %s, want error %s", ec.typ, ec.payload, env.Type, env.Payload, ec.code)
		}
	}

	// A minted token enrols.
	env = req(mesh.TypeMintJoinToken, mesh.MintJoinToken{Workstation: "laptop", TTLSeconds: 60})
	var jt mesh.JoinTokenOK
	if env.Type != mesh.TypeJoinTokenOK || env.Unmarshal(&jt) != nil || jt.Daemon != "alice-laptop" || jt.Token == "" {
		t.Fatalf("mint reply %s %s", env.Type, env.Payload)
	}
	b.enroll("quic", jt.Token, "laptop")

	// The switches.
	b.sw.Set(mesh.Switches{Requests: "error"})
	if env := req(mesh.TypeListWorkstations, nil); env.Type != mesh.TypeError {
		t.Errorf("error switch: reply %s", env.Type)
	}
	b.sw.Set(mesh.Switches{Requests: "wrong"})
	if env := req(mesh.TypeListWorkstations, nil); env.Type != mesh.TypeJoinTokenOK {
		t.Errorf("wrong switch: reply %s", env.Type)
	}
	if env := req(mesh.TypeMintJoinToken, mesh.MintJoinToken{Workstation: "x"}); env.Type != mesh.TypeWorkstationColorOK {
		t.Errorf("wrong switch on mint: reply %s", env.Type)
	}
	b.sw.Set(mesh.Switches{})

	// Revoking the workstation takes it offline and keeps it out.
	since := b.seq()
	if env := req(mesh.TypeRevokeDaemon, mesh.RevokeDaemon{Daemon: "ws1"}); env.Type != mesh.TypeRevokeDaemonOK {
		t.Fatalf("revoke reply %s %s", env.Type, env.Payload)
	}
	b.waitEvent(since, "agent_offline", func(e mesh.Event) bool { return e.Event == "agent_offline" })
	b.waitEvent(since, "revoked hello", func(e mesh.Event) bool { return e.Event == "hello" && e.Result == "revoked" })
	for _, w := range list() {
		if w.Daemon == "ws1" {
			t.Errorf("revoked workstation still listed: %+v", w)
		}
	}
	// Request events carry the type and payload.
	e := b.waitEvent(0, "request", func(e mesh.Event) bool { return e.Event == "request" && e.Type == mesh.TypeMintJoinToken })
	if !strings.Contains(string(e.Payload), `"workstation"`) {
		t.Errorf("request event %+v", e)
	}
}

func mustJSON(v interface{}) []byte {
	b, err := json.Marshal(v)
	if err != nil {
		panic(err)
	}
	return b
}

func TestHeartbeats(t *testing.T) {
	b := newBed(t)
	cert := b.enroll("quic", "tok-alice-1", "term")
	recvType := func(c *mesh.Control, d time.Duration) (string, error) {
		c.Ctrl.SetReadDeadline(time.Now().Add(d))
		env, err := c.Codec.Recv()
		return env.Type, err
	}
	for _, mode := range transports {
		t.Run(mode, func(t *testing.T) {
			b.sw.Set(mesh.Switches{})
			c := b.connect(mode, cert)
			since := b.seq()
			c.Codec.Send(mesh.TypeHeartbeat, mesh.Heartbeat{})
			if typ, err := recvType(c, 5*time.Second); typ != mesh.TypeHeartbeatOK {
				t.Errorf("heartbeat answered with %q, %v", typ, err)
			}
			e := b.waitEvent(since, "heartbeat", func(e mesh.Event) bool { return e.Event == "heartbeat" })
			if string(e.Payload) != "{}" || e.Identity != "alice/term" {
				t.Errorf("heartbeat event %+v", e)
			}

			b.sw.Set(mesh.Switches{ServerHeartbeatSeconds: 1})
			c2 := b.connect(mode, cert)
			if typ, err := recvType(c2, 5*time.Second); typ != mesh.TypeHeartbeat {
				t.Errorf("server heartbeat: got %q, %v", typ, err)
			}

			for _, sw := range []mesh.Switches{{SilentAfterHello: true}, {NoHeartbeatOK: true}} {
				b.sw.Set(sw)
				c3 := b.connect(mode, cert)
				c3.Codec.Send(mesh.TypeHeartbeat, mesh.Heartbeat{})
				if typ, err := recvType(c3, 1500*time.Millisecond); err == nil {
					t.Errorf("%+v: got %q", sw, typ)
				}
			}
		})
	}
}

func TestCtlSession(t *testing.T) {
	b := newBed(t)
	for _, mode := range transports {
		t.Run(mode, func(t *testing.T) {
			c, err := mesh.Connect(ctxT(t, 10*time.Second), b.srv.Addr(), b.dialOpts(mode, nil),
				mesh.Hello{Token: apiToken, Daemon: "ctl-box-abcdef", Kind: mesh.KindCtl})
			if err != nil {
				t.Fatal(err)
			}
			defer c.Close()
			for _, target := range []string{"ws1/echo", "alice/ws1/echo"} {
				st, err := mesh.OpenTarget(ctxT(t, 10*time.Second), c.Sess, target)
				if err != nil {
					t.Fatal(err)
				}
				echoRoundTrip(t, st, 4096)
				st.Close()
			}
		})
	}
}

func TestDropUDPForcesTCP(t *testing.T) {
	b := newBed(t)
	cert := b.enroll("quic", "tok-alice-1", "term")
	b.sw.Set(mesh.Switches{DropUDP: true})
	o := b.dialOpts("quic", &cert)
	if _, err := mesh.DialSession(ctxT(t, 1500*time.Millisecond), b.srv.Addr(), o); err == nil {
		t.Fatal("QUIC got through with UDP dropped")
	}
	o.Mode = "auto"
	o.QUICTimeout = time.Second
	c, err := mesh.Connect(ctxT(t, 10*time.Second), b.srv.Addr(), o, mesh.Hello{Daemon: "term", Kind: mesh.KindClient})
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	if c.Sess.Transport() != "tcp" {
		t.Errorf("fell back to %s", c.Sess.Transport())
	}
	// The in-process agent is exempt and stays reachable.
	st, err := mesh.OpenTarget(ctxT(t, 10*time.Second), c.Sess, "alice/ws1/echo")
	if err != nil {
		t.Fatal(err)
	}
	echoRoundTrip(t, st, 1000)
}

// A refused enrolment leaves the token usable.
func TestEnrolmentRefusals(t *testing.T) {
	b := newBed(t)
	p384, err := ecdsa.GenerateKey(elliptic.P384(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	p384DER, _ := x509.MarshalPKIXPublicKey(&p384.PublicKey)
	p256, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	p256DER, _ := x509.MarshalPKIXPublicKey(&p256.PublicKey)
	cases := []struct {
		name, token, daemon string
		key                 []byte
		want                string
	}{
		{"name with a slash", "tok-alice-1", "a/b", p256DER, "bad_request: invalid client name"},
		{"empty name", "tok-alice-1", "", p256DER, "bad_request: invalid client name"},
		{"garbage key", "tok-alice-1", "term", []byte("nope"), "bad_request: parse public key"},
		{"P-384 key", "tok-alice-1", "term", p384DER, "bad_request: public key is not ECDSA P-256"},
		{"unknown token", "tok-nobody", "term", p256DER, "invalid_token"},
	}
	for _, mode := range transports {
		for _, tc := range cases {
			t.Run(mode+"/"+tc.name, func(t *testing.T) {
				_, err := mesh.Connect(ctxT(t, 10*time.Second), b.srv.Addr(), b.dialOpts(mode, nil),
					mesh.Hello{Token: tc.token, Daemon: tc.daemon, Kind: mesh.KindClient, PubKey: tc.key})
				if !errors.Is(err, mesh.ErrRejected) || !strings.Contains(err.Error(), tc.want) {
					t.Errorf("got %v, want %q", err, tc.want)
				}
			})
		}
	}
	b.enroll("quic", "tok-alice-1", "term")
}

// An agent taken offline is listed as offline, unreachable by relay and
// directly, and comes back.
func TestAgentOffline(t *testing.T) {
	b := newBed(t)
	pc := newPunchClient(t, b, "alice")
	list := func() map[string]bool {
		env, err := pc.ctrl.Request(mesh.TypeListWorkstations, nil)
		if err != nil {
			t.Fatal(err)
		}
		var wl mesh.WorkstationList
		env.Unmarshal(&wl)
		online := map[string]bool{}
		for _, w := range wl.Workstations {
			online[w.Target] = w.Online
		}
		return online
	}
	since := b.seq()
	b.ag.SetOnline(false)
	if !b.srv.WaitAgentState("alice/ws1", false, 10*time.Second) {
		t.Fatal("agent still connected")
	}
	if on, ok := list()["alice/ws1/echo"]; !ok || on {
		t.Errorf("offline agent listed as %v (present %v)", on, ok)
	}
	st, err := mesh.OpenTarget(ctxT(t, 10*time.Second), pc.ctrl.Sess, "alice/ws1/echo")
	if err != nil {
		t.Fatal(err)
	}
	st.Write([]byte("x"))
	st.SetReadDeadline(time.Now().Add(5 * time.Second))
	if n, err := st.Read(make([]byte, 1)); n != 0 || err == nil {
		t.Errorf("relay to an offline agent: %d, %v", n, err)
	}
	b.waitEvent(since, "relay refusal", func(e mesh.Event) bool { return e.Event == "stream" && e.Result == "no_such_target" })
	if s, err := dialPeerErr(b, pc, "alice/ws1", b.ag.UDPAddr()); err == nil {
		if st, err := mesh.OpenTarget(ctxT(t, 5*time.Second), s, "alice/ws1/echo"); err == nil {
			st.Write([]byte("x"))
			st.SetReadDeadline(time.Now().Add(5 * time.Second))
			if n, _ := st.Read(make([]byte, 1)); n != 0 {
				t.Error("offline agent served a direct stream")
			}
		}
		s.Close()
	}
	b.ag.SetOnline(true)
	if !b.srv.WaitAgent("alice/ws1", 10*time.Second) {
		t.Fatal("agent did not come back")
	}
	if !list()["alice/ws1/echo"] {
		t.Error("agent back but not listed online")
	}
}

// A revoked client is refused at its next hello; enrolling again lifts it.
func TestRevokeClient(t *testing.T) {
	b := newBed(t)
	cert := b.enroll("tcp", "tok-alice-1", "term")
	b.connect("quic", cert)
	b.srv.RevokeClient("alice/term")
	_, err := mesh.Connect(ctxT(t, 15*time.Second), b.srv.Addr(), b.dialOpts("quic", &cert),
		mesh.Hello{Daemon: "term", Kind: mesh.KindClient})
	if err == nil || err.Error() != "console rejected session: revoked: client alice/term was revoked" {
		t.Fatalf("revoked client: %v", err)
	}
	again := b.enroll("quic", "tok-alice-2", "term")
	b.connect("tcp", again)
}
