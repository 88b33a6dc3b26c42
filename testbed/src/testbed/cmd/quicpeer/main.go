// quicpeer is an independent QUIC server (quic-go) for interop tests and
// benchmarks of our QUIC client, and a probe partner for the shared peer
// socket.
//
// It prints "ADDR host:port" on standard output once it listens, then one
// line per event:
//
//	CONN alpn=<protocol> client=<common name or ->   a handshake completed
//	PROBE <nonce> <from>                             a probe datagram arrived
//	CLOSED <error>                                   a connection ended
//
// Every stream starts with one command line:
//
//	echo            copy everything back until end of stream, then close
//	sink            read until end of stream, print "SINK <bytes>", answer
//	                "<bytes> <sha256>\n", close
//	source N        send N pattern bytes (byte i is i%251), then close
//	check           read until end of stream, checking the same pattern; print
//	                "CHECK <bytes> ok" or "CHECK <bytes> bad at <offset>"
//	finfirst        send "hello", close the sending side, keep reading
//	reset           abort both directions of the stream with code 7
//	closeconn       close the connection with application code 0x42
//	silence         stop answering: drop every datagram from now on; print
//	                "SILENT"
//	hold            read and discard until end of stream, never answer
//	stall           print "STALL", then never read the stream again: its
//	                window stays as it is until the connection ends
//	openback        open a stream towards the client, send "hi from the
//	                server" on it and close it; then close this stream
//	openreset N     N times: open a stream towards the client, send one byte
//	                and abort both directions with code 7; then open one more
//	                stream, send "last" on it and close it; answer "done N\n"
//	                (N counting only the streams that could be opened), close
//
// The -loss option drops that fraction of 1-RTT (short header) QUIC datagrams
// in each direction at random, so a client's loss recovery is exercised on
// loopback. Handshake packets always pass: the handshake's own time limit
// would otherwise make such tests fail now and then by chance.
//
// The -probe-to option sends probes (00 "qvp1" nonce) from the server's own
// socket every 50 ms, so a client learns the server's address from them.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"math/big"
	mrand "math/rand"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var out = struct {
	sync.Mutex
	w *bufio.Writer
}{w: bufio.NewWriter(os.Stdout)}

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Fprintf(out.w, format+"\n", args...)
	out.w.Flush()
}

var probeMagic = []byte{0x00, 'q', 'v', 'p', '1'}

// splitConn hands QUIC datagrams (first byte with bit 0x40) to quic-go and
// handles every other datagram as a probe. It hides the *net.UDPConn so that
// quic-go cannot bypass ReadFrom.
type splitConn struct {
	udp       *net.UDPConn
	silent    int32
	probeEcho bool
	loss      float64 // fraction of 1-RTT datagrams dropped each way

	mu  sync.Mutex
	rnd *mrand.Rand
}

