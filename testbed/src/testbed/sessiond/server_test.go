package sessiond

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"strings"
	"testing"
	"time"
)

func TestServerHello(t *testing.T) {
	const base = "CIND\x00\x00" // magic, version 0
	cases := []struct {
		name string
		mod  func(*Config)
		typ  byte
		want string
	}{
		{"default", nil, 11, base + "\x00\x00\x00\x00\x00\x00\x02\xe1" + "\x00\x00\x00\x00" + "\x14sessiond-testbed 0.1"},
		{"no version", func(c *Config) { c.Caps &^= CapVersion }, 11, base + "\x00\x00\x00\x00\x00\x00\x02\x61" + "\x00\x00\x00\x00"},
		{"no raw attach no titles", func(c *Config) { c.Caps &^= CapRawAttach | CapSessionTitles }, 11,
			base + "\x00\x00\x00\x00\x00\x00\x02\x81" + "\x00\x00\x00\x00" + "\x14sessiond-testbed 0.1"},
		{"version text", func(c *Config) { c.VersionText = []byte("v9") }, 11, base + "\x00\x00\x00\x00\x00\x00\x02\xe1\x00\x00\x00\x00\x02v9"},
		{"announced length 33", func(c *Config) { c.VersionText = []byte("v9"); c.VersionLen = 33 }, 11,
			base + "\x00\x00\x00\x00\x00\x00\x02\xe1\x00\x00\x00\x00\x21v9"},
		{"short 13", func(c *Config) { c.HelloLen = 13 }, 11, base + "\x00\x00\x00\x00\x00\x00\x02"},
		{"long 65", func(c *Config) { c.Caps = CapRawAttach; c.HelloLen = 65 }, 11,
			base + "\x00\x00\x00\x00\x00\x00\x00\x20" + strings.Repeat("\x00", 65-14)},
		{"raw body", func(c *Config) { c.HelloRaw = []byte("XXXX") }, 11, "XXXX"},
		{"other type", func(c *Config) { c.HelloType = 9 }, 9, base + "\x00\x00\x00\x00\x00\x00\x02\xe1\x00\x00\x00\x00\x14sessiond-testbed 0.1"},
		{"error", func(c *Config) { c.Errors = map[string][]byte{"hello": []byte("go away")} }, 9, "go away"},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			d := startDaemon(t, tc.mod, nil)
			c := d.dial(t)
			c.send(0, []byte("CIND\x00\x00\x00\x00\x00\x00\x00\x00\x00\x81"))
			c.expect(tc.typ, tc.want)
		})
	}
}

func TestBadClientHello(t *testing.T) {
	for name, f := range map[string][]byte{
		"wrong type":  frame(136, nil),
		"short hello": frame(0, []byte("CIND\x00\x00")),
		"bad magic":   frame(0, []byte("CINX\x00\x00\x00\x00\x00\x00\x00\x00\x03\xf3")),
	} {
		t.Run(name, func(t *testing.T) {
			d := startDaemon(t, nil, nil)
			c := d.dial(t)
			c.nc.Write(f)
			c.expect(9, "expected client hello")
			if _, _, err := c.recvErr(10 * time.Second); err != io.EOF {
				t.Fatalf("connection not closed: %v", err)
			}
		})
	}
}

// record builds one list record by hand.
func record(name string, created uint64, pid uint32, clients, cols, rows uint16, activity uint64, title *string) string {
	b := []byte{byte(len(name))}
	b = append(b, name...)
	var n [8]byte
	binary.BigEndian.PutUint64(n[:], created)
	b = append(b, n[:]...)
	binary.BigEndian.PutUint32(n[:4], pid)
	b = append(b, n[:4]...)
	for _, v := range []uint16{clients, cols, rows} {
		binary.BigEndian.PutUint16(n[:2], v)
		b = append(b, n[:2]...)
	}
	binary.BigEndian.PutUint64(n[:], activity)
	b = append(b, n[:]...)
	if title != nil {
		b = append(b, byte(len(*title)))
		b = append(b, *title...)
	}
	return string(b)
}

func fakes(srv *Server) {
	srv.AddFake(SessionInfo{Name: []byte("main"), Created: 1700000000, PID: 4242, Clients: 1, Cols: 120, Rows: 40, LastActivity: 1700000100,
		Title: []byte("vim \x1b[31m \"x\" \x80 \xc2\x85")})
	srv.AddFake(SessionInfo{Name: []byte("a-rather-long-session-name"), Created: 1, PID: 7, Cols: 80, Rows: 24, LastActivity: 2})
}

