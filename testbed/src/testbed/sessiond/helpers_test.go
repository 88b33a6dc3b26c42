package sessiond

import (
	"bytes"
	"encoding/binary"
	"io"
	"net"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"testing"
	"time"
)

// syncLog collects the frame log and lets a test wait for a line.
type syncLog struct {
	mu   sync.Mutex
	cond *sync.Cond
	buf  bytes.Buffer
}

func newSyncLog() *syncLog {
	l := &syncLog{}
	l.cond = sync.NewCond(&l.mu)
	return l
}

func (l *syncLog) Write(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.buf.Write(p)
	l.cond.Broadcast()
	return len(p), nil
}

func (l *syncLog) String() string {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.buf.String()
}

// waitFor blocks until the log holds sub, failing the test after 10 s.
func (l *syncLog) waitFor(t *testing.T, sub string) {
	t.Helper()
	timer := time.AfterFunc(10*time.Second, func() {
		l.mu.Lock()
		l.cond.Broadcast()
		l.mu.Unlock()
	})
	defer timer.Stop()
	deadline := time.Now().Add(10 * time.Second)
	l.mu.Lock()
	defer l.mu.Unlock()
	for !strings.Contains(l.buf.String(), sub) {
		if time.Now().After(deadline) {
			t.Fatalf("log never showed %s; log:\n%s", sub, l.buf.String())
		}
		l.cond.Wait()
	}
}

type testDaemon struct {
	srv  *Server
	path string
	log  *syncLog
}

// startDaemon runs a server on a fresh socket; setup may add sessions
// before it listens.
func startDaemon(t *testing.T, mod func(*Config), setup func(*Server)) *testDaemon {
	t.Helper()
	dir, err := os.MkdirTemp("", "sd")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { os.RemoveAll(dir) })
	cfg := DefaultConfig()
	cfg.Shell = "/bin/sh"
	log := newSyncLog()
	cfg.FrameLog = log
	if mod != nil {
		mod(&cfg)
	}
	srv := New(cfg)
	if setup != nil {
		setup(srv)
	}
	path := filepath.Join(dir, "d.sock")
	ln, err := Listen(path)
	if err != nil {
		t.Fatal(err)
	}
	done := make(chan struct{})
	go func() {
		srv.Serve(ln) //nolint:errcheck
		close(done)
	}()
	t.Cleanup(func() {
		srv.Close()
		<-done
	})
	return &testDaemon{srv: srv, path: path, log: log}
}

type client struct {
	t  *testing.T
	nc *net.UnixConn
}

func (d *testDaemon) dial(t *testing.T) *client {
	t.Helper()
	nc, err := net.DialUnix("unix", nil, &net.UnixAddr{Name: d.path, Net: "unix"})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { nc.Close() })
	return &client{t: t, nc: nc}
}

// frame builds one frame by hand, independently of AppendFrame.
func frame(typ byte, payload []byte) []byte {
	b := []byte{typ, 0, 0, 0, 0}
	binary.BigEndian.PutUint32(b[1:], uint32(len(payload)))
	return append(b, payload...)
}

func (c *client) send(typ byte, payload []byte) {
	c.t.Helper()
	if _, err := c.nc.Write(frame(typ, payload)); err != nil {
		c.t.Fatalf("send %d: %v", typ, err)
	}
}

// recv reads one frame with a generous deadline.
func (c *client) recv() (byte, []byte) {
	c.t.Helper()
	typ, p, err := c.recvErr(10 * time.Second)
	if err != nil {
		c.t.Fatalf("recv: %v", err)
	}
	return typ, p
}

func (c *client) recvErr(d time.Duration) (byte, []byte, error) {
	c.nc.SetReadDeadline(time.Now().Add(d))
	var hdr [5]byte
	if _, err := io.ReadFull(c.nc, hdr[:]); err != nil {
		return 0, nil, err
	}
	p := make([]byte, binary.BigEndian.Uint32(hdr[1:]))
	if _, err := io.ReadFull(c.nc, p); err != nil {
		return 0, nil, err
	}
	return hdr[0], p, nil
}

// hello sends the raw-attach client's hello and returns the server hello.
func (c *client) hello() []byte {
	c.t.Helper()
	c.send(0, []byte("CIND\x00\x00\x00\x00\x00\x00\x00\x00\x03\xf3"))
	typ, p := c.recv()
	if typ != 11 {
		c.t.Fatalf("hello answered with type %d %q", typ, p)
	}
	return p
}

// expect reads one frame and checks type and payload.
func (c *client) expect(typ byte, payload string) {
	c.t.Helper()
	gt, gp := c.recv()
	if gt != typ || string(gp) != payload {
		c.t.Fatalf("got frame %d %q, want %d %q", gt, gp, typ, payload)
	}
}

// readOutputUntil gathers output frames until their text contains sub;
// other frame types are returned in order for the caller to inspect.
func (c *client) readOutputUntil(sub string) (string, []byte) {
	c.t.Helper()
	var out strings.Builder
	var others []byte
	for !strings.Contains(out.String(), sub) {
		typ, p := c.recv()
		if typ == 12 {
			out.Write(p)
		} else {
			others = append(others, typ)
		}
	}
	return out.String(), others
}

// waitUntil polls cond until it holds, failing the test after 10 s.
func waitUntil(t *testing.T, cond func() bool) {
	t.Helper()
	deadline := time.Now().Add(10 * time.Second)
	for !cond() {
		if time.Now().After(deadline) {
			t.Fatal("condition never held")
		}
		time.Sleep(5 * time.Millisecond)
	}
}
