// Package console is a stand-in for the Console's HTTP API: every endpoint
// the administration commands use, the client-login endpoints with their
// approval page, and /healthz. State lives in memory, seeded from a fixture.
// Every request is recorded so tests can assert what was sent, and switches
// let tests delay answers, force statuses and change the health text. The
// switches and the recording are reached over HTTP under /_testbed/ (see
// testbed/README.md) or through the methods of Server.
package console

import (
	"context"
	"crypto/subtle"
	"errors"
	"fmt"
	"log"
	"net"
	"net/http"
	"strings"
	"sync"
	"time"
)

// ControlPrefix is the path prefix of the test control endpoints. Requests
// under it are neither recorded nor subject to the switches.
const ControlPrefix = "/_testbed/"

// Options configure a Server.
type Options struct {
	// State is the initial state (copied). Nil starts empty. POST
	// /_testbed/reset returns to it.
	State *State
	// Tokens are the API tokens accepted after "Bearer ".
	Tokens []string
	// CAPEM is served at GET /api/v0/ca and as ca_pem of a login; empty
	// makes /api/v0/ca answer 404.
	CAPEM []byte
	// ControlPort is the control listener's port as served by
	// GET /api/v0/info and a login redeem.
	ControlPort string
	// LoginUser is the user name a client login is approved for
	// (default "alice").
	LoginUser string
	// LoginTTL is how long a started login may be redeemed (default 10m).
	LoginTTL time.Duration
	// Now is the clock (default time.Now).
	Now func() time.Time
	// Logf, when set, receives one line per request.
	Logf func(format string, args ...interface{})
}

// Server is the Console stand-in. Its methods are safe for concurrent use.
type Server struct {
	opts Options
	mux  *http.ServeMux

	mu          sync.Mutex
	initial     *State
	state       *State
	caPEM       []byte
	controlPort string
	tokens      []string
	requests    []Request
	nextSeq     int
	sw          switches
	logins      map[string]*login
	joinTokens  map[string]*JoinToken
	tokenSeq    int
	auditSeq    int64

	httpSrv   *http.Server
	closed    chan struct{}
	closeOnce sync.Once
}

// New builds a server. It does not listen; use Handler, Serve or Start.
func New(opts Options) *Server {
	if opts.Now == nil {
		opts.Now = time.Now
	}
	if opts.LoginUser == "" {
		opts.LoginUser = "alice"
	}
	if opts.LoginTTL == 0 {
		opts.LoginTTL = 10 * time.Minute
	}
	initial := opts.State
	if initial == nil {
		initial = &State{}
	}
	s := &Server{
		opts:        opts,
		mux:         http.NewServeMux(),
		initial:     initial.Clone(),
		caPEM:       append([]byte(nil), opts.CAPEM...),
		controlPort: opts.ControlPort,
		tokens:      append([]string(nil), opts.Tokens...),
		logins:      map[string]*login{},
		joinTokens:  map[string]*JoinToken{},
		closed:      make(chan struct{}),
	}
	s.httpSrv = &http.Server{Handler: s.Handler(), ReadHeaderTimeout: 30 * time.Second}
	s.resetStateLocked()
	s.mux.HandleFunc("/healthz", s.handleHealth)
	s.mux.HandleFunc("/api/v0/", s.handleAPI)
	s.mux.HandleFunc(loginPagePrefix, s.handleLoginPage)
	return s
}

// Handle registers an extra handler. Requests to it are recorded and subject
// to the switches like the built-in ones; a pattern under /api/v0/ also
// requires the API token.
func (s *Server) Handle(pattern string, h http.Handler) { s.mux.Handle(pattern, h) }

// HandleFunc registers an extra handler function (see Handle).
func (s *Server) HandleFunc(pattern string, f func(http.ResponseWriter, *http.Request)) {
	s.mux.HandleFunc(pattern, f)
}

// Handler returns the HTTP handler of the whole server, control paths
// included.
func (s *Server) Handler() http.Handler { return http.HandlerFunc(s.serveHTTP) }

// Serve answers requests on l until Close.
func (s *Server) Serve(l net.Listener) error {
	err := s.httpSrv.Serve(l)
	if errors.Is(err, http.ErrServerClosed) {
		return nil
	}
	return err
}

// ListenAndServe listens on addr (host:port, port 0 picks one) and serves.
func (s *Server) ListenAndServe(addr string) error {
	l, err := net.Listen("tcp", addr)
	if err != nil {
		return err
	}
	return s.Serve(l)
}