func TestList(t *testing.T) {
	t1, t2 := "vim \x1b[31m \"x\" \x80 \xc2\x85", ""
	v1 := "\x00\x02" + record("main", 1700000000, 4242, 1, 120, 40, 1700000100, nil) +
		record("a-rather-long-session-name", 1, 7, 0, 80, 24, 2, nil)
	v2 := "\x00\x02" + record("main", 1700000000, 4242, 1, 120, 40, 1700000100, &t1) +
		record("a-rather-long-session-name", 1, 7, 0, 80, 24, 2, &t2)
	cases := []struct {
		name    string
		mod     func(*Config)
		req     byte
		typ     byte
		payload string
	}{
		{"v1", nil, 136, 10, v1},
		{"v2", nil, 141, 13, v2},
		{"v2 without titles capability", func(c *Config) { c.Caps &^= CapSessionTitles }, 141, 13, v2},
		{"trailing byte", func(c *Config) { c.ListTrailing = []byte{0} }, 136, 10, v1 + "\x00"},
		{"v1 type for v2 request", func(c *Config) { c.ListType = 10 }, 141, 10, v2},
		{"raw payload", func(c *Config) { c.ListRaw = []byte{0x10, 0x01} }, 141, 13, "\x10\x01"},
		{"error for list", func(c *Config) { c.Errors = map[string][]byte{"list": []byte("no list")} }, 136, 9, "no list"},
		{"error for list2 only", func(c *Config) { c.Errors = map[string][]byte{"list2": []byte("no v2")} }, 136, 10, v1},
		{"error for all", func(c *Config) { c.Errors = map[string][]byte{"all": []byte("broken")} }, 141, 9, "broken"},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			d := startDaemon(t, tc.mod, fakes)
			c := d.dial(t)
			c.hello()
			c.send(tc.req, nil)
			c.expect(tc.typ, tc.payload)
			// The connection serves further requests.
			c.send(tc.req, nil)
			c.expect(tc.typ, tc.payload)
		})
	}
}

func TestEmptyList(t *testing.T) {
	d := startDaemon(t, nil, nil)
	c := d.dial(t)
	c.hello()
	c.send(141, nil)
	c.expect(13, "\x00\x00")
}

// A client may shut down its sending side after its request: the replies
// still arrive, then the daemon closes.
func TestHalfClose(t *testing.T) {
	d := startDaemon(t, nil, fakes)
	c := d.dial(t)
	c.nc.Write(append(frame(0, []byte("CIND\x00\x00\x00\x00\x00\x00\x00\x00\x00\x81")), frame(136, nil)...))
	c.nc.CloseWrite()
	if typ, _ := c.recv(); typ != 11 {
		t.Fatalf("hello type %d", typ)
	}
	if typ, _ := c.recv(); typ != 10 {
		t.Fatalf("list type %d", typ)
	}
	if _, _, err := c.recvErr(10 * time.Second); err != io.EOF {
		t.Fatalf("want end of stream, got %v", err)
	}
}

func createPayload(name, command string) []byte {
	p := []byte{byte(len(name) >> 8), byte(len(name))}
	return append(append(p, name...), command...)
}

func listNames(t *testing.T, p []byte) []string {
	t.Helper()
	list, rest, err := ParseSessionList(p, false)
	if err != nil || len(rest) != 0 {
		t.Fatalf("bad list %q: %v", p, err)
	}
	var names []string
	for _, s := range list {
		names = append(names, string(s.Name))
	}
	return names
}

