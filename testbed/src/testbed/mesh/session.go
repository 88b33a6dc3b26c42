package mesh

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"fmt"
	"io"
	"net"
	"time"

	"github.com/hashicorp/yamux"
	quic "github.com/lucas-clemente/quic-go"
)

// Stream is one ordered byte stream of a Session.
type Stream interface {
	io.ReadWriteCloser
	SetDeadline(time.Time) error
	SetReadDeadline(time.Time) error
	SetWriteDeadline(time.Time) error
}

// Session is one authenticated connection carrying streams, over QUIC or
// over TLS/TCP with yamux.
type Session interface {
	OpenStream(ctx context.Context) (Stream, error)
	AcceptStream(ctx context.Context) (Stream, error)
	Close() error
	RemoteAddr() net.Addr
	PeerCertificates() []*x509.Certificate
	// Transport is "quic" or "tcp".
	Transport() string
	// Done is closed when the session has ended.
	Done() <-chan struct{}
}

// QUICConfig is the QUIC setting the mesh peers share: handshake idle
// timeout 10 s, idle timeout 60 s, keep-alive 15 s. Address validation
// (Retry) is off.
func QUICConfig() *quic.Config {
	return &quic.Config{
		HandshakeIdleTimeout:     10 * time.Second,
		MaxIdleTimeout:           60 * time.Second,
		KeepAlivePeriod:          15 * time.Second,
		RequireAddressValidation: func(net.Addr) bool { return false },
		MaxIncomingStreams:       MaxStreams,
	}
}

// MaxStreams is how many streams a peer may open on a QUIC session at once
// (0: quic-go's default, 100). Tests with thousands of connections raise
// it.
var MaxStreams int64

// YamuxConfig is the multiplexer setting the mesh peers share.
func YamuxConfig() *yamux.Config {
	c := yamux.DefaultConfig()
	c.AcceptBacklog = 256
	c.EnableKeepAlive = true
	c.KeepAliveInterval = 15 * time.Second
	c.ConnectionWriteTimeout = 10 * time.Second
	c.MaxStreamWindowSize = 256 * 1024
	c.LogOutput = io.Discard
	return c
}

// --- QUIC ---

type quicSession struct {
	conn quic.Connection
}

// WrapQUIC makes a Session of a QUIC connection.
func WrapQUIC(c quic.Connection) Session { return &quicSession{conn: c} }

func (s *quicSession) OpenStream(ctx context.Context) (Stream, error) {
	st, err := s.conn.OpenStreamSync(ctx)
	if err != nil {
		return nil, err
	}
	return &quicStream{st}, nil
}

func (s *quicSession) AcceptStream(ctx context.Context) (Stream, error) {
	st, err := s.conn.AcceptStream(ctx)
	if err != nil {
		return nil, err
	}
	return &quicStream{st}, nil
}

func (s *quicSession) Close() error          { return s.conn.CloseWithError(0, "") }
func (s *quicSession) RemoteAddr() net.Addr  { return s.conn.RemoteAddr() }
func (s *quicSession) Transport() string     { return "quic" }
func (s *quicSession) Done() <-chan struct{} { return s.conn.Context().Done() }
func (s *quicSession) PeerCertificates() []*x509.Certificate {
	return s.conn.ConnectionState().TLS.PeerCertificates
}

// quicStream's Close ends only the sending direction (FIN); Abort ends both.
type quicStream struct {
	quic.Stream
}

func (q *quicStream) Abort() {
	q.CancelRead(0)
	q.CancelWrite(0)
}

// --- TLS/TCP with yamux ---

type tcpSession struct {
	sess *yamux.Session
	conn *tls.Conn
	done chan struct{}
}

func newTCPSession(conn *tls.Conn, server bool) (Session, error) {
	var ys *yamux.Session
	var err error
	if server {
		ys, err = yamux.Server(conn, YamuxConfig())
	} else {
		ys, err = yamux.Client(conn, YamuxConfig())
	}
	if err != nil {
		return nil, err
	}
	s := &tcpSession{sess: ys, conn: conn, done: make(chan struct{})}
	go func() {
		// The packaged yamux has no close notification; poll cheaply.
		for !ys.IsClosed() {
			time.Sleep(100 * time.Millisecond)
		}
		close(s.done)
	}()
	return s, nil
}