// Start listens on addr and serves in the background. It returns the base
// URL, such as http://127.0.0.1:40123.
func (s *Server) Start(addr string) (string, error) {
	l, err := net.Listen("tcp", addr)
	if err != nil {
		return "", err
	}
	go s.Serve(l)
	return "http://" + l.Addr().String(), nil
}

// Close stops serving and ends pending delays.
func (s *Server) Close() error {
	s.closeOnce.Do(func() { close(s.closed) })
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
	defer cancel()
	err := s.httpSrv.Shutdown(ctx)
	if err != nil {
		err = s.httpSrv.Close()
	}
	return err
}

// SetCAPEM changes the CA served at /api/v0/ca and in login answers.
func (s *Server) SetCAPEM(pem []byte) {
	s.mu.Lock()
	s.caPEM = append([]byte(nil), pem...)
	s.mu.Unlock()
}

// SetControlPort changes the control port served by /api/v0/info and in
// login answers.
func (s *Server) SetControlPort(port string) {
	s.mu.Lock()
	s.controlPort = port
	s.mu.Unlock()
}

// CheckAPIToken reports whether tok is one of the accepted API tokens.
func (s *Server) CheckAPIToken(tok string) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.checkTokenLocked(tok)
}

func (s *Server) checkTokenLocked(tok string) bool {
	ok := false
	for _, t := range s.tokens {
		if t != "" && subtle.ConstantTimeCompare([]byte(t), []byte(tok)) == 1 {
			ok = true
		}
	}
	return ok
}

// Snapshot returns a deep copy of the current state.
func (s *Server) Snapshot() *State {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.state.Clone()
}

// Mutate runs f on the live state under the server's lock. f must not call
// other methods of the server.
func (s *Server) Mutate(f func(st *State)) {
	s.mu.Lock()
	defer s.mu.Unlock()
	f(s.state)
}

// ReplaceState makes st (copied) the current state and the state a reset
// returns to.
func (s *Server) ReplaceState(st *State) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.initial = st.Clone()
	s.resetStateLocked()
}

// Reset returns to the initial state and clears the recording, the
// switches, the logins and the join tokens.
func (s *Server) Reset() {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.resetStateLocked()
	s.requests = nil
	s.sw = switches{}
	s.logins = map[string]*login{}
	s.joinTokens = map[string]*JoinToken{}
}

func (s *Server) resetStateLocked() {
	s.state = s.initial.Clone()
	s.auditSeq = 0
	for _, a := range s.state.Audit {
		if a.ID > s.auditSeq {
			s.auditSeq = a.ID
		}
	}
}

func (s *Server) logf(format string, args ...interface{}) {
	if s.opts.Logf != nil {
		s.opts.Logf(format, args...)
	}
}

// serveHTTP is the entry of every request: control paths first, then
// recording, delay, forced answers, the token check and the handlers.
func (s *Server) serveHTTP(w http.ResponseWriter, r *http.Request) {
	if strings.HasPrefix(r.URL.Path, ControlPrefix) {
		s.handleControl(w, r)
		return
	}
	_, err := s.record(r)
	if err != nil {
		http.Error(w, "read request body: "+err.Error(), http.StatusBadRequest)
		return
	}
	s.logf("console: %s %s", r.Method, r.URL.RequestURI())

	if d := s.takeDelay(r); d > 0 {
		t := time.NewTimer(d)
		select {
		case <-t.C:
		case <-r.Context().Done():
			t.Stop()
			return
		case <-s.closed:
			t.Stop()
			return
		}
	}
	if f, ok := s.takeForce(r); ok {
		s.writeForced(w, f)
		return
	}
	if needsToken(r.URL.Path) && !s.authorized(r) {
		w.Header().Set("WWW-Authenticate", `Bearer realm="console"`)
		http.Error(w, "unauthorized: missing or invalid API token", http.StatusUnauthorized)
		return
	}
	s.mux.ServeHTTP(w, r)
}

func needsToken(path string) bool {
	return strings.HasPrefix(path, "/api/v0/") && !strings.HasPrefix(path, "/api/v0/client-login/")
}

func (s *Server) authorized(r *http.Request) bool {
	h := r.Header.Get("Authorization")
	const scheme = "bearer "
	if len(h) <= len(scheme) || !strings.EqualFold(h[:len(scheme)], scheme) {
		return false
	}
	return s.CheckAPIToken(h[len(scheme):])
}

func (s *Server) now() time.Time { return s.opts.Now() }

// DefaultLogf logs through the standard logger.
func DefaultLogf(format string, args ...interface{}) { log.Printf(format, args...) }

func errorf(w http.ResponseWriter, status int, format string, args ...interface{}) {
	http.Error(w, fmt.Sprintf(format, args...), status)
}
