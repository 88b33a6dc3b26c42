// attachref is the reference client of bench/run-attach-bench: an attach
// (standard input and output joined to one app on a workstation) built
// from the testbed's own packages (quic-go, hashicorp yamux over Go's
// crypto/tls), reading the same client state directory meldrunctl writes:
//
//	attachref -state-dir DIR [-direct=false] [-name term] [-direct-wait 3.5s] TARGET
//
// It does what meldrunctl attach does: one UDP socket for the QUIC control
// session, the probes and the direct dials (unless -direct=false); a hello
// carrying the machine's host candidates; heartbeats at the interval of
// hello_ok with a read deadline of three intervals, and the Console's
// heartbeats answered; punch_req at about 0, 1.2 and 2.4 s, and on a
// "punch" with role "dial" probes every 250 ms and, after 300 ms, QUIC
// dials to the workstation's candidates (local ones first, 300 ms apart,
// 3 s per attempt, addresses learnt from its probes dialled at once),
// accepted only when the workstation's certificate chains to the Console
// CA and names the peer; the direct data stream when one comes up within
// 3.5 s, otherwise the relay stream on the control session. Then standard
// input goes to the stream (its end ends the sending side) and the stream
// to standard output.
//
// With MELDRUN_DEBUG set it writes "direct path in D to TARGET" or "no
// direct path after D; using relay to TARGET" on standard error, D timed
// from the first punch_req. It exits 0 when the stream has ended or on
// SIGINT/SIGTERM, and 1 with the error on standard error otherwise.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"sort"
	"sync"
	"syscall"
	"time"

	"testbed/mesh"
)

const (
	punchReqResend = 1200 * time.Millisecond
	defaultHB      = 15 * time.Second
	punchWindow    = 10 * time.Second
	probeInterval  = 250 * time.Millisecond
	dialDelay      = 300 * time.Millisecond
	stagger        = 300 * time.Millisecond
	dialAttempt    = 3 * time.Second
	maxCandidates  = 8
	maxObserved    = 8
)

var (
	debug = os.Getenv("MELDRUN_DEBUG") != ""
	// directWait is how long the attach waits for a direct session before
	// it takes the relay (-direct-wait, for tests).
	directWait = 3500 * time.Millisecond
)

func debugf(format string, args ...interface{}) {
	if debug {
		fmt.Fprintf(os.Stderr, format+"\n", args...)
	}
}

func main() {
	// quic-go cannot raise the buffer of a wrapped socket and says so on
	// every run; listenSplit raises it itself.
	os.Setenv("QUIC_GO_DISABLE_RECEIVE_BUFFER_WARNING", "true")
	stateDir := flag.String("state-dir", "cindral-client-state", "client state directory")
	direct := flag.Bool("direct", true, "attempt a punched direct path")
	name := flag.String("name", "term", "client name sent in the hello")
	flag.DurationVar(&directWait, "direct-wait", directWait, "how long to wait for a direct path")
	flag.Parse()
	if flag.NArg() != 1 {
		fmt.Fprintln(os.Stderr, "usage: attachref -state-dir DIR [-direct=false] USER/DAEMON/APP")
		os.Exit(2)
	}
	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()
	if err := run(ctx, *stateDir, *name, *direct, flag.Arg(0)); err != nil {
		fmt.Fprintln(os.Stderr, "attachref:", err)
		os.Exit(1)
	}
}

type clientState struct {
	console string
	tls     *tls.Config
	pool    *x509.CertPool
	cert    tls.Certificate
}

func loadState(dir string) (*clientState, error) {
	var settings struct {
		Console    string `json:"console"`
		ServerName string `json:"server_name"`
	}
	raw, err := ioutil.ReadFile(filepath.Join(dir, "settings.json"))
	if err != nil {
		return nil, err
	}
	if err := json.Unmarshal(raw, &settings); err != nil {
		return nil, fmt.Errorf("settings.json: %w", err)
	}
	caPEM, err := ioutil.ReadFile(filepath.Join(dir, "ca.pem"))
	if err != nil {
		return nil, err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		return nil, errors.New("no certificates in ca.pem")
	}
	cert, err := tls.LoadX509KeyPair(filepath.Join(dir, "cert.pem"), filepath.Join(dir, "key.pem"))
	if err != nil {
		return nil, err
	}
	tc := mesh.ClientTLS(pool, settings.Console, &cert)
	if settings.ServerName != "" {
		tc.ServerName = settings.ServerName
	}
	return &clientState{console: settings.Console, tls: tc, pool: pool, cert: cert}, nil
}

