// muxpeer is an independent yamux server (hashicorp yamux over Go's
// crypto/tls, or over plain TCP) for interop tests of our yamux client.
//
// It prints "ADDR host:port" on standard output once it listens. Every
// stream starts with one command line:
//
//	echo            copy everything back until end of stream, then close
//	sink            read until end of stream, answer "<bytes> <sha256>\n", close
//	source N        send N pattern bytes (byte i is i%251), then close
//	finfirst        send "hello", close at once, then drop whatever arrives
//	goaway          send a go-away for the session, then echo
//	closeconn       close the whole connection
//	hold            read and discard until end of stream, never answer
//
// With -ping-every, the server pings the client on that interval and prints
// "PING ok" or "PING failed: ..." for each.
package main

import (
	"bufio"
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
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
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

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "listen address")
	plain := flag.Bool("plain", false, "plain TCP, no TLS")
	caOut := flag.String("ca-out", "", "write the CA certificate (PEM) here")
	pingEvery := flag.Duration("ping-every", 0, "ping the client on this interval")
	flag.Parse()

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	if !*plain {
		cfg, caPEM := tlsConfig()
		if *caOut != "" {
			if err := ioutil.WriteFile(*caOut, caPEM, 0o644); err != nil {
				log.Fatal(err)
			}
		}
		ln = tls.NewListener(ln, cfg)
	}
	say("ADDR %s", ln.Addr().String())
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go serve(c, *pingEvery)
	}
}

func serve(c net.Conn, pingEvery time.Duration) {
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = ioutil.Discard
	cfg.EnableKeepAlive = false
	sess, err := yamux.Server(c, cfg)
	if err != nil {
		log.Print(err)
		return
	}
	if pingEvery > 0 {
		go func() {
			for !sess.IsClosed() {
				time.Sleep(pingEvery)
				if _, err := sess.Ping(); err != nil {
					if !sess.IsClosed() {
						say("PING failed: %v", err)
					}
					return
				}
				say("PING ok")
			}
		}()
	}
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go handle(sess, c, st)
	}
}

func handle(sess *yamux.Session, c net.Conn, st *yamux.Stream) {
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
	case "finfirst":
		st.Write([]byte("hello"))
		st.Close()
		io.Copy(ioutil.Discard, r)
	case "goaway":
		sess.GoAway()
		io.Copy(st, r)
		st.Close()
	case "closeconn":
		c.Close()
	case "hold":
		io.Copy(ioutil.Discard, r)
	default:
		st.Close()
	}
}

// tlsConfig makes a CA and a server certificate for 127.0.0.1/localhost.
func tlsConfig() (*tls.Config, []byte) {
	caKey, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	caTmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "muxpeer test CA"},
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
		Subject:      pkix.Name{CommonName: "127.0.0.1"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		IPAddresses:  []net.IP{net.ParseIP("127.0.0.1")},
		DNSNames:     []string{"localhost"},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, ca, &key.PublicKey, caKey)
	if err != nil {
		log.Fatal(err)
	}
	cfg := &tls.Config{
		MinVersion:   tls.VersionTLS13,
		Certificates: []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: key}},
	}
	return cfg, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER})
}