func (s *tcpSession) OpenStream(ctx context.Context) (Stream, error) {
	type result struct {
		st  *yamux.Stream
		err error
	}
	ch := make(chan result, 1)
	go func() {
		st, err := s.sess.OpenStream()
		ch <- result{st, err}
	}()
	select {
	case <-ctx.Done():
		go func() {
			if r := <-ch; r.st != nil {
				r.st.Close()
			}
		}()
		return nil, ctx.Err()
	case r := <-ch:
		if r.err != nil {
			return nil, r.err
		}
		return r.st, nil
	}
}

func (s *tcpSession) AcceptStream(ctx context.Context) (Stream, error) {
	type result struct {
		st  *yamux.Stream
		err error
	}
	ch := make(chan result, 1)
	go func() {
		st, err := s.sess.AcceptStream()
		ch <- result{st, err}
	}()
	select {
	case <-ctx.Done():
		go func() {
			if r := <-ch; r.st != nil {
				r.st.Close()
			}
		}()
		return nil, ctx.Err()
	case r := <-ch:
		if r.err != nil {
			return nil, r.err
		}
		return r.st, nil
	}
}

func (s *tcpSession) Close() error          { return s.sess.Close() }
func (s *tcpSession) RemoteAddr() net.Addr  { return s.conn.RemoteAddr() }
func (s *tcpSession) Transport() string     { return "tcp" }
func (s *tcpSession) Done() <-chan struct{} { return s.done }
func (s *tcpSession) PeerCertificates() []*x509.Certificate {
	return s.conn.ConnectionState().PeerCertificates
}

// abort ends a stream in both directions.
func abort(st Stream) {
	if a, ok := st.(interface{ Abort() }); ok {
		a.Abort()
		return
	}
	st.Close()
}

// --- dialling (used by the agent and by tests as a Go client) ---

// DialOptions configures DialSession.
type DialOptions struct {
	TLS *tls.Config
	// PacketConn, when set, carries the QUIC attempt (shared socket).
	PacketConn net.PacketConn
	// QUICTimeout bounds the QUIC attempt (default 5 s).
	QUICTimeout time.Duration
	// Mode is "auto" (QUIC, then TCP), "quic" or "tcp". Empty means auto.
	Mode string
}

// DialSession connects to a control port or a workstation.
func DialSession(ctx context.Context, addr string, o DialOptions) (Session, error) {
	if o.TLS == nil {
		return nil, errors.New("DialSession requires a TLS config")
	}
	if o.Mode != "tcp" {
		qt := o.QUICTimeout
		if qt <= 0 {
			qt = 5 * time.Second
		}
		qctx, cancel := context.WithTimeout(ctx, qt)
		s, qerr := DialQUIC(qctx, addr, o.TLS, o.PacketConn)
		cancel()
		if qerr == nil || o.Mode == "quic" {
			return s, qerr
		}
		if ctx.Err() != nil {
			return nil, ctx.Err()
		}
		s, terr := DialTCP(ctx, addr, o.TLS)
		if terr != nil {
			return nil, fmt.Errorf("quic: %v; tcp fallback: %w", qerr, terr)
		}
		return s, nil
	}
	return DialTCP(ctx, addr, o.TLS)
}

// DialQUIC dials QUIC with ALPN "quorvel-mux", from pconn when given.
func DialQUIC(ctx context.Context, addr string, tc *tls.Config, pconn net.PacketConn) (Session, error) {
	ua, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, err
	}
	tc = tc.Clone()
	if len(tc.NextProtos) == 0 {
		tc.NextProtos = []string{ALPN}
	}
	host := tc.ServerName
	if host == "" {
		host, _, _ = net.SplitHostPort(addr)
	}
	var c quic.Connection
	if pconn != nil {
		c, err = quic.DialContext(ctx, pconn, ua, host, tc, QUICConfig())
	} else {
		c, err = quic.DialAddrContext(ctx, addr, tc, QUICConfig())
	}
	if err != nil {
		return nil, fmt.Errorf("quic dial %s: %w", addr, err)
	}
	return WrapQUIC(c), nil
}

// DialTCP dials TLS over TCP and starts a yamux client over it.
func DialTCP(ctx context.Context, addr string, tc *tls.Config) (Session, error) {
	d := net.Dialer{Timeout: 10 * time.Second}
	raw, err := d.DialContext(ctx, "tcp", addr)
	if err != nil {
		return nil, fmt.Errorf("dial %s: %w", addr, err)
	}
	tconn := tls.Client(raw, tc)
	if err := tconn.HandshakeContext(ctx); err != nil {
		raw.Close()
		return nil, fmt.Errorf("tls handshake with %s: %w", addr, err)
	}
	s, err := newTCPSession(tconn, false)
	if err != nil {
		tconn.Close()
		return nil, err
	}
	return s, nil
}
