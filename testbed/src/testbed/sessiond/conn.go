package sessiond

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"io"
	"sync"
	"time"
)

// conn is one client connection. Its reader runs in serve; frames go out
// through a queue drained by one writer goroutine, so a session never waits
// for a slow client while it holds the server lock.
type conn struct {
	srv *Server
	nc  io.ReadWriteCloser
	id  int

	qmu     sync.Mutex
	qcond   *sync.Cond
	queue   [][]byte
	qbytes  int  // bytes queued and not yet written
	closing bool // no more frames are queued; the writer closes after the queue
	dead    bool // a write failed; drop everything
	wdone   chan struct{}

	// guarded by srv.mu
	attached *session
	grace    time.Duration // kill-on-disconnect; 0 = not armed
}

func newConn(srv *Server, nc io.ReadWriteCloser, id int) *conn {
	c := &conn{srv: srv, nc: nc, id: id, wdone: make(chan struct{})}
	c.qcond = sync.NewCond(&c.qmu)
	return c
}

// send queues one frame.
func (c *conn) send(typ byte, payload []byte) {
	if len(payload) > MaxFrame {
		payload = payload[:MaxFrame]
	}
	f := AppendFrame(make([]byte, 0, 5+len(payload)), typ, payload)
	c.qmu.Lock()
	defer c.qmu.Unlock()
	if c.closing || c.dead {
		return
	}
	c.queue = append(c.queue, f)
	c.qbytes += len(f)
	c.qcond.Broadcast()
}

// queueLimit is how much output may wait for one client before the session
// stops reading its program (the program then blocks on its terminal).
const queueLimit = 1 << 20

// waitRoom blocks while more than queueLimit bytes wait for this client.
// Called without the server lock.
func (c *conn) waitRoom() {
	c.qmu.Lock()
	defer c.qmu.Unlock()
	for c.qbytes > queueLimit && !c.dead && !c.closing {
		c.qcond.Wait()
	}
}

func (c *conn) writeLoop() {
	defer close(c.wdone)
	for {
		c.qmu.Lock()
		for len(c.queue) == 0 && !c.closing && !c.dead {
			c.qcond.Wait()
		}
		if c.dead || len(c.queue) == 0 {
			c.qmu.Unlock()
			c.nc.Close()
			return
		}
		q := c.queue
		c.queue = nil
		c.qmu.Unlock()
		for _, f := range q {
			_, err := c.nc.Write(f)
			c.qmu.Lock()
			c.qbytes -= len(f)
			if err != nil {
				c.dead = true
				c.queue = nil
			}
			c.qcond.Broadcast()
			c.qmu.Unlock()
			if err != nil {
				// The client is gone for writing, but what it sent before
				// leaving (a detach after its last input) is still to be
				// read: stop writing only, and let the reader reach the end.
				if cw, ok := c.nc.(interface{ CloseWrite() error }); ok {
					cw.CloseWrite() //nolint:errcheck
				} else {
					c.nc.Close()
				}
				return
			}
			c.srv.log.frame(c.id, "out", f[0], f[5:])
		}
	}
}

// finish stops queueing, lets the writer send what is queued, then closes.
func (c *conn) finish() {
	c.qmu.Lock()
	c.closing = true
	c.qcond.Broadcast()
	c.qmu.Unlock()
	<-c.wdone
	c.nc.Close() //nolint:errcheck // the writer may have stopped at a failed write
}

func (c *conn) serve() {
	srv := c.srv
	srv.log.connEvent(c.id, "open")
	go c.writeLoop()
	defer func() {
		c.disconnect()
		c.finish()
		srv.mu.Lock()
		delete(srv.conns, c)
		srv.mu.Unlock()
		srv.log.connEvent(c.id, "close")
	}()

	if srv.cfg.Silent {
		io.Copy(io.Discard, c.nc) //nolint:errcheck
		return
	}
	typ, p, err := ReadFrame(c.nc)
	if err != nil {
		return
	}
	srv.log.frame(c.id, "in", typ, p)
	if typ != MsgClientHello || len(p) < ClientHelloLen || !bytes.Equal(p[:4], Magic[:]) {
		c.send(MsgError, []byte("expected client hello"))
		return
	}
	time.Sleep(srv.cfg.ReplyDelay)
	if text, ok := srv.cfg.Errors["hello"]; ok {
		c.send(MsgError, text)
		return
	}
	c.send(byte(srv.cfg.HelloType), srv.helloBody())
	if srv.cfg.DropAfterHello {
		return
	}
	for {
		typ, p, err := ReadFrame(c.nc)
		if err != nil {
			return
		}
		srv.log.frame(c.id, "in", typ, p)
		if !c.handle(typ, p) {
			return
		}
	}
}