func TestCreateAndKill(t *testing.T) {
	d := startDaemon(t, nil, nil)
	c := d.dial(t)
	c.hello()

	c.send(137, createPayload("work", "exec sleep 100"))
	typ, p := c.recv()
	if typ != 10 || fmt.Sprint(listNames(t, p)) != "[work]" {
		t.Fatalf("create reply %d %q", typ, p)
	}
	c.send(137, createPayload("shell", ""))
	typ, p = c.recv()
	if typ != 10 || fmt.Sprint(listNames(t, p)) != "[work shell]" {
		t.Fatalf("create reply %d %q", typ, p)
	}
	list := d.srv.Sessions()
	if list[0].PID == 0 || list[0].Cols != 80 || list[0].Rows != 24 || list[0].Created == 0 {
		t.Fatalf("record %+v", list[0])
	}

	errs := []struct {
		name    string
		typ     byte
		payload []byte
		want    string
	}{
		{"duplicate", 137, createPayload("work", "true"), `session "work" already exists`},
		{"empty name", 137, createPayload("", "true"), "session name is empty"},
		{"name too long", 137, createPayload(strings.Repeat("n", 256), ""), "session name too long"},
		{"malformed", 137, []byte{0, 9, 'a'}, "malformed create request"},
		{"kill unknown", 138, []byte("nope"), `no session named "nope"`},
		{"hostile name is escaped", 138, []byte("\x1b]2;x\x07\x80"), `no session named "\x1b]2;x\a\x80"`},
		{"unknown request", 150, nil, "unknown request type 0x96"},
	}
	for _, e := range errs {
		c.send(e.typ, e.payload)
		if typ, p := c.recv(); typ != 9 || string(p) != e.want {
			t.Errorf("%s: got %d %q, want error %q", e.name, typ, p, e.want)
		}
	}

	c.send(138, []byte("work"))
	typ, p = c.recv()
	if typ != 10 || fmt.Sprint(listNames(t, p)) != "[shell]" {
		t.Fatalf("kill reply %d %q", typ, p)
	}
	d.log.waitFor(t, `{"session":"work","event":"exit","status":129}`)
}

func TestCreateErrorSwitch(t *testing.T) {
	d := startDaemon(t, func(c *Config) { c.Errors = map[string][]byte{"create": []byte("nope"), "kill": []byte("never")} }, fakes)
	c := d.dial(t)
	c.hello()
	c.send(137, createPayload("x", ""))
	c.expect(9, "nope")
	c.send(138, []byte("main"))
	c.expect(9, "never")
	if n := len(d.srv.Sessions()); n != 2 {
		t.Fatalf("%d sessions after refused requests", n)
	}
}

func TestAttachStreams(t *testing.T) {
	// The program sets a title, waits for a line, reports the terminal size
	// and the line, sets a second title, and exits with status 3.
	script := `printf '\033]2;first\007'; echo ready; read line; stty size; echo "got $line"; printf '\033]0;second\033\\'; exit 3`
	d := startDaemon(t, nil, func(srv *Server) {
		if err := srv.CreateSession([]byte("main"), script); err != nil {
			t.Fatal(err)
		}
	})
	c := d.dial(t)
	c.hello()
	c.send(139, []byte("main"))
	out, _ := c.readOutputUntil("ready")
	if !strings.Contains(out, "\x1b]2;first\x07") {
		t.Fatalf("output %q lacks the title sequence", out)
	}
	if got := d.srv.Sessions()[0].Title; string(got) != "first" {
		t.Fatalf("listed title %q", got)
	}
	c.send(130, []byte{0, 100, 0, 40})
	c.send(128, []byte("hello\r"))

	var all strings.Builder
	var titles []string
	for {
		typ, p := c.recv()
		switch typ {
		case 12:
			all.Write(p)
			continue
		case 4:
			titles = append(titles, string(p))
			continue
		case 8:
			if !bytes.Equal(p, []byte{0, 0, 0, 3}) {
				t.Fatalf("exit payload %x", p)
			}
		default:
			t.Fatalf("unexpected frame %d %q", typ, p)
		}
		break
	}
	for _, want := range []string{"40 100", "got hello"} {
		if !strings.Contains(all.String(), want) {
			t.Errorf("output %q lacks %q", all.String(), want)
		}
	}
	// "first" may arrive before or after the attach, depending on timing.
	if len(titles) == 0 || titles[len(titles)-1] != "second" {
		t.Errorf("titles %q, want ending in second", titles)
	}
	if n := len(d.srv.Sessions()); n != 0 {
		t.Errorf("ended session still listed")
	}
}

