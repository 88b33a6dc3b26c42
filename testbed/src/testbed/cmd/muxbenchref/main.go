// muxbenchref is the reference client of the mux benchmark: the same
// measurement as bench/mux's mux-bench, built from the reference libraries
// (hashicorp yamux over Go's crypto/tls, and quic-go), with the same flags
// and the same output:
//
//	muxbenchref --transport=tcp|quic --ca=FILE --server-name=NAME
//	            [--streams=N] [--mib=N] [--round-trips=N]
//	            [--cert=FILE --key=FILE] [--preamble=LINE] HOST:PORT
//
// It dials, opens N streams at once, and on each writes N MiB of a pattern
// (byte i of stream s is (i+7s)%251) after the line LINE (default "echo";
// empty sends nothing) while reading the echo back and checking every
// byte; with --round-trips=N it then opens one more stream and sends N
// messages of 64 bytes one at a time, each after the echo of the one before
// came back (after 20 untimed ones); --mib=0 skips the bulk part. It prints
//
//	handshake <ms> ms
//	throughput <MiB/s over all streams> MiB/s
//	cpu_per_gib <process CPU seconds per GiB echoed> s
//	vcsw_per_gib <voluntary context switches per GiB echoed> count
//	ivcsw_per_gib <involuntary context switches per GiB echoed> count
//	rtt_median <median write-to-echo time of one message> us
//	rtt_p99 <99th percentile of the same> us
//
// The multiplexer and QUIC settings are those our client uses. Exit status
// 0 only when every byte came back intact; 1 on failure, 2 on usage errors.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"math"
	"net"
	"os"
	"sort"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
	quic "github.com/lucas-clemente/quic-go"
)

const (
	chunk   = 64 * 1024
	period  = 251
	message = 64
	warmUp  = 20
)

// session is what the benchmark needs of either transport.
type session interface {
	open() (stream, error)
	close()
}

type stream interface {
	io.ReadWriteCloser
	SetReadDeadline(time.Time) error
}

type yamuxSession struct{ s *yamux.Session }

func (y yamuxSession) open() (stream, error) { return y.s.OpenStream() }
func (y yamuxSession) close()                { y.s.Close() }

type quicSession struct{ c quic.Connection }

func (q quicSession) open() (stream, error) { return q.c.OpenStreamSync(context.Background()) }
func (q quicSession) close()                { q.c.CloseWithError(0, "") }

func fail(code int, format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "muxbenchref: "+format+"\n", args...)
	os.Exit(code)
}

func main() {
	transport := flag.String("transport", "", "tcp or quic")
	caFile := flag.String("ca", "", "CA certificate (PEM) of the server")
	serverName := flag.String("server-name", "", "TLS server name")
	streams := flag.Int("streams", 1, "streams opened at once")
	mib := flag.Int64("mib", 256, "MiB written (and echoed) on each stream; 0: none")
	roundTrips := flag.Int("round-trips", 0, "64-byte round trips timed on one more stream")
	certFile := flag.String("cert", "", "client certificate (PEM)")
	keyFile := flag.String("key", "", "client key (PEM)")
	preamble := flag.String("preamble", "echo", "line sent first on each stream; empty: none")
	flag.Parse()
	if (*transport != "tcp" && *transport != "quic") || *caFile == "" || *serverName == "" ||
		*streams < 1 || *mib < 0 || *roundTrips < 0 || (*mib == 0 && *roundTrips == 0) || (*certFile == "") != (*keyFile == "") || flag.NArg() != 1 {
		flag.Usage()
		os.Exit(2)
	}
	addr := flag.Arg(0)

	caPEM, err := ioutil.ReadFile(*caFile)
	if err != nil {
		fail(1, "%v", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		fail(1, "%s: no certificates", *caFile)
	}
	tlsConf := &tls.Config{RootCAs: pool, ServerName: *serverName, MinVersion: tls.VersionTLS13}
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			fail(1, "%v", err)
		}
		tlsConf.Certificates = []tls.Certificate{cert}
	}

	t0 := time.Now()
	var sess session
	if *transport == "tcp" {
		sess, err = dialTCP(addr, tlsConf)
	} else {
		sess, err = dialQUIC(addr, tlsConf)
	}
	handshake := time.Since(t0)
	if err != nil {
		fail(1, "%v", err)
	}

	fmt.Printf("handshake %.2f ms\n", float64(handshake)/float64(time.Millisecond))
	if *mib > 0 {
		bulk(sess, *preamble, *streams, *mib)
	}
	if *roundTrips > 0 {
		rtts, err := roundTripRun(sess, *preamble, *roundTrips)
		if err != nil {
			sess.close()
			fail(1, "round trips: %v", err)
		}
		sort.Float64s(rtts)
		fmt.Printf("rtt_median %.1f us\n", quantile(rtts, 0.5))
		fmt.Printf("rtt_p99 %.1f us\n", quantile(rtts, 0.99))
	}
	sess.close()
}

