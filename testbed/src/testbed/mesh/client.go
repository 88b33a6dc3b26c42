package mesh

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"encoding/pem"
	"errors"
	"fmt"
	"net"
	"time"
)

// A small Go mesh client, used by the testbed's own tests and usable by
// others to drive the listener without the programs under test.

// ClientTLS is the TLS configuration of a client of the control port: the
// CA as the only root, the server name taken from addr's host, and cert
// when given.
func ClientTLS(pool *x509.CertPool, addr string, cert *tls.Certificate) *tls.Config {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		host = addr
	}
	tc := &tls.Config{MinVersion: tls.VersionTLS13, RootCAs: pool, ServerName: host}
	if cert != nil {
		tc.Certificates = []tls.Certificate{*cert}
	}
	return tc
}

// Control is an open control session.
type Control struct {
	Sess    Session
	Ctrl    Stream
	Codec   *Codec
	HelloOK HelloOK
}

// Close ends the session.
func (c *Control) Close() error { return c.Sess.Close() }

// ErrRejected is wrapped by Connect when the listener answers "error".
var ErrRejected = errors.New("console rejected session")

// Connect dials addr, opens the control stream and exchanges hello.
func Connect(ctx context.Context, addr string, o DialOptions, hello Hello) (*Control, error) {
	sess, err := DialSession(ctx, addr, o)
	if err != nil {
		return nil, err
	}
	c, err := Greet(ctx, sess, hello)
	if err != nil {
		sess.Close()
		return nil, err
	}
	return c, nil
}

// Greet opens the control stream on sess and exchanges hello.
func Greet(ctx context.Context, sess Session, hello Hello) (*Control, error) {
	st, err := sess.OpenStream(ctx)
	if err != nil {
		return nil, fmt.Errorf("open control stream: %w", err)
	}
	codec := NewCodec(st)
	deadline := time.Now().Add(10 * time.Second)
	if d, ok := ctx.Deadline(); ok && d.Before(deadline) {
		deadline = d
	}
	st.SetDeadline(deadline)
	if err := codec.Send(TypeHello, hello); err != nil {
		return nil, err
	}
	env, err := codec.Recv()
	if err != nil {
		return nil, fmt.Errorf("hello reply: %w", err)
	}
	st.SetDeadline(time.Time{})
	switch env.Type {
	case TypeHelloOK:
		var ok HelloOK
		if err := env.Unmarshal(&ok); err != nil {
			return nil, fmt.Errorf("unexpected reply %s to hello", env.Type)
		}
		return &Control{Sess: sess, Ctrl: st, Codec: codec, HelloOK: ok}, nil
	case TypeError:
		var e Error
		env.Unmarshal(&e)
		return nil, fmt.Errorf("%w: %s: %s", ErrRejected, e.Code, e.Message)
	}
	return nil, fmt.Errorf("unexpected reply %s to hello", env.Type)
}

// Enroll creates a key, enrols it with a join token and returns the key
// and the issued certificate as a TLS certificate.
func Enroll(ctx context.Context, addr string, o DialOptions, token, name string) (tls.Certificate, HelloOK, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, HelloOK{}, err
	}
	pub, err := x509.MarshalPKIXPublicKey(&key.PublicKey)
	if err != nil {
		return tls.Certificate{}, HelloOK{}, err
	}
	c, err := Connect(ctx, addr, o, Hello{Token: token, Daemon: name, Kind: KindClient, PubKey: pub})
	if err != nil {
		return tls.Certificate{}, HelloOK{}, err
	}
	defer c.Close()
	if c.HelloOK.CertPEM == "" {
		return tls.Certificate{}, c.HelloOK, errors.New("no certificate issued")
	}
	cert, err := keyCert([]byte(c.HelloOK.CertPEM), key)
	return cert, c.HelloOK, err
}

// Request sends one request and reads one reply.
func (c *Control) Request(typ string, payload interface{}) (Envelope, error) {
	c.Ctrl.SetDeadline(time.Now().Add(10 * time.Second))
	defer c.Ctrl.SetDeadline(time.Time{})
	if err := c.Codec.Send(typ, payload); err != nil {
		return Envelope{}, err
	}
	return c.Codec.Recv()
}

// OpenTarget opens a data stream for target on sess (the control session
// for the relay, or a direct session).
func OpenTarget(ctx context.Context, sess Session, target string) (Stream, error) {
	st, err := sess.OpenStream(ctx)
	if err != nil {
		return nil, err
	}
	if err := WriteHeader(st, TypeOpenStream, OpenStream{Target: target}); err != nil {
		st.Close()
		return nil, err
	}
	return st, nil
}

// PeerTLS is the TLS configuration a client uses towards a workstation:
// its own certificate, server name "quorvel-peer", and the peer accepted
// only when its certificate chains to pool and names peer.
func PeerTLS(cert tls.Certificate, pool *x509.CertPool, peer string) *tls.Config {
	return &tls.Config{
		MinVersion:         tls.VersionTLS13,
		ServerName:         "quorvel-peer",
		Certificates:       []tls.Certificate{cert},
		InsecureSkipVerify: true,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			return VerifyPeer(pool, peer, raw)
		},
	}
}

// CertPEMOf returns the PEM of a TLS certificate's
// leaf, for tests that build client state directories.
func CertPEMOf(c tls.Certificate) []byte {
	return pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: c.Certificate[0]})
}

// KeyPEMOf returns the SEC 1 PEM of an ECDSA certificate key.
func KeyPEMOf(c tls.Certificate) ([]byte, error) {
	k, ok := c.PrivateKey.(*ecdsa.PrivateKey)
	if !ok {
		return nil, errors.New("not an ECDSA key")
	}
	der, err := x509.MarshalECPrivateKey(k)
	if err != nil {
		return nil, err
	}
	return pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: der}), nil
}

// SendHeartbeats sends a heartbeat on the control stream every interval
// until ctx ends; a failed send is passed to errc and ends the loop.
func (c *Control) SendHeartbeats(ctx context.Context, every time.Duration, errc chan<- error) {
	t := time.NewTicker(every)
	defer t.Stop()
	for {
		select {
		case <-ctx.Done():
			return
		case <-t.C:
			if err := c.Codec.Send(TypeHeartbeat, Heartbeat{}); err != nil {
				errc <- err
				return
			}
		}
	}
}
