package sessiond

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"sync"
	"time"
)

// Server is a session daemon. Sessions and attachments are guarded by mu.
type Server struct {
	cfg Config
	log *frameLog

	mu       sync.Mutex
	cond     *sync.Cond
	sessions []*session // listed sessions in creation order
	live     map[*session]struct{}
	conns    map[*conn]struct{}
	nextConn int
	closed   bool
	lns      []net.Listener
	wg       sync.WaitGroup
}

// New makes a server with no sessions.
func New(cfg Config) *Server {
	srv := &Server{
		cfg:   cfg,
		log:   &frameLog{w: cfg.FrameLog},
		live:  map[*session]struct{}{},
		conns: map[*conn]struct{}{},
	}
	srv.cond = sync.NewCond(&srv.mu)
	return srv
}

func (srv *Server) findLocked(name []byte) *session {
	for _, s := range srv.sessions {
		if string(s.name) == string(name) {
			return s
		}
	}
	return nil
}

// unlist removes s from the list; called with mu held.
func (srv *Server) unlist(s *session) {
	if !s.listed {
		return
	}
	s.listed = false
	for i, x := range srv.sessions {
		if x == s {
			srv.sessions = append(srv.sessions[:i:i], srv.sessions[i+1:]...)
			break
		}
	}
	srv.cond.Broadcast()
}

// validName checks a session name; the list has a u8 length for it.
func validName(name []byte) error {
	switch {
	case len(name) == 0:
		return errors.New("session name is empty")
	case len(name) > 255:
		return errors.New("session name too long")
	}
	return nil
}

// CreateSession starts a real session running command through sh -c, or the
// shell when command is empty.
func (srv *Server) CreateSession(name []byte, command string) error {
	if err := validName(name); err != nil {
		return err
	}
	srv.mu.Lock()
	if srv.closed {
		srv.mu.Unlock()
		return errors.New("daemon is shutting down")
	}
	if srv.findLocked(name) != nil {
		srv.mu.Unlock()
		return fmt.Errorf("session %q already exists", name)
	}
	srv.mu.Unlock()
	// Starting takes a while; a concurrent create of the same name is
	// checked again below.
	s, err := srv.startSession(name, command)
	if err != nil {
		return fmt.Errorf("cannot start session %q: %v", name, err)
	}
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if !s.exited {
		srv.live[s] = struct{}{}
	}
	if srv.closed || srv.findLocked(name) != nil {
		s.kill("duplicate")
		if srv.closed {
			return errors.New("daemon is shutting down")
		}
		return fmt.Errorf("session %q already exists", name)
	}
	if s.exited {
		return nil // ended before it could be listed
	}
	s.listed = true
	srv.sessions = append(srv.sessions, s)
	return nil
}

// AddFake lists a session that has no program: attach shows nothing, kill
// removes it. Clients in info counts on top of real attachments.
func (srv *Server) AddFake(info SessionInfo) error {
	if err := validName(info.Name); err != nil {
		return err
	}
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if srv.findLocked(info.Name) != nil {
		return fmt.Errorf("session %q already exists", info.Name)
	}
	s := &session{
		srv: srv, name: append([]byte{}, info.Name...), fake: true,
		created: info.Created, pid: info.PID, fakeClients: info.Clients,
		cols: info.Cols, rows: info.Rows, lastActivity: info.LastActivity,
		title: append([]byte{}, info.Title...), clients: map[*conn]struct{}{}, listed: true,
	}
	srv.sessions = append(srv.sessions, s)
	srv.live[s] = struct{}{}
	return nil
}

// SetTitle sets the current title of a listed session.
func (srv *Server) SetTitle(name, title []byte) error {
	srv.mu.Lock()
	defer srv.mu.Unlock()
	s := srv.findLocked(name)
	if s == nil {
		return fmt.Errorf("no session named %q", name)
	}
	s.title = append([]byte{}, title...)
	return nil
}

// Sessions returns a snapshot of the list.
func (srv *Server) Sessions() []SessionInfo {
	srv.mu.Lock()
	defer srv.mu.Unlock()
	return srv.listLocked()
}

func (srv *Server) listLocked() []SessionInfo {
	out := make([]SessionInfo, 0, len(srv.sessions))
	for _, s := range srv.sessions {
		out = append(out, s.info())
	}
	return out
}