// bulk echoes mib MiB on each of streams streams at once and prints its
// figures; it exits on any failure.
func bulk(sess session, preamble string, streams int, mib int64) {
	pattern := make([]byte, chunk+2*period)
	for i := range pattern {
		pattern[i] = byte(i % period)
	}
	perStream := mib << 20
	errs := make([]error, streams)
	sts := make([]stream, streams)

	u0 := usageNow()
	t1 := time.Now()
	var wg sync.WaitGroup
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			sts[i], errs[i] = run(sess, preamble, i, perStream, pattern)
		}(i)
	}
	wg.Wait()
	elapsed := time.Since(t1)
	u1 := usageNow()

	failed := false
	for i, st := range sts {
		if errs[i] == nil {
			errs[i] = finish(st)
		}
		if errs[i] != nil {
			fmt.Fprintf(os.Stderr, "muxbenchref: stream %d: %v\n", i, errs[i])
			failed = true
		}
	}
	if failed {
		sess.close()
		os.Exit(1)
	}
	total := float64(perStream) * float64(streams) / (1 << 20)
	gib := total / 1024
	fmt.Printf("throughput %.1f MiB/s\n", total/elapsed.Seconds())
	fmt.Printf("cpu_per_gib %.3f s\n", (u1.cpu-u0.cpu)/gib)
	fmt.Printf("vcsw_per_gib %.0f count\n", (u1.vcsw-u0.vcsw)/gib)
	fmt.Printf("ivcsw_per_gib %.0f count\n", (u1.ivcsw-u0.ivcsw)/gib)
}

// roundTripRun opens one stream and sends n messages of 64 bytes (after
// warmUp untimed ones), each once the echo of the one before is back and
// checked; it returns each timed round trip in microseconds.
func roundTripRun(sess session, preamble string, n int) ([]float64, error) {
	st, err := sess.open()
	if err != nil {
		return nil, fmt.Errorf("open stream: %w", err)
	}
	defer st.Close()
	st.SetReadDeadline(time.Now().Add(time.Duration(60+n/1000) * time.Second))
	if preamble != "" {
		if _, err := st.Write([]byte(preamble + "\n")); err != nil {
			return nil, fmt.Errorf("write: %w", err)
		}
	}
	rtts := make([]float64, 0, n)
	msg := make([]byte, message)
	back := make([]byte, message)
	for k := 0; k < warmUp+n; k++ {
		for j := range msg {
			msg[j] = byte((k + j) % period)
		}
		t0 := time.Now()
		if _, err := st.Write(msg); err != nil {
			return nil, fmt.Errorf("write of message %d: %w", k, err)
		}
		if _, err := io.ReadFull(st, back); err != nil {
			return nil, fmt.Errorf("read of message %d: %w", k, err)
		}
		d := time.Since(t0)
		if !bytes.Equal(msg, back) {
			return nil, fmt.Errorf("echo of message %d differs", k)
		}
		if k >= warmUp {
			rtts = append(rtts, float64(d)/float64(time.Microsecond))
		}
	}
	return rtts, nil
}

