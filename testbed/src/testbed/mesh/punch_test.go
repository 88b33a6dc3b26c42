package mesh_test

import (
	"context"
	"crypto/tls"
	"strings"
	"testing"
	"time"

	"testbed/mesh"
)

// punchClient is a Go mesh client that does what an attach does: one UDP
// socket for the QUIC control session, the probes and the direct dial.
type punchClient struct {
	pc   *mesh.SplitConn
	ctrl *mesh.Control
	tls  tls.Certificate
}

func newPunchClient(t *testing.T, b *bed, user string) *punchClient {
	t.Helper()
	pc, err := mesh.ListenSplit("127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { pc.Close() })
	token := map[string]string{"alice": "tok-alice-1", "bob": "tok-bob-1"}[user]
	cert := b.enroll("tcp", token, "term")
	o := b.dialOpts("quic", &cert)
	o.PacketConn = pc
	c, err := mesh.Connect(ctxT(t, 10*time.Second), b.srv.Addr(), o,
		mesh.Hello{Daemon: "term", Kind: mesh.KindClient, Candidates: []string{pc.LocalAddr().String()}})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { c.Close() })
	return &punchClient{pc: pc, ctrl: c, tls: cert}
}

// awaitPunch sends punch_req for peer and returns the "punch" answer.
func (p *punchClient) awaitPunch(t *testing.T, peer string) mesh.Punch {
	t.Helper()
	if err := p.ctrl.Codec.Send(mesh.TypePunchReq, mesh.PunchReq{Peer: peer}); err != nil {
		t.Fatal(err)
	}
	p.ctrl.Ctrl.SetReadDeadline(time.Now().Add(5 * time.Second))
	for {
		env, err := p.ctrl.Codec.Recv()
		if err != nil {
			t.Fatalf("waiting for punch: %v", err)
		}
		if env.Type == mesh.TypePunch {
			var pu mesh.Punch
			if err := env.Unmarshal(&pu); err != nil {
				t.Fatal(err)
			}
			return pu
		}
	}
}

// awaitProbe waits for a probe carrying nonce and returns its sender.
func (p *punchClient) awaitProbe(t *testing.T, nonce string) string {
	t.Helper()
	deadline := time.Now().Add(5 * time.Second)
	for time.Now().Before(deadline) {
		d, ok := p.pc.ReadOther(time.Until(deadline))
		if !ok {
			break
		}
		if n, ok := mesh.DecodeProbe(d.Data); ok && n == nonce {
			return d.From.String()
		}
	}
	t.Fatalf("no probe with nonce %s", nonce)
	return ""
}

func TestPunchAndDirectPath(t *testing.T) {
	b := newBed(t)
	pc := newPunchClient(t, b, "alice")
	since := b.seq()
	pu := pc.awaitPunch(t, "alice/ws1")
	if pu.Role != "dial" || pu.Peer != "alice/ws1" || pu.Nonce == "" {
		t.Fatalf("punch %+v", pu)
	}
	agentAddr := b.ag.UDPAddr()
	found := false
	for _, c := range pu.Candidates {
		found = found || c == agentAddr
	}
	if !found {
		t.Fatalf("punch candidates %v lack the agent's %s", pu.Candidates, agentAddr)
	}

	// The agent probes our socket with the same nonce.
	if from := pc.awaitProbe(t, pu.Nonce); from != agentAddr {
		t.Errorf("probe came from %s, want %s", from, agentAddr)
	}
	// Our probe reaches the agent, which records it.
	if err := pc.pc.SendTo(agentAddr, mesh.EncodeProbe(pu.Nonce)); err != nil {
		t.Fatal(err)
	}
	b.waitEvent(since, "probe_received", func(e mesh.Event) bool {
		return e.Event == "probe_received" && e.Nonce == pu.Nonce && e.Remote == pc.pc.LocalAddr().String()
	})

	// The direct QUIC connection from the same socket, checked like a mesh
	// client checks a workstation.
	direct := dialPeer(t, b, pc, "alice/ws1", agentAddr)
	st, err := mesh.OpenTarget(ctxT(t, 10*time.Second), direct, "alice/ws1/echo")
	if err != nil {
		t.Fatal(err)
	}
	echoRoundTrip(t, st, 256<<10)
	st.Close()

	e := b.waitEvent(since, "punch_req", func(e mesh.Event) bool { return e.Event == "punch_req" })
	if e.Peer != "alice/ws1" || e.Identity != "alice/term" || e.Result != "ok" || e.Ms == 0 {
		t.Errorf("punch_req event %+v", e)
	}
	e = b.waitEvent(since, "agent punch", func(e mesh.Event) bool { return e.Event == "probe_sent" })
	if e.Nonce != pu.Nonce || len(e.Candidates) == 0 || e.Candidates[0] != pc.pc.LocalAddr().String() {
		t.Errorf("probe_sent event %+v", e)
	}
	e = b.waitEvent(since, "direct stream", func(e mesh.Event) bool { return e.Event == "stream" })
	if e.Path != "direct" || e.Target != "alice/ws1/echo" || e.Identity != "alice/term" || e.Result != "ok" {
		t.Errorf("stream event %+v", e)
	}
}