func TestAttachReplaysTitleAndOutput(t *testing.T) {
	d := startDaemon(t, nil, func(srv *Server) {
		srv.CreateSession([]byte("main"), `printf '\033]2;t1\007'; echo early; exec sleep 100`)
	})
	// Wait until the program's title and output are in.
	waitUntil(t, func() bool {
		d.srv.mu.Lock()
		defer d.srv.mu.Unlock()
		s := d.srv.sessions[0]
		return string(s.title) == "t1" && strings.Contains(string(s.scroll), "early")
	})

	c := d.dial(t)
	c.hello()
	c.send(139, []byte("main"))
	c.expect(4, "t1")
	typ, p := c.recv()
	if typ != 12 || !strings.Contains(string(p), "early") {
		t.Fatalf("replay %d %q", typ, p)
	}
}

func TestAttachUnknownAndFaults(t *testing.T) {
	t.Run("unknown session", func(t *testing.T) {
		d := startDaemon(t, nil, fakes)
		c := d.dial(t)
		c.hello()
		c.send(139, []byte("ghost"))
		c.expect(9, `no session named "ghost"`)
	})
	t.Run("preset title of fake session", func(t *testing.T) {
		d := startDaemon(t, nil, fakes)
		c := d.dial(t)
		c.hello()
		c.send(139, []byte("main"))
		c.expect(4, "vim \x1b[31m \"x\" \x80 \xc2\x85")
	})
	t.Run("drop after attach", func(t *testing.T) {
		d := startDaemon(t, func(c *Config) { c.DropAfterAttach = true }, fakes)
		c := d.dial(t)
		c.hello()
		c.send(139, []byte("main"))
		if typ, p, err := c.recvErr(10 * time.Second); err != io.EOF {
			t.Fatalf("want end of stream, got %d %q %v", typ, p, err)
		}
	})
	t.Run("drop after hello", func(t *testing.T) {
		d := startDaemon(t, func(c *Config) { c.DropAfterHello = true }, fakes)
		c := d.dial(t)
		c.hello()
		if _, _, err := c.recvErr(10 * time.Second); err != io.EOF {
			t.Fatalf("want end of stream, got %v", err)
		}
	})
	t.Run("silent", func(t *testing.T) {
		d := startDaemon(t, func(c *Config) { c.Silent = true }, fakes)
		c := d.dial(t)
		c.send(0, []byte("CIND\x00\x00\x00\x00\x00\x00\x00\x00\x03\xf3"))
		c.nc.CloseWrite()
		// The daemon reads to the end and closes without a word.
		if typ, p, err := c.recvErr(10 * time.Second); err != io.EOF {
			t.Fatalf("want end of stream, got %d %q %v", typ, p, err)
		}
	})
	t.Run("create then attach on one connection", func(t *testing.T) {
		d := startDaemon(t, nil, nil)
		c := d.dial(t)
		c.hello()
		c.send(137, createPayload("new", "echo created; exec sleep 100"))
		if typ, _ := c.recv(); typ != 10 {
			t.Fatalf("create reply %d", typ)
		}
		c.send(139, []byte("new"))
		c.readOutputUntil("created")
	})
}

func TestDetachAndKillOnDisconnect(t *testing.T) {
	d := startDaemon(t, func(c *Config) { c.KillGrace = 0 }, func(srv *Server) {
		srv.CreateSession([]byte("gui-x"), "exec sleep 100")
	})
	// Armed, then detached: closing does not kill.
	c1 := d.dial(t)
	c1.hello()
	c1.send(139, []byte("gui-x"))
	c1.send(140, []byte{0, 0, 2, 0x58})
	c1.send(135, nil)
	c1.nc.Close()
	d.log.waitFor(t, `{"conn":1,"event":"close"}`)
	if strings.Contains(d.log.String(), "kill-on-disconnect") {
		t.Fatalf("detached client armed the kill:\n%s", d.log.String())
	}
	if got := d.srv.Sessions(); len(got) != 1 || got[0].Clients != 0 {
		t.Fatalf("sessions after detach: %+v", got)
	}

	// Armed and gone without detaching: the session is killed.
	c2 := d.dial(t)
	c2.hello()
	c2.send(139, []byte("gui-x"))
	c2.send(140, []byte{0, 0, 2, 0x58})
	c2.send(136, nil)
	typ, p := c2.recv()
	if list, _, _ := ParseSessionList(p, false); typ != 10 || len(list) != 1 || list[0].Clients != 1 {
		t.Fatalf("list while attached: %d %q", typ, p)
	}
	c2.nc.Close()
	d.log.waitFor(t, `{"session":"gui-x","event":"kill-on-disconnect-armed","grace_ms":0}`)
	if !d.srv.WaitGone([]byte("gui-x"), 10*time.Second) {
		t.Fatal("session survived kill-on-disconnect")
	}
	d.log.waitFor(t, `{"session":"gui-x","event":"killed","reason":"kill-on-disconnect"}`)
}

