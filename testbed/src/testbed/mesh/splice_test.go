package mesh_test

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"io"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"

	"testbed/mesh"
)

// quicPair is a QUIC connection over loopback: the dialler's end and the
// listener's, the listener allowing maxStreams incoming streams.
func quicPair(t *testing.T, ca *mesh.CA, maxStreams int64) (dialled, accepted quic.Connection) {
	t.Helper()
	cert, err := ca.ServerCert()
	if err != nil {
		t.Fatal(err)
	}
	pool := x509.NewCertPool()
	pool.AddCert(ca.Cert)
	cfg := mesh.QUICConfig()
	cfg.MaxIncomingStreams = maxStreams
	ln, err := quic.ListenAddr("127.0.0.1:0", &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{mesh.ALPN}}, cfg)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	ctx := ctxT(t, 20*time.Second)
	got := make(chan quic.Connection, 1)
	go func() {
		c, err := ln.Accept(ctx)
		if err != nil {
			close(got)
			return
		}
		got <- c
	}()
	dialled, err = quic.DialAddrContext(ctx, ln.Addr().String(), &tls.Config{RootCAs: pool, ServerName: "localhost", NextProtos: []string{mesh.ALPN}}, mesh.QUICConfig())
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { dialled.CloseWithError(0, "") })
	accepted, ok := <-got
	if !ok {
		t.Fatal("no connection accepted")
	}
	t.Cleanup(func() { accepted.CloseWithError(0, "") })
	return dialled, accepted
}

// A client ends its stream (FIN) and stops reading (STOP_SENDING) while the
// agent's reply is still on its way: the relay's write of the reply fails
// and Splice aborts. The agent's stream, whose FIN the relay had already
// sent, must still end there so that the agent gives the stream back: the
// packaged quic-go never completes a stream that receives RESET_STREAM after
// a FIN it has not yet read, so the agent would be one stream short for the
// rest of the connection.
func TestSpliceAbortLeavesTheAgentItsStream(t *testing.T) {
	ca, err := mesh.NewCA()
	if err != nil {
		t.Fatal(err)
	}
	client, consoleSide := quicPair(t, ca, 100)
	consoleOut, agent := quicPair(t, ca, 1)
	ctx := ctxT(t, 20*time.Second)

	cs, err := client.OpenStreamSync(ctx)
	if err != nil {
		t.Fatal(err)
	}
	if _, err := cs.Write([]byte("ping")); err != nil {
		t.Fatal(err)
	}
	in, err := mesh.WrapQUIC(consoleSide).AcceptStream(ctx)
	if err != nil {
		t.Fatal(err)
	}
	out, err := mesh.WrapQUIC(consoleOut).OpenStream(ctx)
	if err != nil {
		t.Fatal(err)
	}
	spliced := make(chan struct{})
	go func() {
		mesh.Splice(in, out)
		close(spliced)
	}()
	as, err := agent.AcceptStream(ctx)
	if err != nil {
		t.Fatal(err)
	}
	buf := make([]byte, 4)
	if _, err := io.ReadFull(as, buf); err != nil {
		t.Fatal(err)
	}
	// The client goes away before the reply: STOP_SENDING and FIN.
	cs.CancelRead(0)
	cs.Close()
	// The relay's copy towards the agent ends (FIN) once the client's FIN
	// is in; after the client's STOP_SENDING the reply cannot be written.
	// Wait for the relay to see it before the agent reads again.
	select {
	case <-in.(quic.Stream).Context().Done():
	case <-ctx.Done():
		t.Fatal("the client's STOP_SENDING never reached the relay")
	}
	if _, err := as.Write([]byte("pong")); err != nil {
		t.Fatal(err)
	}
	select {
	case <-spliced:
	case <-ctx.Done():
		t.Fatal("Splice did not end")
	}
	// Whatever reached the agent (the FIN alone, or the FIN and then the
	// relay's stop), the agent ends its stream as runUDP does.
	select {
	case <-as.Context().Done():
	case <-ctx.Done():
		t.Fatal("the relay's STOP_SENDING never reached the agent")
	}
	io.Copy(io.Discard, as)
	as.Close()

	octx, cancel := context.WithTimeout(ctx, 10*time.Second)
	defer cancel()
	next, err := consoleOut.OpenStreamSync(octx)
	if err != nil {
		t.Fatalf("the agent never gave the relayed stream back: %v", err)
	}
	next.Close()
}
