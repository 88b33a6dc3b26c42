// Package agent is the testbed's workstation agent: one UDP socket that
// accepts direct QUIC connections from mesh clients and sends hole-punching
// probes, a control session to the Console control listener (from the same
// socket when QUIC works), and the apps that data streams reach, relayed or
// direct.
package agent

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"fmt"
	"io"
	"net"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"

	"testbed/mesh"
)

// App is one app a data stream can reach.
type App struct {
	Name string
	// Kind: "echo"; "silent" (swallows what it gets, never answers, like a
	// hung daemon); "sessiond" (a session daemon's Unix socket at Addr,
	// subject to the SessiondSilent switch); "unix", "tcp" (a local stream
	// socket at Addr); "udp" (a local UDP port at Addr, carried as datagram
	// frames on the stream).
	Kind string
	Addr string
}

// ParseApp parses "name=echo", "name=silent", "name=sessiond:/path", "name=unix:/path",
// "name=tcp:host:port" or "name=udp:host:port".
func ParseApp(s string) (App, error) {
	name, spec, ok := strings.Cut(s, "=")
	if !ok || name == "" || strings.Contains(name, "/") {
		return App{}, fmt.Errorf("app %q: want name=kind[:address]", s)
	}
	kind, addr, _ := strings.Cut(spec, ":")
	switch kind {
	case "echo", "silent":
		if addr != "" {
			return App{}, fmt.Errorf("app %q: echo takes no address", s)
		}
	case "sessiond", "unix", "tcp", "udp":
		if addr == "" {
			return App{}, fmt.Errorf("app %q: %s needs an address", s, kind)
		}
	default:
		return App{}, fmt.Errorf("app %q: unknown kind %q", s, kind)
	}
	return App{Name: name, Kind: kind, Addr: addr}, nil
}

// Options configure an Agent.
type Options struct {
	// Key is the peer key "user/daemon"; it names the certificate.
	Key string
	// ControlAddr is the control listener ("host:port").
	ControlAddr string
	// CA issues the agent's certificates (and the wrong ones the PeerCert
	// switch asks for) and is the only root it trusts.
	CA *mesh.CA
	// Bind is the UDP address (default "127.0.0.1:0").
	Bind string
	// Apps served; App names the one the workstation list shows (default:
	// the first).
	Apps []App
	App  string
	// ControlMode: "auto" (QUIC from the agent's socket, else TCP), "quic"
	// or "tcp".
	ControlMode string
	Switches    *mesh.SwitchBoard
	Log         *mesh.EventLog
}

// Agent is a running workstation agent.
type Agent struct {
	o     Options
	user  string
	udp   *mesh.SplitConn
	qln   quic.Listener
	good  tls.Certificate
	wrong tls.Certificate
	self  tls.Certificate
	apps  map[string]App

	ctx    context.Context
	cancel context.CancelFunc
	wg     sync.WaitGroup
	// up is closed once the listener first accepted the agent's hello.
	up     chan struct{}
	upOnce sync.Once

	mu       sync.Mutex
	punches  map[string]*punch
	ctrlSess mesh.Session
	offline  bool
	wake     chan struct{} // closed and replaced on every SetOnline
}

type punch struct {
	targets []string
	seen    map[string]bool // targets, and addresses already observed
	logged  map[string]bool // senders whose probe has been recorded
	// observed counts the senders added to targets (at most maxObserved).
	observed int
}