// A client that attaches within the grace saves the session: the pending
// kill is cancelled.
func TestKillOnDisconnectReattach(t *testing.T) {
	d := startDaemon(t, nil, func(srv *Server) {
		srv.CreateSession([]byte("s"), "exec sleep 100")
	})
	c1 := d.dial(t)
	c1.hello()
	c1.send(139, []byte("s"))
	c1.send(140, []byte{0, 0, 0, 60})
	c1.nc.Close()
	d.log.waitFor(t, `"event":"kill-on-disconnect-armed","grace_ms":60000`)
	c2 := d.dial(t)
	c2.hello()
	c2.send(139, []byte("s"))
	c2.send(136, nil) // the list reply proves the attach was handled
	c2.recv()
	d.srv.mu.Lock()
	pending := d.srv.sessions[0].killT != nil
	d.srv.mu.Unlock()
	if pending {
		t.Fatal("kill still pending after a client attached")
	}
}

func TestOversizedFrameCloses(t *testing.T) {
	d := startDaemon(t, nil, nil)
	c := d.dial(t)
	c.hello()
	c.nc.Write([]byte{128, 0, 0x40, 0, 1})
	if _, _, err := c.recvErr(10 * time.Second); err != io.EOF {
		t.Fatalf("want end of stream, got %v", err)
	}
}

// Output larger than the per-client queue reaches the client whole and in
// order, and the exit status comes after the last byte.
func TestLargeOutput(t *testing.T) {
	const n = 2 << 20
	d := startDaemon(t, nil, func(srv *Server) {
		srv.CreateSession([]byte("big"), fmt.Sprintf("read x; head -c %d /dev/zero; exit 0", n))
	})
	c := d.dial(t)
	c.hello()
	c.send(139, []byte("big"))
	c.send(136, nil)
	if typ, _ := c.recv(); typ != 10 {
		t.Fatalf("list type %d", typ)
	}
	c.send(128, []byte("\r"))
	zeros := 0
	for {
		typ, p := c.recv()
		if typ == 8 {
			break
		}
		if typ == 12 {
			zeros += bytes.Count(p, []byte{0})
		}
	}
	if zeros != n {
		t.Fatalf("got %d zero bytes, want %d", zeros, n)
	}
}

func TestTwoClientsShareASession(t *testing.T) {
	d := startDaemon(t, nil, func(srv *Server) {
		srv.CreateSession([]byte("s"), "exec cat")
	})
	a, b := d.dial(t), d.dial(t)
	for _, c := range []*client{a, b} {
		c.hello()
		c.send(139, []byte("s"))
		c.send(136, nil)
		if typ, _ := c.recv(); typ != 10 {
			t.Fatalf("list type %d", typ)
		}
	}
	if got := d.srv.Sessions()[0].Clients; got != 2 {
		t.Fatalf("clients %d", got)
	}
	a.send(128, []byte("ping\r"))
	a.readOutputUntil("ping")
	b.readOutputUntil("ping")
	a.send(135, nil)
	a.send(136, nil)
	typ, p := a.recv()
	for typ == 12 { // output sent before the detach took effect
		typ, p = a.recv()
	}
	if list, _, _ := ParseSessionList(p, false); typ != 10 || list[0].Clients != 1 {
		t.Fatalf("after detach: %d %q", typ, p)
	}
}

// Any byte stream can carry a connection, not only the Unix socket.
func TestServeConnOverPipe(t *testing.T) {
	d := startDaemon(t, nil, fakes)
	ours, theirs := net.Pipe()
	defer ours.Close()
	go d.srv.ServeConn(theirs)
	ours.SetDeadline(time.Now().Add(10 * time.Second))
	go ours.Write(append(frame(0, ClientHello(0x81)), frame(141, nil)...))
	for _, want := range []byte{11, 13} {
		typ, _, err := ReadFrame(ours)
		if err != nil || typ != want {
			t.Fatalf("got %d %v, want type %d", typ, err, want)
		}
	}
}