func run(ctx context.Context, dir, name string, direct bool, target string) error {
	user, daemon, _, ok := mesh.SplitTarget(target)
	if !ok || user == "" {
		return fmt.Errorf("invalid target %q", target)
	}
	peerKey := user + "/" + daemon
	cs, err := loadState(dir)
	if err != nil {
		return err
	}

	var dp *directPeer
	var cands []string
	o := mesh.DialOptions{TLS: cs.tls}
	if direct {
		pc, err := listenSplit(":0")
		if err == nil {
			defer pc.Close()
			dp = newDirectPeer(pc, cs)
			go dp.watchProbes(ctx)
			cands = hostCandidates(pc.udp.LocalAddr().(*net.UDPAddr).Port)
			o.PacketConn = pc
		}
	}

	dctx, cancel := context.WithTimeout(ctx, 10*time.Second)
	c, err := mesh.Connect(dctx, cs.console, o, mesh.Hello{Daemon: name, Kind: mesh.KindClient, Candidates: cands})
	cancel()
	if err != nil {
		return err
	}
	defer c.Close()
	go func() {
		<-ctx.Done()
		c.Close()
	}()

	hb := time.Duration(c.HelloOK.HeartbeatSeconds) * time.Second
	if hb <= 0 {
		hb = defaultHB
	}
	sessErr := make(chan error, 2)
	go c.SendHeartbeats(ctx, hb, sessErr)
	go func() {
		for {
			c.Ctrl.SetReadDeadline(time.Now().Add(3 * hb))
			env, err := c.Codec.Recv()
			if err != nil {
				sessErr <- fmt.Errorf("control stream: %w", err)
				return
			}
			switch env.Type {
			case mesh.TypePunch:
				var p mesh.Punch
				if dp != nil && env.Unmarshal(&p) == nil {
					go dp.handlePunch(ctx, p)
				}
			case mesh.TypeHeartbeat:
				c.Codec.Send(mesh.TypeHeartbeatOK, nil)
			}
		}
	}()

	st := openBestStream(ctx, c, dp, target, peerKey)
	if st == nil {
		if ctx.Err() != nil {
			return nil
		}
		return fmt.Errorf("open data stream: no path to %s", target)
	}
	spliceDone := make(chan error, 1)
	go func() { spliceDone <- splice(st) }()
	select {
	case err := <-sessErr:
		if ctx.Err() != nil {
			return nil
		}
		return err
	case <-ctx.Done():
		return nil
	case err := <-spliceDone:
		return err
	}
}

// openBestStream waits up to directWait for a direct session to the peer,
// asking the Console for a punch now and then, and otherwise opens the
// stream on the control session (the relay).
func openBestStream(ctx context.Context, c *mesh.Control, dp *directPeer, target, peerKey string) mesh.Stream {
	start := time.Now()
	if dp != nil {
		c.Codec.Send(mesh.TypePunchReq, mesh.PunchReq{Peer: peerKey})
		lastReq := time.Now()
		deadline := lastReq.Add(directWait)
		for time.Now().Before(deadline) {
			sess, changed := dp.get(peerKey)
			if sess != nil {
				st, err := openOn(ctx, sess, target)
				if err == nil {
					debugf("direct path in %v to %s", time.Since(start).Round(time.Microsecond), target)
					return st
				}
				break
			}
			if time.Since(lastReq) >= punchReqResend {
				c.Codec.Send(mesh.TypePunchReq, mesh.PunchReq{Peer: peerKey})
				lastReq = time.Now()
			}
			wake := time.Until(lastReq.Add(punchReqResend))
			if left := time.Until(deadline); left < wake {
				wake = left
			}
			t := time.NewTimer(wake)
			select {
			case <-ctx.Done():
				t.Stop()
				return nil
			case <-changed:
			case <-t.C:
			}
			t.Stop()
		}
		debugf("no direct path after %v; using relay to %s", time.Since(start).Round(time.Microsecond), target)
	}
	st, err := openOn(ctx, c.Sess, target)
	if err != nil {
		return nil
	}
	return st
}

func openOn(ctx context.Context, sess mesh.Session, target string) (mesh.Stream, error) {
	octx, cancel := context.WithTimeout(ctx, 10*time.Second)
	defer cancel()
	return mesh.OpenTarget(octx, sess, target)
}

// splice copies standard input to the stream, ending the stream's sending
// side at the end of input, and the stream to standard output until the
// stream ends.
func splice(st mesh.Stream) error {
	go func() {
		if _, err := io.Copy(st, os.Stdin); err != nil {
			abort(st)
			return
		}
		st.Close()
	}()
	_, err := io.Copy(os.Stdout, st)
	return err
}

func abort(st mesh.Stream) {
	if a, ok := st.(interface{ Abort() }); ok {
		a.Abort()
		return
	}
	st.Close()
}

