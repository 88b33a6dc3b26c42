package sessiond

import (
	"os"
	"os/exec"
	"syscall"
	"time"
)

// session is one terminal session. Every field after the constants is
// guarded by the server's mutex.
type session struct {
	srv  *Server
	name []byte
	fake bool

	created      uint64
	pid          uint32
	fakeClients  uint16
	cols, rows   uint16
	lastActivity uint64
	title        []byte

	ptm     *os.File
	cmd     *exec.Cmd
	scroll  []byte
	titles  titleScanner
	clients map[*conn]struct{}
	listed  bool        // still in the server's list
	exited  bool        // the program has ended
	killT   *time.Timer // pending kill-on-disconnect
}

func (s *session) info() SessionInfo {
	return SessionInfo{
		Name:         s.name,
		Created:      s.created,
		PID:          s.pid,
		Clients:      s.fakeClients + uint16(len(s.clients)),
		Cols:         s.cols,
		Rows:         s.rows,
		LastActivity: s.lastActivity,
		Title:        s.title,
	}
}

func nowUnix() uint64 { return uint64(time.Now().Unix()) }

// startSession starts command (through sh -c) or, when it is empty, the
// shell, on a new pty. The caller adds the session to the list.
func (srv *Server) startSession(name []byte, command string) (*session, error) {
	ptm, pts, err := openPTY()
	if err != nil {
		return nil, err
	}
	defer pts.Close()
	if err := setWinsize(pts, srv.cfg.Cols, srv.cfg.Rows); err != nil {
		ptm.Close()
		return nil, err
	}
	var cmd *exec.Cmd
	if command != "" {
		cmd = exec.Command("/bin/sh", "-c", command)
	} else {
		shell := srv.cfg.Shell
		if shell == "" {
			shell = os.Getenv("SHELL")
		}
		if shell == "" {
			shell = "/bin/sh"
		}
		cmd = exec.Command(shell)
	}
	env := os.Environ()
	if os.Getenv("TERM") == "" {
		env = append(env, "TERM=xterm-256color")
	}
	cmd.Env = env
	cmd.Stdin, cmd.Stdout, cmd.Stderr = pts, pts, pts
	cmd.SysProcAttr = &syscall.SysProcAttr{Setsid: true, Setctty: true, Ctty: 0}
	if err := cmd.Start(); err != nil {
		ptm.Close()
		return nil, err
	}
	now := nowUnix()
	s := &session{
		srv:          srv,
		name:         append([]byte{}, name...),
		created:      now,
		lastActivity: now,
		pid:          uint32(cmd.Process.Pid),
		cols:         srv.cfg.Cols,
		rows:         srv.cfg.Rows,
		ptm:          ptm,
		cmd:          cmd,
		clients:      map[*conn]struct{}{},
	}
	readerDone := make(chan struct{})
	go s.readLoop(readerDone)
	go s.waitLoop(readerDone)
	return s, nil
}

// readLoop copies the program's output to the scrollback and to every
// attached client, and follows title changes.
func (s *session) readLoop(done chan<- struct{}) {
	defer close(done)
	buf := make([]byte, 32<<10)
	for {
		n, err := s.ptm.Read(buf)
		if n > 0 {
			s.output(buf[:n])
		}
		if err != nil {
			return // EIO once the terminal side is closed everywhere
		}
	}
}

func (s *session) output(b []byte) {
	srv := s.srv
	srv.mu.Lock()
	clients := make([]*conn, 0, len(s.clients))
	for c := range s.clients {
		clients = append(clients, c)
	}
	s.outputLocked(b)
	srv.mu.Unlock()
	// A client that does not keep up slows the program down instead of
	// piling its output up here.
	for _, c := range clients {
		c.waitRoom()
	}
}

func (s *session) outputLocked(b []byte) {
	srv := s.srv
	s.lastActivity = nowUnix()
	if max := srv.cfg.Scrollback; max > 0 {
		s.scroll = append(s.scroll, b...)
		if len(s.scroll) > max {
			s.scroll = append(s.scroll[:0], s.scroll[len(s.scroll)-max:]...)
		}
	}
	title, changed := s.titles.feed(b)
	payload := append([]byte{}, b...)
	for c := range s.clients {
		c.send(MsgOutput, payload)
	}
	if changed {
		s.title = title
		for c := range s.clients {
			c.send(MsgTitle, title)
		}
	}
}

// waitLoop reaps the program, lets the output drain, then reports the exit
// status to the attached clients and drops the session.
func (s *session) waitLoop(readerDone <-chan struct{}) {
	err := s.cmd.Wait()
	status := 0
	if st := s.cmd.ProcessState; st != nil {
		if ws, ok := st.Sys().(syscall.WaitStatus); ok && ws.Signaled() {
			status = 128 + int(ws.Signal())
		} else {
			status = st.ExitCode()
		}
	} else if err != nil {
		status = 1
	}
	// A background child can hold the terminal open; do not wait for it.
	select {
	case <-readerDone:
	case <-time.After(2 * time.Second):
		s.ptm.Close()
		<-readerDone
	}
	s.ptm.Close()
	s.finish(status)
}

// finish removes the session and sends the exit status to its clients.
func (s *session) finish(status int) {
	srv := s.srv
	srv.mu.Lock()
	defer srv.mu.Unlock()
	s.exited = true
	srv.unlist(s)
	delete(srv.live, s)
	var st [4]byte
	st[0], st[1], st[2], st[3] = byte(status>>24), byte(status>>16), byte(status>>8), byte(status)
	for c := range s.clients {
		c.send(MsgExit, st[:])
		c.attached = nil
	}
	s.clients = map[*conn]struct{}{}
	if s.killT != nil {
		s.killT.Stop()
	}
	srv.log.sessionEvent(s.name, "exit", &status, "", nil)
	srv.cond.Broadcast()
}

// kill ends the session: hang-up to its process group, then a hard kill if
// it is still there after 2 s. A fake session just ends with status 0.
// Called with the server mutex held.
func (s *session) kill(reason string) {
	srv := s.srv
	srv.unlist(s)
	srv.log.sessionEvent(s.name, "killed", nil, reason, nil)
	if s.fake {
		var zero [4]byte
		for c := range s.clients {
			c.send(MsgExit, zero[:])
			c.attached = nil
		}
		s.clients = map[*conn]struct{}{}
		s.exited = true
		delete(srv.live, s)
		srv.cond.Broadcast()
		return
	}
	if s.exited {
		return
	}
	pid := int(s.pid)
	syscall.Kill(-pid, syscall.SIGHUP) //nolint:errcheck
	syscall.Kill(pid, syscall.SIGHUP)  //nolint:errcheck
	time.AfterFunc(2*time.Second, func() {
		srv.mu.Lock()
		exited := s.exited
		srv.mu.Unlock()
		if !exited {
			syscall.Kill(-pid, syscall.SIGKILL) //nolint:errcheck
			syscall.Kill(pid, syscall.SIGKILL)  //nolint:errcheck
		}
	})
}

// input writes client keystrokes to the program. A program that has ended
// or never existed (fake sessions) drops them.
func (s *session) input(b []byte) {
	if s.fake {
		return
	}
	s.ptm.Write(b) //nolint:errcheck
}