// WaitGone blocks until no session named name is listed or timeout passes.
func (srv *Server) WaitGone(name []byte, timeout time.Duration) bool {
	deadline := time.Now().Add(timeout)
	t := time.AfterFunc(timeout, func() {
		srv.mu.Lock()
		srv.cond.Broadcast()
		srv.mu.Unlock()
	})
	defer t.Stop()
	srv.mu.Lock()
	defer srv.mu.Unlock()
	for srv.findLocked(name) != nil {
		if time.Now().After(deadline) {
			return false
		}
		srv.cond.Wait()
	}
	return true
}

// Serve accepts connections on ln until Close.
func (srv *Server) Serve(ln net.Listener) error {
	srv.mu.Lock()
	if srv.closed {
		srv.mu.Unlock()
		ln.Close()
		return errors.New("server closed")
	}
	srv.lns = append(srv.lns, ln)
	srv.mu.Unlock()
	for {
		nc, err := ln.Accept()
		if err != nil {
			srv.mu.Lock()
			closed := srv.closed
			srv.mu.Unlock()
			if closed {
				return nil
			}
			var ne net.Error
			if errors.As(err, &ne) && ne.Timeout() {
				continue
			}
			return err
		}
		go srv.ServeConn(nc) //nolint:errcheck
	}
}

// ServeConn serves one connection (any byte stream, such as a relayed
// stream) until it ends, then closes it.
func (srv *Server) ServeConn(rwc io.ReadWriteCloser) error {
	srv.mu.Lock()
	if srv.closed {
		srv.mu.Unlock()
		rwc.Close()
		return errors.New("server closed")
	}
	srv.nextConn++
	c := newConn(srv, rwc, srv.nextConn)
	srv.conns[c] = struct{}{}
	srv.wg.Add(1)
	srv.mu.Unlock()
	defer srv.wg.Done()
	c.serve()
	return nil
}

// Close stops listening, drops every connection, kills every session and
// waits for the programs to end (at most a few seconds).
func (srv *Server) Close() error {
	srv.mu.Lock()
	if srv.closed {
		srv.mu.Unlock()
		return nil
	}
	srv.closed = true
	for _, ln := range srv.lns {
		ln.Close()
	}
	for c := range srv.conns {
		c.nc.Close()
	}
	for len(srv.sessions) > 0 {
		srv.sessions[0].kill("shutdown")
	}
	srv.mu.Unlock()
	srv.wg.Wait()
	deadline := time.Now().Add(5 * time.Second)
	t := time.AfterFunc(5*time.Second, func() {
		srv.mu.Lock()
		srv.cond.Broadcast()
		srv.mu.Unlock()
	})
	defer t.Stop()
	srv.mu.Lock()
	defer srv.mu.Unlock()
	for len(srv.live) > 0 && time.Now().Before(deadline) {
		srv.cond.Wait()
	}
	return nil
}

func (srv *Server) errorFor(typ byte) ([]byte, bool) {
	kind, ok := requestKinds[typ]
	if !ok {
		return nil, false
	}
	if text, ok := srv.cfg.Errors[kind]; ok {
		return text, true
	}
	text, ok := srv.cfg.Errors["all"]
	return text, ok
}

// helloBody is the server hello as configured.
func (srv *Server) helloBody() []byte {
	cfg := &srv.cfg
	if cfg.HelloRaw != nil {
		return cfg.HelloRaw
	}
	b := ServerHello(cfg.Caps, cfg.VersionText, cfg.VersionLen)
	if n := cfg.HelloLen; n >= 0 {
		if n <= len(b) {
			b = b[:n]
		} else {
			b = append(b, make([]byte, n-len(b))...)
		}
	}
	return b
}

// listReply builds the answer to a list request.
func (srv *Server) listReply(v2 bool) (byte, []byte) {
	typ := byte(MsgSessionList)
	if v2 {
		typ = MsgSessionListV2
	}
	if srv.cfg.ListType >= 0 {
		typ = byte(srv.cfg.ListType)
	}
	var p []byte
	if srv.cfg.ListRaw != nil {
		p = append([]byte{}, srv.cfg.ListRaw...)
	} else {
		srv.mu.Lock()
		p = EncodeSessionList(srv.listLocked(), v2)
		srv.mu.Unlock()
		p = append(p, srv.cfg.ListTrailing...)
	}
	return typ, p
}

func u32(b []byte) uint32 { return binary.BigEndian.Uint32(b) }