// New binds the agent's socket and starts accepting direct connections;
// Start connects it to the control listener.
func New(o Options) (*Agent, error) {
	user, daemon, ok := strings.Cut(o.Key, "/")
	if !ok || user == "" || daemon == "" || strings.Contains(daemon, "/") {
		return nil, fmt.Errorf("agent key %q is not user/daemon", o.Key)
	}
	if o.CA == nil {
		return nil, errors.New("agent: Options.CA is required")
	}
	if o.Bind == "" {
		o.Bind = "127.0.0.1:0"
	}
	if o.Switches == nil {
		o.Switches = mesh.NewSwitchBoard(mesh.Switches{})
	}
	if o.App == "" && len(o.Apps) > 0 {
		o.App = o.Apps[0].Name
	}
	a := &Agent{o: o, user: user, apps: map[string]App{}, punches: map[string]*punch{}, wake: make(chan struct{}),
		up: make(chan struct{})}
	for _, app := range o.Apps {
		a.apps[app.Name] = app
	}
	var err error
	if a.good, err = o.CA.NewKeyCert(o.Key, mesh.OUWorkstation, nil); err != nil {
		return nil, err
	}
	if a.wrong, err = o.CA.NewKeyCert(user+"/not-"+daemon, mesh.OUWorkstation, nil); err != nil {
		return nil, err
	}
	if a.self, err = mesh.SelfSigned(o.Key); err != nil {
		return nil, err
	}
	if a.udp, err = mesh.ListenSplit(o.Bind); err != nil {
		return nil, err
	}
	tc := &tls.Config{
		MinVersion: tls.VersionTLS13,
		NextProtos: []string{mesh.ALPN},
		GetCertificate: func(*tls.ClientHelloInfo) (*tls.Certificate, error) {
			switch a.o.Switches.Get().PeerCert {
			case "wrong-name":
				return &a.wrong, nil
			case "self-signed":
				return &a.self, nil
			}
			return &a.good, nil
		},
		ClientAuth: tls.RequireAndVerifyClientCert,
		ClientCAs:  o.CA.Pool,
	}
	if a.qln, err = quic.Listen(a.udp, tc, mesh.QUICConfig()); err != nil {
		a.udp.Close()
		return nil, err
	}
	a.ctx, a.cancel = context.WithCancel(context.Background())
	a.wg.Add(2)
	go a.acceptDirect()
	go a.readProbes()
	return a, nil
}

// UDPAddr is the agent's socket address.
func (a *Agent) UDPAddr() string { return a.udp.LocalAddr().String() }

// Key is the agent's peer key.
func (a *Agent) Key() string { return a.o.Key }

// WaitUp waits up to d for the listener to accept the agent's first hello
// (a process whose agents connect to another process's listener has no
// other way to know); it reports whether that happened.
func (a *Agent) WaitUp(d time.Duration) bool {
	t := time.NewTimer(d)
	defer t.Stop()
	select {
	case <-a.up:
		return true
	case <-t.C:
		return false
	}
}

// Start keeps a control session to the listener, reconnecting after a
// second whenever it ends, until Close.
func (a *Agent) Start() {
	a.wg.Add(1)
	go func() {
		defer a.wg.Done()
		for a.ctx.Err() == nil {
			if a.waitOnline() != nil {
				return
			}
			err := a.control()
			a.o.Log.Add(mesh.Event{Event: "agent_control_end", Identity: a.o.Key, Detail: errText(err)})
			if errors.Is(err, errRevoked) {
				return // the listener will not take it back
			}
			select {
			case <-a.ctx.Done():
				return
			case <-a.wakeCh():
			case <-time.After(time.Second):
			}
		}
	}()
}

// SetOnline takes the agent off the mesh (false: its control session ends,
// it stops reconnecting and refuses direct connections) or back on (true).
func (a *Agent) SetOnline(on bool) {
	a.mu.Lock()
	a.offline = !on
	if !on && a.ctrlSess != nil {
		a.ctrlSess.Close()
	}
	close(a.wake)
	a.wake = make(chan struct{})
	a.mu.Unlock()
}

// Online reports what SetOnline last set (true at the start).
func (a *Agent) Online() bool {
	a.mu.Lock()
	defer a.mu.Unlock()
	return !a.offline
}

func (a *Agent) wakeCh() <-chan struct{} {
	a.mu.Lock()
	defer a.mu.Unlock()
	return a.wake
}