// quantile is the q-quantile of sorted values by the nearest-rank rule.
func quantile(sorted []float64, q float64) float64 {
	rank := int(math.Ceil(q * float64(len(sorted))))
	if rank < 1 {
		rank = 1
	}
	if rank > len(sorted) {
		rank = len(sorted)
	}
	return sorted[rank-1]
}

func dialTCP(addr string, tlsConf *tls.Config) (session, error) {
	d := &net.Dialer{Timeout: 10 * time.Second}
	c, err := tls.DialWithDialer(d, "tcp", addr, tlsConf)
	if err != nil {
		return nil, err
	}
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	cfg.EnableKeepAlive = true
	cfg.KeepAliveInterval = 15 * time.Second
	cfg.ConnectionWriteTimeout = 10 * time.Second
	cfg.MaxStreamWindowSize = 256 * 1024
	cfg.LogOutput = ioutil.Discard
	s, err := yamux.Client(c, cfg)
	if err != nil {
		c.Close()
		return nil, err
	}
	return yamuxSession{s}, nil
}

func dialQUIC(addr string, tlsConf *tls.Config) (session, error) {
	tlsConf = tlsConf.Clone()
	tlsConf.NextProtos = []string{"quorvel-mux"}
	conf := &quic.Config{
		HandshakeIdleTimeout: 10 * time.Second,
		MaxIdleTimeout:       60 * time.Second,
		KeepAlivePeriod:      15 * time.Second,
	}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	c, err := quic.DialAddrContext(ctx, addr, tlsConf, conf)
	if err != nil {
		return nil, err
	}
	return quicSession{c}, nil
}

// run opens one stream and writes and reads at once until every byte is
// back.
func run(sess session, preamble string, index int, n int64, pattern []byte) (stream, error) {
	st, err := sess.open()
	if err != nil {
		return nil, fmt.Errorf("open stream: %w", err)
	}
	seed := int64(index*7) % period
	at := func(off int64, k int) []byte {
		s := (off%period + seed) % period
		return pattern[s : s+int64(k)]
	}
	if preamble != "" {
		if _, err := st.Write([]byte(preamble + "\n")); err != nil {
			return st, fmt.Errorf("write: %w", err)
		}
	}
	werr := make(chan error, 1)
	go func() {
		for off := int64(0); off < n; {
			k := int64(chunk)
			if n-off < k {
				k = n - off
			}
			if _, err := st.Write(at(off, int(k))); err != nil {
				werr <- fmt.Errorf("write: %w", err)
				return
			}
			off += k
		}
		werr <- nil
	}()
	buf := make([]byte, chunk)
	var rerr error
	for off := int64(0); off < n; {
		want := int64(chunk)
		if n-off < want {
			want = n - off
		}
		k, err := st.Read(buf[:want])
		if k > 0 && !bytes.Equal(buf[:k], at(off, k)) {
			rerr = fmt.Errorf("echo differs within bytes %d to %d", off, off+int64(k))
			break
		}
		off += int64(k)
		if err != nil && off < n {
			rerr = fmt.Errorf("read after %d of %d bytes: %w", off, n, err)
			break
		}
	}
	if rerr != nil {
		st.Close()
		<-werr
		return st, rerr
	}
	return st, <-werr
}

// finish ends our side; the echo must end without one byte more.
func finish(st stream) error {
	st.Close()
	st.SetReadDeadline(time.Now().Add(10 * time.Second))
	var b [256]byte
	if k, _ := st.Read(b[:]); k > 0 {
		return errors.New("echo sent more bytes than were written")
	}
	return nil
}

// usage is what the process (all its threads) has used so far.
type usage struct {
	cpu   float64 // user + system, seconds
	vcsw  float64 // voluntary context switches
	ivcsw float64 // involuntary context switches
}

func usageNow() usage {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	sec := func(tv syscall.Timeval) float64 { return float64(tv.Sec) + float64(tv.Usec)/1e6 }
	return usage{sec(ru.Utime) + sec(ru.Stime), float64(ru.Nvcsw), float64(ru.Nivcsw)}
}