// hostCandidates lists the machine's interface addresses with port, leaving
// out loopback and link-local ones, at most maxCandidates.
func hostCandidates(port int) []string {
	addrs, err := net.InterfaceAddrs()
	if err != nil {
		return nil
	}
	var out []string
	for _, a := range addrs {
		ipn, ok := a.(*net.IPNet)
		if !ok || ipn.IP.IsLoopback() || ipn.IP.IsLinkLocalUnicast() {
			continue
		}
		out = append(out, net.JoinHostPort(ipn.IP.String(), fmt.Sprint(port)))
		if len(out) == maxCandidates {
			break
		}
	}
	return out
}

// directPeer holds the direct sessions of one attach, per peer key, and the
// punches in progress.
type directPeer struct {
	pc   *splitConn
	cs   *clientState
	mu   sync.Mutex
	sess map[string]mesh.Session
	busy map[string]bool
	// changed is closed (and replaced) whenever a session is stored.
	changed chan struct{}
	// watch maps a punch's nonce to the function told of its probes' senders.
	watch map[string]func(from string)
}

func newDirectPeer(pc *splitConn, cs *clientState) *directPeer {
	return &directPeer{pc: pc, cs: cs, sess: map[string]mesh.Session{}, busy: map[string]bool{},
		changed: make(chan struct{}), watch: map[string]func(string){}}
}

func (d *directPeer) get(peer string) (mesh.Session, <-chan struct{}) {
	d.mu.Lock()
	defer d.mu.Unlock()
	return d.sess[peer], d.changed
}

// watchProbes hands every received probe to the punch waiting for its nonce.
func (d *directPeer) watchProbes(ctx context.Context) {
	for {
		select {
		case <-ctx.Done():
			return
		case dg := <-d.pc.other:
			nonce, ok := mesh.DecodeProbe(dg.data)
			if !ok {
				continue
			}
			d.mu.Lock()
			f := d.watch[nonce]
			d.mu.Unlock()
			if f != nil {
				f(dg.from.String())
			}
		}
	}
}

func (d *directPeer) handlePunch(ctx context.Context, p mesh.Punch) {
	if p.Role != "dial" || len(p.Candidates) == 0 {
		return
	}
	d.mu.Lock()
	if d.sess[p.Peer] != nil || d.busy[p.Peer] {
		d.mu.Unlock()
		return
	}
	d.busy[p.Peer] = true
	d.mu.Unlock()
	defer func() {
		d.mu.Lock()
		delete(d.busy, p.Peer)
		d.mu.Unlock()
	}()
	pctx, cancel := context.WithTimeout(ctx, punchWindow)
	defer cancel()
	s := d.punchDial(pctx, p)
	if s == nil {
		return
	}
	d.mu.Lock()
	d.sess[p.Peer] = s
	close(d.changed)
	d.changed = make(chan struct{})
	d.mu.Unlock()
}

// punchDial probes the candidates (and every address the peer's own probes
// come from) every probeInterval and, after dialDelay, races QUIC dials to
// them; the first session whose handshake and peer check succeed wins.
func (d *directPeer) punchDial(ctx context.Context, p mesh.Punch) mesh.Session {
	var mu sync.Mutex
	targets := append([]string(nil), p.Candidates...)
	seen := map[string]bool{}
	for _, t := range targets {
		seen[t] = true
	}
	observed := 0
	extra := make(chan string, maxObserved)
	d.mu.Lock()
	d.watch[p.Nonce] = func(from string) {
		mu.Lock()
		defer mu.Unlock()
		if seen[from] || observed >= maxObserved {
			return
		}
		seen[from] = true
		observed++
		targets = append(targets, from)
		select {
		case extra <- from:
		default:
		}
	}
	d.mu.Unlock()
	defer func() {
		d.mu.Lock()
		delete(d.watch, p.Nonce)
		d.mu.Unlock()
	}()

	go func() {
		probe := mesh.EncodeProbe(p.Nonce)
		tick := time.NewTicker(probeInterval)
		defer tick.Stop()
		for {
			mu.Lock()
			now := append([]string(nil), targets...)
			mu.Unlock()
			for _, t := range now {
				d.pc.sendTo(t, probe)
			}
			select {
			case <-ctx.Done():
				return
			case <-tick.C:
			}
		}
	}()

	t := time.NewTimer(dialDelay)
	select {
	case <-ctx.Done():
		t.Stop()
		return nil
	case <-t.C:
	}
	tlsConf := mesh.PeerTLS(d.cs.cert, d.cs.pool, p.Peer)
	dial := func(ctx context.Context, addr string) (mesh.Session, error) {
		return mesh.DialQUIC(ctx, addr, tlsConf, d.pc)
	}
	return race(ctx, preferLocal(p.Candidates), extra, dial)
}