// waitOnline blocks while the agent is set offline.
func (a *Agent) waitOnline() error {
	for {
		a.mu.Lock()
		off, wake := a.offline, a.wake
		a.mu.Unlock()
		if !off {
			return nil
		}
		select {
		case <-a.ctx.Done():
			return a.ctx.Err()
		case <-wake:
		}
	}
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

// Close stops the agent.
func (a *Agent) Close() error {
	a.cancel()
	a.mu.Lock()
	if a.ctrlSess != nil {
		a.ctrlSess.Close()
	}
	a.mu.Unlock()
	a.qln.Close()
	a.udp.Close()
	a.wg.Wait()
	return nil
}

// Candidates are the addresses the agent offers for direct connections.
func (a *Agent) Candidates() []string {
	la := a.udp.LocalUDPAddr()
	if !la.IP.IsUnspecified() {
		return []string{la.String()}
	}
	var out []string
	addrs, _ := net.InterfaceAddrs()
	for _, ad := range addrs {
		if ipn, ok := ad.(*net.IPNet); ok && !ipn.IP.IsLinkLocalUnicast() {
			out = append(out, net.JoinHostPort(ipn.IP.String(), fmt.Sprint(la.Port)))
		}
		if len(out) == 8 {
			break
		}
	}
	return out
}

func (a *Agent) control() error {
	host, _, err := net.SplitHostPort(a.o.ControlAddr)
	if err != nil {
		return err
	}
	tc := &tls.Config{MinVersion: tls.VersionTLS13, RootCAs: a.o.CA.Pool, ServerName: host, Certificates: []tls.Certificate{a.good}}
	dctx, cancel := context.WithTimeout(a.ctx, 10*time.Second)
	sess, err := mesh.DialSession(dctx, a.o.ControlAddr, mesh.DialOptions{TLS: tc, PacketConn: a.udp, QUICTimeout: 3 * time.Second, Mode: a.o.ControlMode})
	cancel()
	if err != nil {
		return err
	}
	a.mu.Lock()
	if a.offline {
		a.mu.Unlock()
		sess.Close()
		return errors.New("set offline")
	}
	a.ctrlSess = sess
	a.mu.Unlock()
	defer sess.Close()
	octx, cancel := context.WithTimeout(a.ctx, 10*time.Second)
	st, err := sess.OpenStream(octx)
	cancel()
	if err != nil {
		return err
	}
	codec := mesh.NewCodec(st)
	var names []string
	for _, app := range a.o.Apps {
		names = append(names, app.Name)
	}
	_, daemon, _ := strings.Cut(a.o.Key, "/")
	hello := struct {
		mesh.Hello
		Apps []string `json:"apps,omitempty"`
		App  string   `json:"app,omitempty"`
	}{mesh.Hello{Daemon: daemon, Kind: mesh.KindDaemon, Candidates: a.Candidates()}, names, a.o.App}
	if err := codec.Send(mesh.TypeHello, hello); err != nil {
		return err
	}
	st.SetReadDeadline(time.Now().Add(10 * time.Second))
	env, err := codec.Recv()
	if err != nil {
		return fmt.Errorf("hello reply: %w", err)
	}
	if env.Type != mesh.TypeHelloOK {
		var e mesh.Error
		if env.Type == mesh.TypeError && env.Unmarshal(&e) == nil && e.Code == "revoked" {
			return errRevoked
		}
		return fmt.Errorf("hello answered with %s: %s", env.Type, env.Payload)
	}
	st.SetReadDeadline(time.Time{})
	a.upOnce.Do(func() { close(a.up) })
	go func() {
		for {
			rs, err := sess.AcceptStream(a.ctx)
			if err != nil {
				return
			}
			go a.serveStream(rs, "relay", "")
		}
	}()
	done := make(chan struct{})
	defer close(done)
	go func() {
		t := time.NewTicker(15 * time.Second)
		defer t.Stop()
		for {
			select {
			case <-done:
				return
			case <-t.C:
				if codec.Send(mesh.TypeHeartbeat, mesh.Heartbeat{}) != nil {
					return
				}
			}
		}
	}()
	for {
		env, err := codec.Recv()
		if err != nil {
			return err
		}
		switch env.Type {
		case mesh.TypePunch:
			var p mesh.Punch
			if env.Unmarshal(&p) == nil {
				go a.punch(p)
			}
		case mesh.TypeHeartbeat:
			codec.Send(mesh.TypeHeartbeatOK, nil)
		}
	}
}

var errRevoked = errors.New("agent revoked")

const (
	punchWindow   = 10 * time.Second
	probeInterval = 250 * time.Millisecond
	maxObserved   = 8
)

// punch probes the client's candidates (and every address the client's own
// probes come from) with the nonce for the punch window.
func (a *Agent) punch(p mesh.Punch) {
	pu := &punch{targets: append([]string(nil), p.Candidates...), seen: map[string]bool{}, logged: map[string]bool{}}
	for _, t := range p.Candidates {
		pu.seen[t] = true
	}
	a.mu.Lock()
	a.punches[p.Nonce] = pu
	a.mu.Unlock()
	defer func() {
		a.mu.Lock()
		delete(a.punches, p.Nonce)
		a.mu.Unlock()
	}()
	a.o.Log.Add(mesh.Event{Event: "probe_sent", Identity: a.o.Key, Peer: p.Peer, Nonce: p.Nonce, Candidates: p.Candidates})
	probe := mesh.EncodeProbe(p.Nonce)
	end := time.NewTimer(punchWindow)
	defer end.Stop()
	tick := time.NewTicker(probeInterval)
	defer tick.Stop()
	for {
		a.mu.Lock()
		targets := append([]string(nil), pu.targets...)
		a.mu.Unlock()
		for _, t := range targets {
			a.udp.SendTo(t, probe)
		}
		select {
		case <-a.ctx.Done():
			return
		case <-end.C:
			return
		case <-tick.C:
		}
	}
}

func (a *Agent) readProbes() {
	defer a.wg.Done()
	for {
		select {
		case <-a.ctx.Done():
			return
		case d := <-a.udp.Other:
			nonce, ok := mesh.DecodeProbe(d.Data)
			if !ok {
				continue
			}
			from := d.From.String()
			a.mu.Lock()
			pu := a.punches[nonce]
			first := false
			if pu != nil {
				if !pu.seen[from] && pu.observed < maxObserved {
					pu.seen[from] = true
					pu.targets = append(pu.targets, from)
					pu.observed++
				}
				first = !pu.logged[from]
				pu.logged[from] = true
			}
			a.mu.Unlock()
			if first {
				a.o.Log.Add(mesh.Event{Event: "probe_received", Identity: a.o.Key, Nonce: nonce, Remote: from})
			}
		}
	}
}

func (a *Agent) acceptDirect() {
	defer a.wg.Done()
	for {
		c, err := a.qln.Accept(a.ctx)
		if err != nil {
			return
		}
		go a.serveDirect(c)
	}
}

// serveDirect serves a direct connection from a client of the agent's own
// user.
func (a *Agent) serveDirect(c quic.Connection) {
	certs := c.ConnectionState().TLS.PeerCertificates
	id, ok := clientIdentity(certs)
	ev := mesh.Event{Event: "direct_connect", Transport: "quic", Remote: c.RemoteAddr().String(), Identity: id, Peer: a.o.Key}
	if !a.Online() {
		ev.Result = "offline"
		a.o.Log.Add(ev)
		c.CloseWithError(2, "offline")
		return
	}
	if !ok || !strings.HasPrefix(id, a.user+"/") {
		ev.Result = "forbidden"
		a.o.Log.Add(ev)
		c.CloseWithError(1, "not allowed")
		return
	}
	ev.Result = "ok"
	a.o.Log.Add(ev)
	sess := mesh.WrapQUIC(c)
	for {
		st, err := sess.AcceptStream(a.ctx)
		if err != nil {
			return
		}
		go a.serveStream(st, "direct", id)
	}
}

func clientIdentity(certs []*x509.Certificate) (string, bool) {
	if len(certs) == 0 {
		return "", false
	}
	ou := certs[0].Subject.OrganizationalUnit
	if len(ou) != 1 || ou[0] != mesh.OUClient {
		return certs[0].Subject.CommonName, false
	}
	return certs[0].Subject.CommonName, true
}

// serveStream reads a data stream's header and connects it to the app.
func (a *Agent) serveStream(st mesh.Stream, path, client string) {
	st.SetReadDeadline(time.Now().Add(10 * time.Second))
	env, err := mesh.ReadHeader(st)
	st.SetReadDeadline(time.Time{})
	ev := mesh.Event{Event: "stream", Path: path, Identity: client, Peer: a.o.Key}
	if !a.Online() {
		ev.Result = "offline"
		a.o.Log.Add(ev)
		st.Close()
		return
	}
	if err != nil || env.Type != mesh.TypeOpenStream {
		ev.Result = "bad_header"
		a.logDirect(ev)
		st.Close()
		return
	}
	ev.Payload = env.Payload
	var hdr mesh.OpenStream
	env.Unmarshal(&hdr)
	ev.Target = hdr.Target
	appName := hdr.App
	if hdr.Target != "" {
		user, daemon, app, ok := mesh.SplitTarget(hdr.Target)
		if !ok || (user != "" && user+"/"+daemon != a.o.Key) || (user == "" && "/"+daemon != a.o.Key[strings.IndexByte(a.o.Key, '/'):]) {
			ev.Result = "wrong_target"
			a.logDirect(ev)
			st.Close()
			return
		}
		appName = app
	}
	app, ok := a.apps[appName]
	if !ok {
		ev.Result = "no_such_app"
		a.logDirect(ev)
		st.Close()
		return
	}
	ev.Result = "ok"
	a.logDirect(ev)
	a.runApp(app, st)
}

// logDirect records direct streams; relayed ones are recorded by the
// control listener.
func (a *Agent) logDirect(ev mesh.Event) {
	if ev.Path == "direct" || ev.Result != "ok" {
		a.o.Log.Add(ev)
	}
}

func (a *Agent) runApp(app App, st mesh.Stream) {
	switch app.Kind {
	case "echo":
		io.Copy(st, st)
		st.Close()
	case "silent":
		io.Copy(io.Discard, st)
		st.Close()
	case "sessiond", "unix", "tcp":
		if app.Kind == "sessiond" && a.o.Switches.Get().SessiondSilent {
			io.Copy(io.Discard, st)
			st.Close()
			return
		}
		network := "tcp"
		if app.Kind != "tcp" {
			network = "unix"
		}
		c, err := net.DialTimeout(network, app.Addr, 5*time.Second)
		if err != nil {
			a.o.Log.Add(mesh.Event{Event: "app_error", Identity: a.o.Key, Target: app.Name, Detail: err.Error()})
			st.Close()
			return
		}
		mesh.Splice(st, c)
	case "udp":
		runUDP(app.Addr, st)
	}
}

// runUDP carries datagram frames between the stream and a local UDP port.
func runUDP(addr string, st mesh.Stream) {
	ua, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		st.Close()
		return
	}
	uc, err := net.DialUDP("udp", nil, ua)
	if err != nil {
		st.Close()
		return
	}
	done := make(chan struct{})
	go func() {
		defer close(done)
		buf := make([]byte, 65535)
		for {
			n, err := uc.Read(buf)
			if err != nil {
				if errors.Is(err, net.ErrClosed) {
					return
				}
				continue // e.g. ICMP port unreachable: keep going
			}
			if mesh.WriteDatagram(st, buf[:n]) != nil {
				return
			}
		}
	}()
	buf := make([]byte, 65535)
	for {
		n, err := mesh.ReadDatagram(st, buf)
		if err != nil {
			break
		}
		uc.Write(buf[:n])
	}
	uc.Close()
	<-done
	st.Close()
}