func dialPeer(t *testing.T, b *bed, pc *punchClient, peer, addr string) mesh.Session {
	t.Helper()
	s, err := dialPeerErr(b, pc, peer, addr)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { s.Close() })
	return s
}

func dialPeerErr(b *bed, pc *punchClient, peer, addr string) (mesh.Session, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	return mesh.DialQUIC(ctx, addr, mesh.PeerTLS(pc.tls, b.ca.Pool, peer), pc.pc)
}

func TestPunchRefusals(t *testing.T) {
	b := newBed(t)
	alice := newPunchClient(t, b, "alice")
	agentAddr := b.ag.UDPAddr()

	t.Run("peer certificate switches", func(t *testing.T) {
		since := b.seq()
		defer func() {
			for _, e := range b.log.Since(since) {
				if e.Event == "direct_connect" {
					t.Errorf("a refused peer check still reached the agent: %+v", e)
				}
			}
		}()
		for sw, want := range map[string]string{
			"wrong-name":  `peer is "alice/not-ws1", expected "alice/ws1"`,
			"self-signed": "peer certificate not CA-vouched",
		} {
			b.sw.Set(mesh.Switches{PeerCert: sw})
			_, err := dialPeerErr(b, alice, "alice/ws1", agentAddr)
			if err == nil || !strings.Contains(err.Error(), want) {
				t.Errorf("%s: %v, want %q", sw, err, want)
			}
		}
		b.sw.Set(mesh.Switches{})
	})

	t.Run("no punch switch", func(t *testing.T) {
		b.sw.Set(mesh.Switches{NoPunch: true})
		defer b.sw.Set(mesh.Switches{})
		since := b.seq()
		alice.ctrl.Codec.Send(mesh.TypePunchReq, mesh.PunchReq{Peer: "alice/ws1"})
		b.waitEvent(since, "ignored punch_req", func(e mesh.Event) bool { return e.Event == "punch_req" && e.Result == "ignored" })
		alice.ctrl.Ctrl.SetReadDeadline(time.Now().Add(time.Second))
		if env, err := alice.ctrl.Codec.Recv(); err == nil {
			t.Errorf("got %s with punching off", env.Type)
		}
	})

	t.Run("another user", func(t *testing.T) {
		bob := newPunchClient(t, b, "bob")
		since := b.seq()
		bob.ctrl.Codec.Send(mesh.TypePunchReq, mesh.PunchReq{Peer: "alice/ws1"})
		b.waitEvent(since, "forbidden punch_req", func(e mesh.Event) bool { return e.Event == "punch_req" && e.Result == "forbidden" })
		// The agent turns bob away even when he dials it directly.
		s, err := dialPeerErr(b, bob, "alice/ws1", agentAddr)
		if err == nil {
			defer s.Close()
			st, err := mesh.OpenTarget(ctxT(t, 5*time.Second), s, "alice/ws1/echo")
			if err == nil {
				st.Write([]byte("x"))
				st.SetReadDeadline(time.Now().Add(5 * time.Second))
				if n, _ := st.Read(make([]byte, 1)); n != 0 {
					t.Error("agent served another user's client")
				}
			}
		}
		b.waitEvent(since, "forbidden direct_connect", func(e mesh.Event) bool {
			return e.Event == "direct_connect" && e.Result == "forbidden" && e.Identity == "bob/term"
		})
	})
}