// handle serves one frame; false ends the connection.
func (c *conn) handle(typ byte, p []byte) bool {
	srv := c.srv
	if _, ok := requestKinds[typ]; ok && typ != MsgKillOnDisconnect {
		time.Sleep(srv.cfg.ReplyDelay)
	}
	if text, ok := srv.errorFor(typ); ok {
		c.send(MsgError, text)
		return true
	}
	switch typ {
	case MsgListSessions, MsgListSessionsV2:
		c.send(srv.listReply(typ == MsgListSessionsV2))
	case MsgCreateSession:
		c.create(p)
	case MsgKillSession:
		c.kill(p)
	case MsgAttach:
		if srv.cfg.DropAfterAttach {
			return false
		}
		c.attach(p)
	case MsgInput:
		srv.mu.Lock()
		s := c.attached
		if s != nil {
			s.lastActivity = nowUnix()
		}
		srv.mu.Unlock()
		if s != nil {
			s.input(p)
		}
	case MsgResize:
		if len(p) >= 4 {
			c.resize(binary.BigEndian.Uint16(p), binary.BigEndian.Uint16(p[2:]))
		}
	case MsgDetach:
		srv.mu.Lock()
		c.detachLocked()
		c.grace = 0
		srv.mu.Unlock()
	case MsgKillOnDisconnect:
		if len(p) >= 4 {
			srv.mu.Lock()
			c.grace = time.Duration(u32(p)) * time.Second
			srv.mu.Unlock()
		}
	case MsgClientHello:
		c.send(MsgError, []byte("hello already received"))
	default:
		c.send(MsgError, []byte(fmt.Sprintf("unknown request type 0x%02x", typ)))
	}
	return true
}

func (c *conn) create(p []byte) {
	if len(p) < 2 || len(p) < 2+int(binary.BigEndian.Uint16(p)) {
		c.send(MsgError, []byte("malformed create request"))
		return
	}
	n := int(binary.BigEndian.Uint16(p))
	name, command := p[2:2+n], string(p[2+n:])
	if err := c.srv.CreateSession(name, command); err != nil {
		c.send(MsgError, []byte(err.Error()))
		return
	}
	c.send(c.srv.listReply(false))
}

func (c *conn) kill(name []byte) {
	srv := c.srv
	srv.mu.Lock()
	s := srv.findLocked(name)
	if s != nil {
		s.kill("request")
	}
	srv.mu.Unlock()
	if s == nil {
		c.send(MsgError, []byte(fmt.Sprintf("no session named %q", name)))
		return
	}
	c.send(srv.listReply(false))
}

func (c *conn) attach(name []byte) {
	srv := c.srv
	srv.mu.Lock()
	defer srv.mu.Unlock()
	s := srv.findLocked(name)
	if s == nil {
		c.send(MsgError, []byte(fmt.Sprintf("no session named %q", name)))
		return
	}
	c.detachLocked()
	c.attached = s
	s.clients[c] = struct{}{}
	if s.killT != nil {
		s.killT.Stop()
		s.killT = nil
	}
	if len(s.title) > 0 {
		c.send(MsgTitle, s.title)
	}
	if len(s.scroll) > 0 {
		c.send(MsgOutput, append([]byte{}, s.scroll...))
	}
}

func (c *conn) resize(cols, rows uint16) {
	srv := c.srv
	srv.mu.Lock()
	s := c.attached
	if s != nil && cols > 0 && rows > 0 {
		s.cols, s.rows = cols, rows
	}
	srv.mu.Unlock()
	if s != nil && !s.fake && cols > 0 && rows > 0 {
		setWinsize(s.ptm, cols, rows) //nolint:errcheck // the program may have ended
	}
}

// detachLocked leaves the attached session, if any.
func (c *conn) detachLocked() {
	if s := c.attached; s != nil {
		delete(s.clients, c)
		c.attached = nil
	}
}

// disconnect handles the end of the connection: a client that armed
// kill-on-disconnect and did not detach leaves its session to die after the
// grace, unless a client attaches again in the meantime.
func (c *conn) disconnect() {
	srv := c.srv
	srv.mu.Lock()
	defer srv.mu.Unlock()
	s := c.attached
	c.detachLocked()
	if s == nil || c.grace <= 0 || !s.listed {
		return
	}
	grace := c.grace
	if srv.cfg.KillGrace >= 0 {
		grace = srv.cfg.KillGrace
	}
	ms := grace.Milliseconds()
	srv.log.sessionEvent(s.name, "kill-on-disconnect-armed", nil, "", &ms)
	if s.killT != nil {
		s.killT.Stop()
	}
	var t *time.Timer
	t = time.AfterFunc(grace, func() {
		srv.mu.Lock()
		defer srv.mu.Unlock()
		if s.killT != t || !s.listed || len(s.clients) > 0 {
			return
		}
		s.killT = nil
		s.kill("kill-on-disconnect")
	})
	s.killT = t
}
