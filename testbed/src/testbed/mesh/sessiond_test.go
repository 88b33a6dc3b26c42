package mesh_test

import (
	"io"
	"os"
	"path/filepath"
	"testing"
	"time"

	"testbed/agent"
	"testbed/mesh"
	"testbed/sessiond"
)

// The testbed session daemon behind the agent, reached by relay over both
// transports and directly: hello and a session list pass unchanged.
func TestSessionDaemonBehindAgent(t *testing.T) {
	dir, err := os.MkdirTemp("", "sd") // short: socket paths are limited
	if err != nil {
		t.Fatal(err)
	}
	defer os.RemoveAll(dir)
	cfg := sessiond.DefaultConfig()
	cfg.Shell = "/bin/sh"
	sd := sessiond.New(cfg)
	if err := sd.AddFake(sessiond.SessionInfo{Name: []byte("main"), PID: 42, Cols: 80, Rows: 24}); err != nil {
		t.Fatal(err)
	}
	sock := filepath.Join(dir, "d.sock")
	ln, err := sessiond.Listen(sock)
	if err != nil {
		t.Fatal(err)
	}
	go sd.Serve(ln)
	defer sd.Close()

	b := newBedWith(t, func(o *mesh.Options) { o.SessionSummaries = true },
		agent.App{Name: "shell", Kind: "sessiond", Addr: sock})
	pc := newPunchClient(t, b, "alice")
	talk := func(t *testing.T, st io.ReadWriter) {
		t.Helper()
		if _, err := st.Write(sessiond.AppendFrame(nil, sessiond.MsgClientHello, sessiond.ClientHello(sessiond.DefaultCaps))); err != nil {
			t.Fatal(err)
		}
		if typ, _, err := sessiond.ReadFrame(st); err != nil || typ != sessiond.MsgServerHello {
			t.Fatalf("server hello: type %d, %v", typ, err)
		}
		st.Write(sessiond.AppendFrame(nil, sessiond.MsgListSessionsV2, nil))
		typ, p, err := sessiond.ReadFrame(st)
		if err != nil || typ != sessiond.MsgSessionListV2 {
			t.Fatalf("list: type %d, %v", typ, err)
		}
		list, _, err := sessiond.ParseSessionList(p, true)
		if err != nil || len(list) != 1 || string(list[0].Name) != "main" {
			t.Fatalf("list %+v, %v", list, err)
		}
	}
	for _, mode := range transports {
		t.Run("relay over "+mode, func(t *testing.T) {
			c := b.connect(mode, pc.tls)
			st, err := mesh.OpenTarget(ctxT(t, 10*time.Second), c.Sess, "alice/ws1/shell")
			if err != nil {
				t.Fatal(err)
			}
			defer st.Close()
			st.SetDeadline(time.Now().Add(10 * time.Second))
			talk(t, st)
		})
	}
	t.Run("summary in the workstation list", func(t *testing.T) {
		c := b.connect("quic", pc.tls)
		env, err := c.Request(mesh.TypeListWorkstations, nil)
		if err != nil {
			t.Fatal(err)
		}
		var wl mesh.WorkstationList
		if err := env.Unmarshal(&wl); err != nil {
			t.Fatal(err)
		}
		var got []mesh.WorkstationSession
		for _, w := range wl.Workstations {
			if w.Target == "alice/ws1/shell" {
				got = w.Sessions
			}
		}
		if len(got) != 1 || got[0] != (mesh.WorkstationSession{Name: "main", PID: 42, Cols: 80, Rows: 24}) {
			t.Errorf("summary %+v in %s", got, env.Payload)
		}
		// A silent daemon gives no summary, and the list still comes.
		b.sw.Set(mesh.Switches{SessiondSilent: true})
		defer b.sw.Set(mesh.Switches{})
		env, err = c.Request(mesh.TypeListWorkstations, nil)
		if err != nil || env.Type != mesh.TypeWorkstationList {
			t.Fatalf("list with a silent daemon: %v %s", err, env.Type)
		}
	})
	t.Run("direct", func(t *testing.T) {
		s := dialPeer(t, b, pc, "alice/ws1", b.ag.UDPAddr())
		st, err := mesh.OpenTarget(ctxT(t, 10*time.Second), s, "alice/ws1/shell")
		if err != nil {
			t.Fatal(err)
		}
		defer st.Close()
		st.SetDeadline(time.Now().Add(10 * time.Second))
		talk(t, st)
	})
}
