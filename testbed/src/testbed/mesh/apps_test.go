package mesh_test

import (
	"bufio"
	"errors"
	"io"
	"net"
	"os"
	"path/filepath"
	"testing"
	"time"

	"testbed/agent"
	"testbed/mesh"
)

func TestParseApp(t *testing.T) {
	cases := []struct {
		in   string
		want agent.App
		bad  bool
	}{
		{in: "echo=echo", want: agent.App{Name: "echo", Kind: "echo"}},
		{in: "hung=silent", want: agent.App{Name: "hung", Kind: "silent"}},
		{in: "shell=sessiond:/run/x.sock", want: agent.App{Name: "shell", Kind: "sessiond", Addr: "/run/x.sock"}},
		{in: "web=tcp:127.0.0.1:8080", want: agent.App{Name: "web", Kind: "tcp", Addr: "127.0.0.1:8080"}},
		{in: "dns=udp:[::1]:53", want: agent.App{Name: "dns", Kind: "udp", Addr: "[::1]:53"}},
		{in: "web=tcp", bad: true},
		{in: "echo=echo:x", bad: true},
		{in: "a/b=echo", bad: true},
		{in: "noequals", bad: true},
		{in: "x=ftp:1", bad: true},
	}
	for _, c := range cases {
		got, err := agent.ParseApp(c.in)
		if c.bad != (err != nil) || (!c.bad && got != c.want) {
			t.Errorf("ParseApp(%q) = %+v, %v", c.in, got, err)
		}
	}
}

func TestAgentApps(t *testing.T) {
	// A TCP app answering one line, then closing.
	tl, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer tl.Close()
	go func() {
		for {
			c, err := tl.Accept()
			if err != nil {
				return
			}
			go func() {
				line, _ := bufio.NewReader(c).ReadString('\n')
				c.Write([]byte("got:" + line))
				c.Close()
			}()
		}
	}()
	// A UDP echo.
	uc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer uc.Close()
	go func() {
		buf := make([]byte, 65535)
		for {
			n, from, err := uc.ReadFrom(buf)
			if err != nil {
				return
			}
			uc.WriteTo(buf[:n], from)
		}
	}()
	// A "session daemon" that greets.
	sock := filepath.Join(t.TempDir(), "sd.sock")
	ul, err := net.Listen("unix", sock)
	if err != nil {
		t.Fatal(err)
	}
	defer ul.Close()
	go func() {
		for {
			c, err := ul.Accept()
			if err != nil {
				return
			}
			c.Write([]byte("HELLO"))
			go func() { io.Copy(io.Discard, c); c.Close() }()
		}
	}()
	defer os.Remove(sock)

	b := newBed(t,
		agent.App{Name: "web", Kind: "tcp", Addr: tl.Addr().String()},
		agent.App{Name: "dns", Kind: "udp", Addr: uc.LocalAddr().String()},
		agent.App{Name: "shell", Kind: "sessiond", Addr: sock})
	cert := b.enroll("quic", "tok-alice-1", "term")
	for _, mode := range transports {
		c := b.connect(mode, cert)
		open := func(target string) mesh.Stream {
			t.Helper()
			st, err := mesh.OpenTarget(ctxT(t, 10*time.Second), c.Sess, target)
			if err != nil {
				t.Fatal(err)
			}
			t.Cleanup(func() { st.Close() })
			st.SetDeadline(time.Now().Add(10 * time.Second))
			return st
		}
		t.Run(mode+"/tcp", func(t *testing.T) {
			st := open("alice/ws1/web")
			st.Write([]byte("hi\n"))
			got, err := io.ReadAll(st)
			if string(got) != "got:hi\n" || err != nil {
				t.Errorf("tcp app: %q, %v", got, err)
			}
		})
		t.Run(mode+"/udp", func(t *testing.T) {
			st := open("alice/ws1/dns")
			buf := make([]byte, 65535)
			for _, d := range []string{"abc", "", string(make([]byte, 1400))} {
				if err := mesh.WriteDatagram(st, []byte(d)); err != nil {
					t.Fatal(err)
				}
				n, err := mesh.ReadDatagram(st, buf)
				if err != nil || string(buf[:n]) != d {
					t.Fatalf("udp app: %d bytes, %v; want %d", n, err, len(d))
				}
			}
		})
		t.Run(mode+"/sessiond", func(t *testing.T) {
			st := open("alice/ws1/shell")
			got := make([]byte, 5)
			if _, err := io.ReadFull(st, got); err != nil || string(got) != "HELLO" {
				t.Errorf("sessiond app: %q, %v", got, err)
			}
			b.sw.Set(mesh.Switches{SessiondSilent: true})
			defer b.sw.Set(mesh.Switches{})
			st = open("alice/ws1/shell")
			st.Write([]byte("anything"))
			st.SetReadDeadline(time.Now().Add(time.Second))
			if n, err := st.Read(got); n != 0 || err == nil || errors.Is(err, io.EOF) {
				t.Errorf("silent sessiond answered: %d, %v", n, err)
			}
		})
		t.Run(mode+"/unknown app", func(t *testing.T) {
			since := b.seq()
			st := open("alice/ws1/nope")
			st.Write([]byte("x"))
			if n, err := st.Read(make([]byte, 1)); n != 0 || err == nil {
				t.Errorf("unknown app answered: %d, %v", n, err)
			}
			b.waitEvent(since, "no_such_app", func(e mesh.Event) bool { return e.Event == "stream" && e.Result == "no_such_app" })
		})
	}
}
