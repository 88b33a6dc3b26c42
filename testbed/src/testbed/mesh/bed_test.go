package mesh_test

import (
	"context"
	"crypto/tls"
	"os"
	"testing"
	"time"

	"testbed/agent"
	"testbed/mesh"
)

// bed is one control listener with one agent "alice/ws1" serving an echo
// app, and enrolment tokens for alice and bob.
type bed struct {
	t   *testing.T
	ca  *mesh.CA
	log *mesh.EventLog
	sw  *mesh.SwitchBoard
	srv *mesh.Server
	ag  *agent.Agent
}

const apiToken = "test-api-token"

func init() {
	// quic-go cannot size the buffers of a shared socket; the note is noise.
	os.Setenv("QUIC_GO_DISABLE_RECEIVE_BUFFER_WARNING", "true")
}

func newBed(t *testing.T, apps ...agent.App) *bed {
	t.Helper()
	return newBedWith(t, nil, apps...)
}

// newBedWith lets mod change the listener's options first.
func newBedWith(t *testing.T, mod func(*mesh.Options), apps ...agent.App) *bed {
	t.Helper()
	ca, err := mesh.NewCA()
	if err != nil {
		t.Fatal(err)
	}
	b := &bed{t: t, ca: ca, log: mesh.NewEventLog(nil), sw: mesh.NewSwitchBoard(mesh.Switches{})}
	opts := mesh.Options{CA: ca, APITokens: []string{apiToken}, Switches: b.sw, Log: b.log,
		JoinTokens: map[string]string{"tok-alice-1": "alice", "tok-alice-2": "alice", "tok-alice-3": "alice", "tok-bob-1": "bob"},
		Offline: []mesh.WorkstationRef{
			{Target: "alice/old/shell", Daemon: "old", App: "shell", State: "active"},
			{Target: "bob/bws/shell", Daemon: "bws", App: "shell", State: "active"},
		}}
	if mod != nil {
		mod(&opts)
	}
	b.srv, err = mesh.New(opts)
	if err != nil {
		t.Fatal(err)
	}
	if err := b.srv.Start(); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { b.srv.Close() })
	apps = append(apps, agent.App{Name: "echo", Kind: "echo"}) // the first app is the listed one
	b.ag, err = agent.New(agent.Options{Key: "alice/ws1", ControlAddr: b.srv.Addr(), CA: ca, Apps: apps, Switches: b.sw, Log: b.log})
	if err != nil {
		t.Fatal(err)
	}
	b.srv.ExemptUDP(b.ag.UDPAddr())
	b.ag.Start()
	t.Cleanup(func() { b.ag.Close() })
	if !b.srv.WaitAgent("alice/ws1", 10*time.Second) {
		t.Fatal("agent did not come online")
	}
	return b
}

func ctxT(t *testing.T, d time.Duration) context.Context {
	ctx, cancel := context.WithTimeout(context.Background(), d)
	t.Cleanup(cancel)
	return ctx
}

func (b *bed) dialOpts(mode string, cert *tls.Certificate) mesh.DialOptions {
	return mesh.DialOptions{TLS: mesh.ClientTLS(b.ca.Pool, b.srv.Addr(), cert), Mode: mode}
}

// enroll enrols name with token over mode and returns its certificate.
func (b *bed) enroll(mode, token, name string) tls.Certificate {
	b.t.Helper()
	cert, _, err := mesh.Enroll(ctxT(b.t, 15*time.Second), b.srv.Addr(), b.dialOpts(mode, nil), token, name)
	if err != nil {
		b.t.Fatalf("enroll %s over %s: %v", name, mode, err)
	}
	return cert
}

// connect opens a mesh session with cert.
func (b *bed) connect(mode string, cert tls.Certificate, cands ...string) *mesh.Control {
	b.t.Helper()
	c, err := mesh.Connect(ctxT(b.t, 15*time.Second), b.srv.Addr(), b.dialOpts(mode, &cert),
		mesh.Hello{Daemon: "term", Kind: mesh.KindClient, Candidates: cands})
	if err != nil {
		b.t.Fatalf("connect over %s: %v", mode, err)
	}
	b.t.Cleanup(func() { c.Close() })
	return c
}

// waitEvent waits for an event after seq that match accepts.
func (b *bed) waitEvent(since int64, what string, match func(mesh.Event) bool) mesh.Event {
	b.t.Helper()
	e, ok := b.log.WaitFor(since, 10*time.Second, match)
	if !ok {
		b.t.Fatalf("no %s event; log: %+v", what, b.log.Since(since))
	}
	return e
}

func (b *bed) seq() int64 {
	ev := b.log.Since(0)
	return int64(len(ev))
}
