package mesh

import (
	"context"
	"crypto/rand"
	"crypto/subtle"
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// Options configure a Server.
type Options struct {
	// CA issues the listener's certificate and enrolled clients'
	// certificates. Required.
	CA *CA
	// Addr is the control port's address, the same for TCP and UDP
	// (default "127.0.0.1:0": a free port that is free for both).
	Addr string
	// Hosts are further names (IPs or DNS names) for the listener's
	// certificate besides the loopback ones, for a listener on another
	// address.
	Hosts []string
	// APITokens authenticate "ctl" sessions (port forward).
	APITokens []string
	// JoinTokens maps single-use join tokens to the user they enrol for.
	JoinTokens map[string]string
	// CheckJoinToken, when set, is asked about tokens not in JoinTokens
	// (for example tokens handed out by the HTTP API's client login). It
	// returns the user and whether the token is valid; it must itself make
	// the token single-use.
	CheckJoinToken func(token string) (user string, ok bool)
	// MintJoinToken, when set, mints the tokens of "mint_join_token"
	// requests (for example in the HTTP API's token store, which
	// CheckJoinToken then redeems). It returns the token and the daemon
	// name. Without it the listener keeps its own tokens.
	MintJoinToken func(user, workstation string, ttlSeconds int64) (token, daemon string)
	// Offline lists workstations the list shows although no agent is
	// connected for them (Online is forced to false).
	Offline []WorkstationRef
	// SessionSummaries makes "list_workstations" ask the session daemon
	// behind each online workstation's listed app for its sessions (the
	// "sessions" summary).
	SessionSummaries bool
	// Switches (default: all off).
	Switches *SwitchBoard
	// Log receives the events (may be nil).
	Log *EventLog
}

// Server is the control listener. Safe for concurrent use.
type Server struct {
	opts  Options
	sw    *SwitchBoard
	log   *EventLog
	tcpLn net.Listener
	udp   *SplitConn
	qln   quic.Listener
	cert  tls.Certificate

	ctx    context.Context
	cancel context.CancelFunc
	wg     sync.WaitGroup

	mu       sync.Mutex
	agents   map[string]*agentConn // by peer key "user/daemon"
	known    map[string]string     // every agent seen: peer key -> listed app
	tokens   map[string]joinToken
	colors   map[string]string // by peer key
	revoked  map[string]bool   // peer keys and client identities
	exempt   map[string]bool   // UDP addresses DropUDP spares
	sessions map[Session]bool
	clients  map[*conn]bool // client sessions past their hello
	nextID   int64
}

type joinToken struct {
	user    string
	daemon  string // set for minted workstation tokens
	expires time.Time
}

type agentConn struct {
	key        string
	sess       Session
	codec      *Codec
	candidates []string
	observed   string // UDP address the QUIC connection came from
	app        string // the app the workstation list names
}

// agentHello is the hello of an agent: a Hello plus the apps it serves.
type agentHello struct {
	Hello
	Apps []string `json:"apps,omitempty"`
	App  string   `json:"app,omitempty"`
}

// New creates a server; Start opens its ports.
func New(o Options) (*Server, error) {
	if o.CA == nil {
		return nil, errors.New("mesh: Options.CA is required")
	}
	if o.Addr == "" {
		o.Addr = "127.0.0.1:0"
	}
	if o.Switches == nil {
		o.Switches = NewSwitchBoard(Switches{})
	}
	cert, err := o.CA.ServerCert(o.Hosts...)
	if err != nil {
		return nil, err
	}
	ctx, cancel := context.WithCancel(context.Background())
	s := &Server{opts: o, sw: o.Switches, log: o.Log, cert: cert, ctx: ctx, cancel: cancel,
		agents: map[string]*agentConn{}, known: map[string]string{}, tokens: map[string]joinToken{}, colors: map[string]string{},
		revoked: map[string]bool{}, exempt: map[string]bool{}, sessions: map[Session]bool{}, clients: map[*conn]bool{}}
	for tok, user := range o.JoinTokens {
		s.tokens[tok] = joinToken{user: user}
	}
	return s, nil
}

// Switches returns the server's switch board.
func (s *Server) Switches() *SwitchBoard { return s.sw }

// Log returns the event log (may be nil).
func (s *Server) Log() *EventLog { return s.log }

// CA returns the CA.
func (s *Server) CA() *CA { return s.opts.CA }

// Start binds TCP and UDP on the same port and starts serving.
func (s *Server) Start() error {
	var err error
	for attempt := 0; attempt < 20; attempt++ {
		s.tcpLn, err = net.Listen("tcp", s.opts.Addr)
		if err != nil {
			return err
		}
		s.udp, err = ListenSplit(s.tcpLn.Addr().String())
		if err == nil {
			break
		}
		s.tcpLn.Close()
		_, port, _ := net.SplitHostPort(s.opts.Addr)
		if port != "0" {
			return err
		}
	}
	if err != nil {
		return err
	}
	s.udp.Drop = s.dropUDP
	qtls := s.tlsConfig()
	qtls.NextProtos = []string{ALPN}
	s.qln, err = quic.Listen(s.udp, qtls, QUICConfig())
	if err != nil {
		s.tcpLn.Close()
		s.udp.Close()
		return err
	}
	s.wg.Add(3)
	go s.acceptTCP()
	go s.acceptQUIC()
	go func() { // nothing but QUIC is expected on the control port
		defer s.wg.Done()
		for {
			select {
			case <-s.udp.Other:
			case <-s.ctx.Done():
				return
			}
		}
	}()
	return nil
}

// Addr is the control port's address ("127.0.0.1:port" by default).
func (s *Server) Addr() string { return s.tcpLn.Addr().String() }

// Port is the control port.
func (s *Server) Port() int { return s.tcpLn.Addr().(*net.TCPAddr).Port }

// ExemptUDP spares datagrams from addr ("ip:port") from the DropUDP switch.
func (s *Server) ExemptUDP(addr string) {
	s.mu.Lock()
	s.exempt[addr] = true
	s.mu.Unlock()
}

// AddJoinToken adds a single-use join token for user.
func (s *Server) AddJoinToken(token, user string) {
	s.mu.Lock()
	s.tokens[token] = joinToken{user: user}
	s.mu.Unlock()
}

// RevokeClient refuses every later session of the client identity
// "user/name": its next hello is answered with error "revoked", as after a
// revocation on the Console. Sessions already open stay open; a new
// enrolment of that identity lifts the revocation.
func (s *Server) RevokeClient(id string) {
	s.mu.Lock()
	s.revoked[id] = true
	s.mu.Unlock()
}

// DropClient ends every open session of the client identity "user/name"
// (the whole connection, relayed streams included), as a Console that
// goes away would. It returns how many it ended.
func (s *Server) DropClient(id string) int {
	s.mu.Lock()
	var drop []*conn
	for c := range s.clients {
		if c.identity == id {
			drop = append(drop, c)
		}
	}
	s.mu.Unlock()
	for _, c := range drop {
		c.sess.Close()
	}
	return len(drop)
}

// Close stops listening and ends every session.
func (s *Server) Close() error {
	s.cancel()
	s.tcpLn.Close()
	s.qln.Close()
	s.mu.Lock()
	for sess := range s.sessions {
		sess.Close()
	}
	s.mu.Unlock()
	s.udp.Close()
	s.wg.Wait()
	return nil
}

// Agents returns the peer keys of the connected agents, sorted.
func (s *Server) Agents() []string {
	s.mu.Lock()
	defer s.mu.Unlock()
	var keys []string
	for k := range s.agents {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

// WaitAgent waits up to d until the agent key is connected.
func (s *Server) WaitAgent(key string, d time.Duration) bool {
	return s.WaitAgentState(key, true, d)
}

// WaitAgentState waits up to d until the agent key is connected (online)
// or not.
func (s *Server) WaitAgentState(key string, online bool, d time.Duration) bool {
	deadline := time.Now().Add(d)
	for {
		s.mu.Lock()
		_, ok := s.agents[key]
		s.mu.Unlock()
		if ok == online {
			return true
		}
		if !time.Now().Before(deadline) {
			return false
		}
		time.Sleep(20 * time.Millisecond)
	}
}

func (s *Server) dropUDP(from *net.UDPAddr) bool {
	if !s.sw.Get().DropUDP {
		return false
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	return !s.exempt[from.String()]
}

func (s *Server) tlsConfig() *tls.Config {
	return &tls.Config{
		MinVersion:   tls.VersionTLS13,
		Certificates: []tls.Certificate{s.cert},
		ClientAuth:   tls.VerifyClientCertIfGiven,
		ClientCAs:    s.opts.CA.Pool,
	}
}

func (s *Server) acceptTCP() {
	defer s.wg.Done()
	for {
		c, err := s.tcpLn.Accept()
		if err != nil {
			return
		}
		s.wg.Add(1)
		go func() {
			defer s.wg.Done()
			tc := tls.Server(c, s.tlsConfig())
			ctx, cancel := context.WithTimeout(s.ctx, 10*time.Second)
			err := tc.HandshakeContext(ctx)
			cancel()
			if err != nil {
				s.log.Add(Event{Event: "connect", Transport: "tcp", Remote: c.RemoteAddr().String(), Result: "tls_failed", Detail: err.Error()})
				c.Close()
				return
			}
			sess, err := newTCPSession(tc, true)
			if err != nil {
				tc.Close()
				return
			}
			s.serve(sess)
		}()
	}
}

func (s *Server) acceptQUIC() {
	defer s.wg.Done()
	for {
		c, err := s.qln.Accept(s.ctx)
		if err != nil {
			return
		}
		s.wg.Add(1)
		go func() {
			defer s.wg.Done()
			s.serve(WrapQUIC(c))
		}()
	}
}

func (s *Server) track(sess Session, on bool) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	if on {
		if s.ctx.Err() != nil {
			return false
		}
		s.sessions[sess] = true
	} else {
		delete(s.sessions, sess)
	}
	return true
}

func (s *Server) newID() string {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.nextID++
	return "conn-" + strconv.FormatInt(s.nextID, 10)
}

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	return hex.EncodeToString(b)
}

// conn is one control session being served.
type conn struct {
	s         *Server
	sess      Session
	codec     *Codec
	ctrl      Stream
	transport string
	remote    string
	identity  string // "user/name" once known
	user      string
	kind      string
	id        string
	hello     agentHello
}

func (c *conn) ev(e Event) {
	e.Transport = c.transport
	e.Remote = c.remote
	if e.Identity == "" {
		e.Identity = c.identity
	}
	if e.Kind == "" {
		e.Kind = c.kind
	}
	c.s.log.Add(e)
}

func (s *Server) serve(sess Session) {
	if !s.track(sess, true) {
		sess.Close()
		return
	}
	defer func() {
		sess.Close()
		s.track(sess, false)
	}()
	c := &conn{s: s, sess: sess, transport: sess.Transport(), remote: sess.RemoteAddr().String(), id: s.newID()}
	c.ev(Event{Event: "connect"})
	actx, cancel := context.WithTimeout(s.ctx, 10*time.Second)
	st, err := sess.AcceptStream(actx)
	cancel()
	if err != nil {
		c.ev(Event{Event: "session_end", Result: "no_control_stream"})
		return
	}
	c.ctrl = st
	c.codec = NewCodec(st)
	st.SetReadDeadline(time.Now().Add(10 * time.Second))
	env, err := c.codec.Recv()
	st.SetReadDeadline(time.Time{})
	if err != nil {
		c.ev(Event{Event: "session_end", Result: "no_hello", Detail: err.Error()})
		return
	}
	if env.Type != TypeHello {
		c.ev(Event{Event: "hello", Type: env.Type, Payload: env.Payload, Result: "not_hello"})
		c.sendError("bad_request", "expected hello")
		c.linger()
		return
	}
	if err := env.Unmarshal(&c.hello); err != nil {
		c.ev(Event{Event: "hello", Result: "bad_payload", Detail: err.Error()})
		c.sendError("bad_request", "malformed hello")
		c.linger()
		return
	}
	c.kind = c.hello.Kind
	helloEv := Event{Event: "hello", Type: TypeHello, Payload: redactToken(env.Payload), Candidates: c.hello.Candidates}
	if certs := sess.PeerCertificates(); len(certs) > 0 {
		helloEv.Identity = certs[0].Subject.CommonName
	}
	helloMode := s.sw.Get().Hello
	if c.kind == KindDaemon {
		helloMode = "" // the switches are for the clients under test
	}
	switch helloMode {
	case "refuse":
		helloEv.Result = "refused"
		c.ev(helloEv)
		c.sendError("refused", "hello refused by testbed switch")
		c.linger()
		return
	case "silent":
		helloEv.Result = "silent"
		c.ev(helloEv)
		c.linger()
		return
	case "wrong":
		helloEv.Result = "wrong_reply"
		c.ev(helloEv)
		c.codec.Send(TypeHeartbeatOK, nil)
		c.linger()
		return
	case "garbage":
		helloEv.Result = "garbage"
		c.ev(helloEv)
		c.codec.SendRaw([]byte("}{ not json\n"))
		c.linger()
		return
	case "drop":
		helloEv.Result = "dropped"
		c.ev(helloEv)
		return // serve closes the session
	case "no_cert":
		helloEv.Result = "no_cert"
		c.ev(helloEv)
		c.codec.Send(TypeHelloOK, HelloOK{DaemonID: c.id, HeartbeatSeconds: s.sw.Get().HeartbeatSeconds})
		c.linger()
		return
	}
	switch {
	case c.hello.Kind == KindClient && c.hello.Token != "":
		c.enrol(helloEv)
	case c.hello.Kind == KindClient:
		c.meshClient(helloEv)
	case c.hello.Kind == KindCtl:
		c.ctl(helloEv)
	case c.hello.Kind == KindDaemon:
		c.agent(helloEv)
	default:
		helloEv.Result = "bad_kind"
		c.ev(helloEv)
		c.sendError("bad_request", fmt.Sprintf("unknown hello kind %q", c.hello.Kind))
		c.linger()
	}
}

func (c *conn) sendError(code, msg string) {
	c.codec.Send(TypeError, Error{Code: code, Message: msg})
}

// linger keeps the session until the peer ends it (at most a minute), so a
// reply just written is not lost to an abrupt close.
func (c *conn) linger() {
	t := time.AfterFunc(time.Minute, func() { c.sess.Close() })
	defer t.Stop()
	for {
		if _, err := c.codec.Recv(); err != nil {
			return
		}
	}
}

var namePattern = regexp.MustCompile(`^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$`)

func (c *conn) enrol(ev Event) {
	s := c.s
	refuse := func(result, code, msg string) {
		ev.Result = result
		c.ev(ev)
		c.sendError(code, msg)
		c.linger()
	}
	// Check what the client sent before the token is used up.
	if !namePattern.MatchString(c.hello.Daemon) {
		refuse("bad_name", "bad_request", fmt.Sprintf("invalid client name %q", c.hello.Daemon))
		return
	}
	if _, err := ParseClientKey(c.hello.PubKey); err != nil {
		ev.Detail = err.Error()
		refuse("bad_key", "bad_request", err.Error())
		return
	}
	user, ok := s.redeemToken(c.hello.Token)
	if !ok {
		refuse("invalid_token", "invalid_token", "join token is unknown, used or expired")
		return
	}
	cn := user + "/" + c.hello.Daemon
	certPEM, err := s.opts.CA.IssueClient(c.hello.PubKey, cn)
	if err != nil {
		ev.Detail = err.Error()
		refuse("bad_key", "bad_request", err.Error())
		return
	}
	if mode := s.sw.Get().IssuedCert; mode != "" && mode != "ok" {
		if certPEM, err = spoilIssued(mode, s.opts.CA, c.hello.PubKey, cn); err != nil {
			refuse("bad_key", "bad_request", err.Error())
			return
		}
		ev.Detail = "issued_cert " + mode
	}
	c.identity = cn
	s.mu.Lock()
	delete(s.revoked, cn)
	s.mu.Unlock()
	ev.Result = "ok"
	ev.Identity = cn
	c.ev(ev)
	c.ev(Event{Event: "enrol", Result: "ok"})
	c.codec.Send(TypeHelloOK, HelloOK{Identity: cn, DaemonID: c.id, HeartbeatSeconds: s.sw.Get().HeartbeatSeconds,
		CertPEM: string(certPEM), CAPEM: string(s.opts.CA.CertPEM)})
	c.linger()
}

// redeemToken consumes a join token.
func (s *Server) redeemToken(tok string) (string, bool) {
	s.mu.Lock()
	jt, ok := s.tokens[tok]
	if ok {
		delete(s.tokens, tok)
	}
	s.mu.Unlock()
	if ok {
		if !jt.expires.IsZero() && time.Now().After(jt.expires) {
			return "", false
		}
		return jt.user, true
	}
	if s.opts.CheckJoinToken != nil {
		return s.opts.CheckJoinToken(tok)
	}
	return "", false
}

// certIdentity returns the CN of a verified client certificate with the
// given organisational unit, split into user and name.
func (c *conn) certIdentity(ou string) (string, string, bool) {
	certs := c.sess.PeerCertificates()
	if len(certs) == 0 {
		return "", "", false
	}
	leaf := certs[0]
	if len(leaf.Subject.OrganizationalUnit) != 1 || leaf.Subject.OrganizationalUnit[0] != ou {
		return "", "", false
	}
	cn := leaf.Subject.CommonName
	i := strings.IndexByte(cn, '/')
	if i <= 0 || i == len(cn)-1 || strings.Count(cn, "/") != 1 {
		return "", "", false
	}
	return cn, cn[:i], true
}

func (c *conn) meshClient(ev Event) {
	s := c.s
	id, user, ok := c.certIdentity(OUClient)
	if !ok {
		ev.Result = "no_certificate"
		c.ev(ev)
		c.sendError("unauthenticated", "a client certificate issued by this Console is required")
		c.linger()
		return
	}
	s.mu.Lock()
	revoked := s.revoked[id]
	s.mu.Unlock()
	if revoked {
		ev.Result = "revoked"
		ev.Identity = id
		c.ev(ev)
		c.sendError("revoked", fmt.Sprintf("client %s was revoked", id))
		c.linger()
		return
	}
	c.identity, c.user = id, user
	ev.Result = "ok"
	c.ev(ev)
	s.mu.Lock()
	s.clients[c] = true
	s.mu.Unlock()
	defer func() {
		s.mu.Lock()
		delete(s.clients, c)
		s.mu.Unlock()
	}()
	sw := s.sw.Get()
	if err := c.codec.Send(TypeHelloOK, HelloOK{Identity: id, DaemonID: c.id, HeartbeatSeconds: sw.HeartbeatSeconds}); err != nil {
		return
	}
	c.run(sw.SilentAfterHello)
}

func (c *conn) ctl(ev Event) {
	s := c.s
	ok := false
	for _, t := range s.opts.APITokens {
		if t != "" && subtle.ConstantTimeCompare([]byte(t), []byte(c.hello.Token)) == 1 {
			ok = true
		}
	}
	if !ok {
		ev.Result = "invalid_token"
		c.ev(ev)
		c.sendError("unauthenticated", "invalid API token")
		c.linger()
		return
	}
	c.identity = "ctl/" + c.hello.Daemon
	ev.Result = "ok"
	ev.Identity = c.identity
	c.ev(ev)
	sw := s.sw.Get()
	if err := c.codec.Send(TypeHelloOK, HelloOK{Identity: c.identity, DaemonID: c.id, HeartbeatSeconds: sw.HeartbeatSeconds}); err != nil {
		return
	}
	c.run(sw.SilentAfterHello)
}

// run serves a mesh or ctl session after "hello_ok": relayed data streams,
// and the control stream's messages.
func (c *conn) run(silent bool) {
	s := c.s
	go c.acceptStreams()
	stop := make(chan struct{})
	defer close(stop)
	if hb := s.sw.Get().ServerHeartbeatSeconds; hb > 0 && !silent {
		go func() {
			t := time.NewTicker(time.Duration(hb) * time.Second)
			defer t.Stop()
			for {
				select {
				case <-stop:
					return
				case <-t.C:
					if c.codec.Send(TypeHeartbeat, Heartbeat{}) != nil {
						return
					}
				}
			}
		}()
	}
	for {
		env, err := c.codec.Recv()
		if err != nil {
			c.ev(Event{Event: "session_end", Detail: err.Error()})
			return
		}
		sw := s.sw.Get()
		switch env.Type {
		case TypeHeartbeat:
			c.ev(Event{Event: "heartbeat", Type: env.Type, Payload: env.Payload})
			if !silent && !sw.NoHeartbeatOK {
				c.codec.Send(TypeHeartbeatOK, nil)
			}
		case TypeHeartbeatOK:
			c.ev(Event{Event: "heartbeat", Type: env.Type})
		case TypePunchReq:
			c.punchReq(env, silent || sw.NoPunch)
		case TypeListWorkstations, TypeMintJoinToken, TypeSetWorkstationColor, TypeRevokeDaemon:
			if c.kind == KindCtl {
				c.ev(Event{Event: "request", Type: env.Type, Payload: env.Payload, Result: "forbidden"})
				if !silent {
					c.sendError("forbidden", "requests need a client session")
				}
				continue
			}
			c.request(env, silent, sw.Requests)
		default:
			c.ev(Event{Event: "request", Type: env.Type, Payload: env.Payload, Result: "unknown_type"})
		}
	}
}

var colorPattern = regexp.MustCompile(`^#[0-9a-f]{6}$`)

func (c *conn) request(env Envelope, silent bool, mode string) {
	ev := Event{Event: "request", Type: env.Type, Payload: env.Payload}
	if silent {
		ev.Result = "silent"
		c.ev(ev)
		return
	}
	switch mode {
	case "error":
		ev.Result = "error_switch"
		c.ev(ev)
		c.sendError("testbed_error", "request refused by testbed switch")
		return
	case "wrong":
		ev.Result = "wrong_switch"
		c.ev(ev)
		wrong := TypeJoinTokenOK
		if env.Type == TypeMintJoinToken {
			wrong = TypeWorkstationColorOK
		}
		c.codec.Send(wrong, struct{}{})
		return
	}
	replyType, reply, code, msg := c.s.answer(c.user, env)
	if code != "" {
		ev.Result = code
		ev.Detail = msg
		c.ev(ev)
		c.sendError(code, msg)
		return
	}
	ev.Result = "ok"
	c.ev(ev)
	c.codec.Send(replyType, reply)
}

// answer computes the reply to a one-shot request of user, or an error
// code and message.
func (s *Server) answer(user string, env Envelope) (string, interface{}, string, string) {
	switch env.Type {
	case TypeListWorkstations:
		return TypeWorkstationList, WorkstationList{Workstations: s.Workstations(user)}, "", ""
	case TypeMintJoinToken:
		var m MintJoinToken
		if err := env.Unmarshal(&m); err != nil {
			return "", nil, "bad_request", err.Error()
		}
		if !namePattern.MatchString(m.Workstation) {
			return "", nil, "bad_request", fmt.Sprintf("invalid workstation name %q", m.Workstation)
		}
		if s.opts.MintJoinToken != nil {
			tok, daemon := s.opts.MintJoinToken(user, m.Workstation, m.TTLSeconds)
			return TypeJoinTokenOK, JoinTokenOK{Token: tok, Daemon: daemon}, "", ""
		}
		tok := "qjt_" + randomHex(16)
		daemon := user + "-" + m.Workstation
		jt := joinToken{user: user, daemon: daemon}
		if m.TTLSeconds > 0 {
			jt.expires = time.Now().Add(time.Duration(m.TTLSeconds) * time.Second)
		}
		s.mu.Lock()
		s.tokens[tok] = jt
		s.mu.Unlock()
		return TypeJoinTokenOK, JoinTokenOK{Token: tok, Daemon: daemon}, "", ""
	case TypeSetWorkstationColor:
		var m SetWorkstationColor
		if err := env.Unmarshal(&m); err != nil {
			return "", nil, "bad_request", err.Error()
		}
		if m.Color != "" && !colorPattern.MatchString(m.Color) {
			return "", nil, "bad_request", fmt.Sprintf("invalid color %q", m.Color)
		}
		key, ok := s.resolveDaemon(user, m.Daemon)
		if !ok {
			return "", nil, "not_found", fmt.Sprintf("no daemon %q", m.Daemon)
		}
		s.mu.Lock()
		if m.Color == "" {
			delete(s.colors, key)
		} else {
			s.colors[key] = m.Color
		}
		s.mu.Unlock()
		return TypeWorkstationColorOK, SetWorkstationColor{Daemon: m.Daemon, Color: m.Color}, "", ""
	case TypeRevokeDaemon:
		var m RevokeDaemon
		if err := env.Unmarshal(&m); err != nil {
			return "", nil, "bad_request", err.Error()
		}
		key, ok := s.resolveDaemon(user, m.Daemon)
		if !ok {
			return "", nil, "not_found", fmt.Sprintf("no daemon %q", m.Daemon)
		}
		s.mu.Lock()
		s.revoked[key] = true
		a := s.agents[key]
		delete(s.agents, key)
		s.mu.Unlock()
		if a != nil {
			a.sess.Close()
		}
		return TypeRevokeDaemonOK, RevokeDaemon{Daemon: m.Daemon}, "", ""
	}
	return "", nil, "bad_request", "unknown request " + env.Type
}

// resolveDaemon maps a daemon name given by user ("name", "user/name" or
// "user-name") to a peer key of one of user's own workstations (connected
// now or before) or of the offline list. Another user's daemon is never found.
func (s *Server) resolveDaemon(user, name string) (string, bool) {
	var cands []string
	if strings.HasPrefix(name, user+"/") {
		cands = append(cands, name)
	} else if !strings.Contains(name, "/") {
		cands = append(cands, user+"/"+name)
		if strings.HasPrefix(name, user+"-") {
			cands = append(cands, user+"/"+strings.TrimPrefix(name, user+"-"))
		}
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, k := range cands {
		if _, ok := s.known[k]; ok {
			return k, true
		}
		for _, w := range s.opts.Offline {
			if w.Daemon != "" && refKey(w) == k {
				return k, true
			}
		}
	}
	return "", false
}

func refKey(w WorkstationRef) string {
	u, d, _, ok := SplitTarget(w.Target)
	if !ok {
		return ""
	}
	return u + "/" + d
}

// Workstations lists what user may reach: the connected agents of user,
// then the configured offline entries of user, sorted by target. With
// SessionSummaries, online rows carry the sessions of the daemon behind the
// listed app.
func (s *Server) Workstations(user string) []WorkstationRef {
	s.mu.Lock()
	list := []WorkstationRef{}
	byTarget := map[string]*agentConn{}
	for key, a := range s.agents {
		u, d := splitKey(key)
		if u != user {
			continue
		}
		ref := WorkstationRef{Target: key + "/" + a.app, Daemon: d, App: a.app, Online: true, State: "active", Color: s.colors[key]}
		byTarget[ref.Target] = a
		list = append(list, ref)
	}
	listed := map[string]bool{}
	for key, app := range s.known {
		u, d := splitKey(key)
		if _, online := s.agents[key]; online || u != user || s.revoked[key] {
			continue
		}
		listed[key] = true
		list = append(list, WorkstationRef{Target: key + "/" + app, Daemon: d, App: app, State: "active", Color: s.colors[key]})
	}
	for _, w := range s.opts.Offline {
		k := refKey(w)
		u, _ := splitKey(k)
		if u != user || s.revoked[k] || listed[k] {
			continue
		}
		if _, online := s.agents[k]; online {
			continue
		}
		w.Online = false
		if c, ok := s.colors[k]; ok {
			w.Color = c
		}
		list = append(list, w)
	}
	s.mu.Unlock()
	sort.Slice(list, func(i, j int) bool { return list[i].Target < list[j].Target })
	if s.opts.SessionSummaries {
		s.addSummaries(list, byTarget)
	}
	return list
}

func splitKey(key string) (string, string) {
	i := strings.IndexByte(key, '/')
	if i < 0 {
		return "", key
	}
	return key[:i], key[i+1:]
}

func (c *conn) punchReq(env Envelope, ignore bool) {
	s := c.s
	var pr PunchReq
	ev := Event{Event: "punch_req", Type: env.Type, Payload: env.Payload}
	if err := env.Unmarshal(&pr); err != nil {
		ev.Result = "bad_payload"
		c.ev(ev)
		return
	}
	ev.Peer = pr.Peer
	if ignore {
		ev.Result = "ignored"
		c.ev(ev)
		return
	}
	u, _ := splitKey(pr.Peer)
	if c.kind != KindClient || u != c.user {
		ev.Result = "forbidden"
		c.ev(ev)
		return
	}
	s.mu.Lock()
	a := s.agents[pr.Peer]
	s.mu.Unlock()
	if a == nil {
		ev.Result = "offline"
		c.ev(ev)
		return
	}
	ev.Result = "ok"
	c.ev(ev)
	nonce := randomHex(16)
	clientCands := appendUnique(append([]string(nil), c.hello.Candidates...), c.observedUDP())
	agentCands := appendUnique(append([]string(nil), a.candidates...), a.observed)
	a.codec.Send(TypePunch, Punch{Peer: c.identity, Role: "accept", Nonce: nonce, Candidates: clientCands})
	c.ev(Event{Event: "punch", Peer: a.key, Identity: a.key, Kind: KindDaemon, Nonce: nonce, Candidates: clientCands, Detail: "to agent, role accept"})
	sw := s.sw.Get()
	dialCands := agentCands
	if sw.PunchExtraCandidates > 0 {
		dialCands = append([]string(nil), agentCands...)
		for i := 0; i < sw.PunchExtraCandidates; i++ {
			dialCands = append(dialCands, fmt.Sprintf("127.0.0.1:%d", 20000+i%40000))
		}
	}
	c.codec.Send(TypePunch, Punch{Peer: pr.Peer, Role: "dial", Nonce: nonce, Candidates: dialCands})
	c.ev(Event{Event: "punch", Peer: pr.Peer, Nonce: nonce, Candidates: agentCands, Detail: "to client, role dial"})
	for i := 0; i < sw.PunchFlood; i++ {
		peer := fmt.Sprintf("%s/flood-%d", c.user, i)
		c.codec.Send(TypePunch, Punch{Peer: peer, Role: "dial", Nonce: randomHex(16), Candidates: []string{"127.0.0.1:9"}})
	}
	if sw.PunchFlood > 0 {
		c.ev(Event{Event: "punch", Peer: pr.Peer, Detail: fmt.Sprintf("to client, %d more for other peers", sw.PunchFlood)})
	}
}

func (c *conn) observedUDP() string {
	if c.transport != "quic" {
		return ""
	}
	return c.remote
}

func appendUnique(list []string, more ...string) []string {
	for _, m := range more {
		if m == "" {
			continue
		}
		dup := false
		for _, l := range list {
			if l == m {
				dup = true
			}
		}
		if !dup {
			list = append(list, m)
		}
	}
	return list
}

// agent serves a workstation agent's session.
func (c *conn) agent(ev Event) {
	s := c.s
	key, _, ok := c.certIdentity(OUWorkstation)
	if !ok {
		ev.Result = "no_certificate"
		c.ev(ev)
		c.sendError("unauthenticated", "a workstation certificate issued by this Console is required")
		c.linger()
		return
	}
	c.identity = key
	s.mu.Lock()
	revoked := s.revoked[key]
	s.mu.Unlock()
	if revoked {
		ev.Result = "revoked"
		c.ev(ev)
		c.sendError("revoked", fmt.Sprintf("daemon %s was revoked", key))
		c.linger()
		return
	}
	app := c.hello.App
	if app == "" {
		app = "echo"
	}
	a := &agentConn{key: key, sess: c.sess, codec: c.codec, candidates: c.hello.Candidates, observed: c.observedUDP(), app: app}
	s.mu.Lock()
	old := s.agents[key]
	s.agents[key] = a
	s.known[key] = app
	s.mu.Unlock()
	if old != nil {
		old.sess.Close()
	}
	ev.Result = "ok"
	c.ev(ev)
	c.codec.Send(TypeHelloOK, HelloOK{Identity: key, DaemonID: c.id, HeartbeatSeconds: 15})
	c.ev(Event{Event: "agent_online", Candidates: appendUnique(append([]string(nil), a.candidates...), a.observed)})
	defer func() {
		s.mu.Lock()
		if s.agents[key] == a {
			delete(s.agents, key)
		}
		s.mu.Unlock()
		c.ev(Event{Event: "agent_offline"})
	}()
	for {
		env, err := c.codec.Recv()
		if err != nil {
			return
		}
		if env.Type == TypeHeartbeat {
			c.codec.Send(TypeHeartbeatOK, nil)
		}
	}
}

// acceptStreams relays every further stream of a client or ctl session.
func (c *conn) acceptStreams() {
	for {
		st, err := c.sess.AcceptStream(c.s.ctx)
		if err != nil {
			return
		}
		go c.relay(st)
	}
}

func (c *conn) relay(st Stream) {
	s := c.s
	st.SetReadDeadline(time.Now().Add(10 * time.Second))
	env, err := ReadHeader(st)
	st.SetReadDeadline(time.Time{})
	ev := Event{Event: "stream", Path: "relay"}
	if err != nil || env.Type != TypeOpenStream {
		ev.Result = "bad_header"
		if err != nil {
			ev.Detail = err.Error()
		}
		c.ev(ev)
		abort(st)
		return
	}
	ev.Payload = env.Payload
	var hdr OpenStream
	if err := env.Unmarshal(&hdr); err != nil {
		ev.Result = "bad_header"
		c.ev(ev)
		abort(st)
		return
	}
	ev.Target = hdr.Target
	if ev.Target == "" {
		ev.Target = hdr.App
	}
	a, full, result := s.resolveTarget(c, ev.Target)
	if result != "" {
		ev.Result = result
		c.ev(ev)
		abort(st)
		return
	}
	if s.sw.Get().RefuseRelay {
		ev.Result = "refused"
		c.ev(ev)
		abort(st)
		return
	}
	octx, cancel := context.WithTimeout(s.ctx, 10*time.Second)
	out, err := a.sess.OpenStream(octx)
	cancel()
	if err != nil {
		ev.Result = "agent_unreachable"
		ev.Detail = err.Error()
		c.ev(ev)
		abort(st)
		return
	}
	if err := WriteHeader(out, TypeOpenStream, OpenStream{Target: full}); err != nil {
		ev.Result = "agent_unreachable"
		c.ev(ev)
		abort(st)
		abort(out)
		return
	}
	ev.Result = "ok"
	c.ev(ev)
	Splice(st, out)
	c.ev(Event{Event: "stream_end", Path: "relay", Target: ev.Target, Identity: ev.Identity})
}

// resolveTarget finds the agent serving target for the session c. Mesh
// clients reach only their own user's workstations; ctl sessions (API
// token) reach any, and may leave out the user when the daemon name is
// unambiguous.
func (s *Server) resolveTarget(c *conn, target string) (*agentConn, string, string) {
	user, daemon, app, ok := SplitTarget(target)
	if !ok {
		return nil, "", "bad_target"
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	if c.kind == KindClient {
		if user == "" {
			user = c.user
		}
		if user != c.user {
			return nil, "", "forbidden"
		}
	}
	if user != "" {
		a := s.agents[user+"/"+daemon]
		if a == nil {
			return nil, "", "no_such_target"
		}
		return a, a.key + "/" + app, ""
	}
	var found *agentConn
	for key, a := range s.agents {
		if _, d := splitKey(key); d == daemon {
			if found != nil {
				return nil, "", "ambiguous_target"
			}
			found = a
		}
	}
	if found == nil {
		return nil, "", "no_such_target"
	}
	return found, found.key + "/" + app, ""
}

// MarshalState is what the listener knows, for debugging.
func (s *Server) MarshalState() ([]byte, error) {
	s.mu.Lock()
	type agentInfo struct {
		Key        string   `json:"key"`
		Transport  string   `json:"transport"`
		Candidates []string `json:"candidates"`
		Observed   string   `json:"observed,omitempty"`
		App        string   `json:"app"`
	}
	var agents []agentInfo
	for _, a := range s.agents {
		agents = append(agents, agentInfo{a.key, a.sess.Transport(), a.candidates, a.observed, a.app})
	}
	s.mu.Unlock()
	sort.Slice(agents, func(i, j int) bool { return agents[i].Key < agents[j].Key })
	return json.Marshal(struct {
		Agents   []agentInfo `json:"agents"`
		Switches Switches    `json:"switches"`
	}{agents, s.sw.Get()})
}