// race dials the candidates with staggered starts, each again and again
// until the race ends, addresses from extra at once; the first session
// wins and every later one is closed.
func race(ctx context.Context, cands []string, extra <-chan string,
	dial func(context.Context, string) (mesh.Session, error)) mesh.Session {
	rctx, cancel := context.WithCancel(ctx)
	defer cancel()
	var mu sync.Mutex
	var winner mesh.Session
	abandoned := false
	won := make(chan struct{})
	deliver := func(s mesh.Session) {
		mu.Lock()
		if abandoned || winner != nil {
			mu.Unlock()
			s.Close()
			return
		}
		winner = s
		mu.Unlock()
		cancel()
		close(won)
	}
	launch := func(delay time.Duration, addr string) {
		go func() {
			if delay > 0 {
				t := time.NewTimer(delay)
				select {
				case <-rctx.Done():
					t.Stop()
					return
				case <-t.C:
				}
			}
			for rctx.Err() == nil {
				actx, acancel := context.WithTimeout(rctx, dialAttempt)
				s, err := dial(actx, addr)
				acancel()
				if err == nil {
					deliver(s)
					return
				}
			}
		}()
	}
	racing := map[string]bool{}
	for i, a := range cands {
		if racing[a] {
			continue
		}
		racing[a] = true
		launch(time.Duration(i)*stagger, a)
	}
	go func() {
		for {
			select {
			case <-rctx.Done():
				return
			case a := <-extra:
				if !racing[a] {
					racing[a] = true
					launch(0, a)
				}
			}
		}
	}()
	select {
	case <-ctx.Done():
	case <-won:
	}
	mu.Lock()
	defer mu.Unlock()
	if winner == nil {
		abandoned = true
	}
	return winner
}

// preferLocal orders candidates: those on a network of this machine first
// (loopback included), then private addresses, then the rest, keeping the
// order among equals.
func preferLocal(cands []string) []string {
	var nets []*net.IPNet
	if addrs, err := net.InterfaceAddrs(); err == nil {
		for _, a := range addrs {
			if ipn, ok := a.(*net.IPNet); ok {
				nets = append(nets, ipn)
			}
		}
	}
	rank := func(c string) int {
		host, _, err := net.SplitHostPort(c)
		if err != nil {
			return 2
		}
		ip := net.ParseIP(host)
		if ip == nil {
			return 2
		}
		for _, n := range nets {
			if n.Contains(ip) {
				return 0
			}
		}
		if ip.IsPrivate() {
			return 1
		}
		return 2
	}
	out := append([]string(nil), cands...)
	sort.SliceStable(out, func(i, j int) bool { return rank(out[i]) < rank(out[j]) })
	return out
}

// splitConn shares one UDP socket between quic-go (datagrams with the QUIC
// fixed bit 0x40) and the probes (every other datagram, on other). Unlike
// mesh.SplitConn it raises the socket's receive buffer to the size quic-go
// asks for on a socket of its own, since quic-go cannot do that through
// the wrapper. Like mesh.SplitConn it hides the *net.UDPConn, so quic-go
// reads through ReadFrom rather than the socket's batch path.
type splitConn struct {
	udp   *net.UDPConn
	other chan datagram
}

type datagram struct {
	data []byte
	from *net.UDPAddr
}

const udpReceiveBuffer = 2 << 20

func listenSplit(addr string) (*splitConn, error) {
	ua, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, err
	}
	c, err := net.ListenUDP("udp", ua)
	if err != nil {
		return nil, err
	}
	if err := c.SetReadBuffer(udpReceiveBuffer); err != nil {
		log.Printf("UDP receive buffer: %v", err)
	}
	return &splitConn{udp: c, other: make(chan datagram, 256)}, nil
}

// ReadFrom returns the next QUIC datagram; quic-go calls it from its
// reader. Other datagrams go to other, or are dropped when nobody keeps up.
func (s *splitConn) ReadFrom(b []byte) (int, net.Addr, error) {
	for {
		n, from, err := s.udp.ReadFromUDP(b)
		if err != nil {
			return n, from, err
		}
		if n > 0 && b[0]&0x40 != 0 {
			return n, from, nil
		}
		select {
		case s.other <- datagram{data: append([]byte(nil), b[:n]...), from: from}:
		default:
		}
	}
}

func (s *splitConn) sendTo(addr string, b []byte) error {
	ua, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return err
	}
	_, err = s.udp.WriteToUDP(b, ua)
	return err
}

func (s *splitConn) WriteTo(b []byte, addr net.Addr) (int, error) { return s.udp.WriteTo(b, addr) }
func (s *splitConn) Close() error                                 { return s.udp.Close() }
func (s *splitConn) LocalAddr() net.Addr                          { return s.udp.LocalAddr() }
func (s *splitConn) SetDeadline(t time.Time) error                { return s.udp.SetDeadline(t) }
func (s *splitConn) SetReadDeadline(t time.Time) error            { return s.udp.SetReadDeadline(t) }
func (s *splitConn) SetWriteDeadline(t time.Time) error           { return s.udp.SetWriteDeadline(t) }