// drop says whether to lose the QUIC datagram b.
func (s *splitConn) drop(b []byte) bool {
	if s.loss <= 0 || len(b) == 0 || b[0]&0x80 != 0 {
		return false
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.rnd.Float64() < s.loss
}

func (s *splitConn) ReadFrom(b []byte) (int, net.Addr, error) {
	for {
		n, from, err := s.udp.ReadFromUDP(b)
		if err != nil {
			return n, from, err
		}
		if atomic.LoadInt32(&s.silent) != 0 {
			continue
		}
		if n > 0 && b[0]&0x40 != 0 {
			if s.drop(b[:n]) {
				continue
			}
			return n, from, nil
		}
		if n >= len(probeMagic) && bytes.Equal(b[:len(probeMagic)], probeMagic) {
			say("PROBE %s %s", string(b[len(probeMagic):n]), from)
			if s.probeEcho {
				s.udp.WriteToUDP(b[:n], from)
			}
		} else {
			say("JUNK %d %s", n, from)
		}
	}
}

func (s *splitConn) WriteTo(b []byte, addr net.Addr) (int, error) {
	if atomic.LoadInt32(&s.silent) != 0 || (len(b) > 0 && b[0]&0x40 != 0 && s.drop(b)) {
		return len(b), nil
	}
	return s.udp.WriteTo(b, addr)
}

// SetReadBuffer and SetWriteBuffer let quic-go size the socket's buffers.
func (s *splitConn) SetReadBuffer(n int) error          { return s.udp.SetReadBuffer(n) }
func (s *splitConn) SetWriteBuffer(n int) error         { return s.udp.SetWriteBuffer(n) }
func (s *splitConn) Close() error                       { return s.udp.Close() }
func (s *splitConn) LocalAddr() net.Addr                { return s.udp.LocalAddr() }
func (s *splitConn) SetDeadline(t time.Time) error      { return s.udp.SetDeadline(t) }
func (s *splitConn) SetReadDeadline(t time.Time) error  { return s.udp.SetReadDeadline(t) }
func (s *splitConn) SetWriteDeadline(t time.Time) error { return s.udp.SetWriteDeadline(t) }

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "listen address")
	caOut := flag.String("ca-out", "", "write the CA certificate (PEM) here")
	clientCA := flag.String("client-ca", "", "require a client certificate issued by the CA in this PEM file")
	certCN := flag.String("cert-cn", "127.0.0.1", "common name of the server certificate")
	selfSigned := flag.Bool("self-signed", false, "present a self-signed server certificate")
	alpn := flag.String("alpn", "quorvel-mux", "accepted ALPN protocols, comma-separated")
	idle := flag.Duration("idle", 0, "maximum idle timeout (0: quic-go's default)")
	keepAlive := flag.Duration("keepalive", 0, "keep-alive period (0: none)")
	maxStreams := flag.Int64("max-streams", 0, "bidirectional streams the client may open at once (0: default)")
	retry := flag.Bool("retry", false, "validate the client's address with a Retry packet")
	probeEcho := flag.Bool("probe-echo", false, "send every probe back to its sender")
	probeTo := flag.String("probe-to", "", "send probes to this address every 50 ms")
	probeNonce := flag.String("probe-nonce", "", "nonce of the probes sent with -probe-to")
	loss := flag.Float64("loss", 0, "fraction of 1-RTT QUIC datagrams to drop in each direction (0 to 1)")
	flag.Parse()

	ua, err := net.ResolveUDPAddr("udp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	udp, err := net.ListenUDP("udp", ua)
	if err != nil {
		log.Fatal(err)
	}
	sc := &splitConn{udp: udp, probeEcho: *probeEcho, loss: *loss,
		rnd: mrand.New(mrand.NewSource(time.Now().UnixNano()))}

	tlsConf, caPEM := tlsConfig(*certCN, *selfSigned)
	if *caOut != "" {
		if err := ioutil.WriteFile(*caOut, caPEM, 0o644); err != nil {
			log.Fatal(err)
		}
	}
	tlsConf.NextProtos = strings.Split(*alpn, ",")
	if *clientCA != "" {
		pemText, err := ioutil.ReadFile(*clientCA)
		if err != nil {
			log.Fatal(err)
		}
		pool := x509.NewCertPool()
		if !pool.AppendCertsFromPEM(pemText) {
			log.Fatal("no certificates in ", *clientCA)
		}
		tlsConf.ClientCAs = pool
		tlsConf.ClientAuth = tls.RequireAndVerifyClientCert
	}
	conf := &quic.Config{
		MaxIdleTimeout:     *idle,
		KeepAlivePeriod:    *keepAlive,
		MaxIncomingStreams: *maxStreams,
	}
	if *retry {
		conf.RequireAddressValidation = func(net.Addr) bool { return true }
	}
	ln, err := quic.Listen(sc, tlsConf, conf)
	if err != nil {
		log.Fatal(err)
	}
	if *probeTo != "" {
		go func() {
			to, err := net.ResolveUDPAddr("udp", *probeTo)
			if err != nil {
				log.Fatal(err)
			}
			p := append(append([]byte{}, probeMagic...), *probeNonce...)
			for {
				udp.WriteToUDP(p, to)
				time.Sleep(50 * time.Millisecond)
			}
		}()
	}
	say("ADDR %s", udp.LocalAddr().String())
	for {
		c, err := ln.Accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		go serve(c, sc)
	}
}

func serve(c quic.Connection, sc *splitConn) {
	st := c.ConnectionState().TLS
	client := "-"
	if len(st.PeerCertificates) > 0 {
		client = st.PeerCertificates[0].Subject.CommonName
	}
	say("CONN alpn=%s client=%s", st.NegotiatedProtocol, client)
	for {
		s, err := c.AcceptStream(context.Background())
		if err != nil {
			say("CLOSED %v", err)
			return
		}
		go handle(c, s, sc)
	}
}

func handle(c quic.Connection, st quic.Stream, sc *splitConn) {
	r := bufio.NewReader(st)
	line, err := r.ReadString('\n')
	if err != nil {
		st.Close()
		return
	}
	fields := strings.Fields(line)
	if len(fields) == 0 {
		st.Close()
		return
	}
	switch fields[0] {
	case "echo":
		io.Copy(st, r)
		st.Close()
	case "sink":
		h := sha256.New()
		n, _ := io.Copy(h, r)
		say("SINK %d", n)
		fmt.Fprintf(st, "%d %s\n", n, hex.EncodeToString(h.Sum(nil)))
		st.Close()
	case "source":
		n, _ := strconv.ParseInt(fields[1], 10, 64)
		buf := make([]byte, 64*1024)
		var sent int64
		for sent < n {
			k := int64(len(buf))
			if n-sent < k {
				k = n - sent
			}
			for i := int64(0); i < k; i++ {
				buf[i] = byte((sent + i) % 251)
			}
			if _, err := st.Write(buf[:k]); err != nil {
				return
			}
			sent += k
		}
		st.Close()
	case "check":
		buf := make([]byte, 64*1024)
		var got int64
		bad := int64(-1)
		for {
			n, err := r.Read(buf)
			for i := 0; i < n && bad < 0; i++ {
				if buf[i] != byte((got+int64(i))%251) {
					bad = got + int64(i)
				}
			}
			got += int64(n)
			if err != nil {
				break
			}
		}
		if bad >= 0 {
			say("CHECK %d bad at %d", got, bad)
		} else {
			say("CHECK %d ok", got)
		}
		st.Close()
	case "finfirst":
		st.Write([]byte("hello"))
		st.Close()
		io.Copy(ioutil.Discard, r)
	case "reset":
		st.CancelWrite(7)
		st.CancelRead(7)
	case "closeconn":
		c.CloseWithError(0x42, "bye")
	case "silence":
		atomic.StoreInt32(&sc.silent, 1)
		say("SILENT")
	case "hold":
		io.Copy(ioutil.Discard, r)
	case "stall":
		say("STALL")
		<-c.Context().Done()
	case "openreset":
		n, _ := strconv.Atoi(fields[1])
		done := 0
		for ; done < n; done++ {
			ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
			s2, err := c.OpenStreamSync(ctx)
			cancel()
			if err != nil {
				break
			}
			s2.Write([]byte{'x'})
			s2.CancelWrite(7)
			s2.CancelRead(7)
		}
		if s2, err := c.OpenStreamSync(context.Background()); err == nil {
			s2.Write([]byte("last"))
			s2.Close()
		}
		fmt.Fprintf(st, "done %d\n", done)
		st.Close()
	case "openback":
		if s2, err := c.OpenStreamSync(context.Background()); err == nil {
			s2.Write([]byte("hi from the server"))
			s2.Close()
		}
		st.Close()
	default:
		st.Close()
	}
}

// tlsConfig makes a CA and a server certificate named cn (with 127.0.0.1 and
// localhost as alternative names), or a self-signed one. The PEM returned is
// the CA (or the self-signed certificate).
func tlsConfig(cn string, selfSigned bool) (*tls.Config, []byte) {
	caKey, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	caTmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "quicpeer test CA"},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageCertSign,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTmpl, caTmpl, &caKey.PublicKey, caKey)
	if err != nil {
		log.Fatal(err)
	}
	ca, _ := x509.ParseCertificate(caDER)
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(2),
		Subject:      pkix.Name{CommonName: cn},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		IPAddresses:  []net.IP{net.ParseIP("127.0.0.1")},
		DNSNames:     []string{"localhost"},
	}
	parent, signer := ca, caKey
	if selfSigned {
		parent, signer = tmpl, key
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, parent, &key.PublicKey, signer)
	if err != nil {
		log.Fatal(err)
	}
	cfg := &tls.Config{
		MinVersion:   tls.VersionTLS13,
		Certificates: []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: key}},
	}
	if selfSigned {
		return cfg, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
	}
	return cfg, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER})
}
