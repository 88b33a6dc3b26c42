package main

import (
	"bufio"
	"bytes"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"

	"testbed/sessiond"
)

// The test binary doubles as the daemon when this variable is set.
const runAsDaemon = "SESSIOND_TEST_RUN_MAIN"

func TestMain(m *testing.M) {
	if os.Getenv(runAsDaemon) != "" {
		os.Exit(run(os.Args[1:]))
	}
	os.Exit(m.Run())
}

func daemonCmd(args ...string) *exec.Cmd {
	cmd := exec.Command(os.Args[0], args...)
	cmd.Env = append(os.Environ(), runAsDaemon+"=1")
	return cmd
}

func tempDir(t *testing.T) string {
	dir, err := os.MkdirTemp("", "sdm")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { os.RemoveAll(dir) })
	return dir
}

// startPrinted starts the daemon with -print-socket and returns the path it
// printed once ready.
func startPrinted(t *testing.T, args ...string) (*exec.Cmd, string) {
	t.Helper()
	cmd := daemonCmd(append([]string{"-print-socket"}, args...)...)
	out, err := cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	cmd.Stderr = os.Stderr
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() {
		cmd.Process.Signal(syscall.SIGTERM)
		cmd.Wait()
	})
	line, err := bufio.NewReader(out).ReadString('\n')
	if err != nil {
		t.Fatalf("no socket path printed: %v", err)
	}
	return cmd, strings.TrimSuffix(line, "\n")
}

func exchange(t *testing.T, path string, frames ...[]byte) [][2][]byte {
	t.Helper()
	c, err := net.Dial("unix", path)
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(10 * time.Second))
	all := sessiond.AppendFrame(nil, 0, sessiond.ClientHello(0x3f3))
	for _, f := range frames {
		all = append(all, f...)
	}
	c.Write(all)
	var got [][2][]byte
	for i := 0; i <= len(frames); i++ {
		typ, p, err := sessiond.ReadFrame(c)
		if err != nil {
			t.Fatalf("reply %d: %v", i, err)
		}
		got = append(got, [2][]byte{{typ}, p})
	}
	return got
}

func TestStartupSessionsAndSwitches(t *testing.T) {
	dir := tempDir(t)
	sock := filepath.Join(dir, "d.sock")
	cmd, path := startPrinted(t, "-socket", sock,
		"-fake", `name=f\x2c1,pid=9,clients=2,cols=100,rows=30,created=0x10,activity=7,title=a\x1b\"\x80`,
		"-session", "main=exec sleep 100",
		"-session", "sh",
		"-title", `main=\xc2\x85 t`,
		"-error", "kill=no killing",
		"-list-trailing-hex", "00",
		"-no-kill-on-disconnect",
		"-version-text", "v1",
	)
	if path != sock {
		t.Fatalf("printed %q", path)
	}
	if fi, err := os.Stat(sock); err != nil || fi.Mode().Perm() != 0o600 {
		t.Fatalf("socket mode: %v %v", fi.Mode(), err)
	}
	got := exchange(t, path, sessiond.AppendFrame(nil, sessiond.MsgListSessionsV2, nil),
		sessiond.AppendFrame(nil, sessiond.MsgKillSession, []byte("main")))
	if hello := got[0][1]; !bytes.Equal(hello[6:14], []byte{0, 0, 0, 0, 0, 0, 0, 0xe1}) || string(hello[18:]) != "\x02v1" {
		t.Fatalf("hello %q", hello)
	}
	list, rest, err := sessiond.ParseSessionList(got[1][1], true)
	if got[1][0][0] != 13 || err != nil || !bytes.Equal(rest, []byte{0}) || len(list) != 3 {
		t.Fatalf("list %d %q %v", got[1][0][0], got[1][1], err)
	}
	want := sessiond.SessionInfo{Name: []byte("f,1"), Created: 16, PID: 9, Clients: 2, Cols: 100, Rows: 30, LastActivity: 7, Title: []byte("a\x1b\"\x80")}
	if f := list[0]; string(f.Name) != string(want.Name) || string(f.Title) != string(want.Title) ||
		f.Created != 16 || f.PID != 9 || f.Clients != 2 || f.Cols != 100 || f.Rows != 30 || f.LastActivity != 7 {
		t.Errorf("fake record %+v", f)
	}
	if string(list[1].Name) != "main" || string(list[1].Title) != "\xc2\x85 t" || list[1].PID == 0 || string(list[2].Name) != "sh" {
		t.Errorf("records %+v", list[1:])
	}
	if got[2][0][0] != 9 || string(got[2][1]) != "no killing" {
		t.Errorf("kill reply %d %q", got[2][0][0], got[2][1])
	}

	// SIGTERM ends it cleanly and removes the socket.
	cmd.Process.Signal(syscall.SIGTERM)
	if err := cmd.Wait(); err != nil {
		t.Fatalf("exit: %v", err)
	}
	if _, err := os.Stat(sock); !os.IsNotExist(err) {
		t.Fatalf("socket left behind: %v", err)
	}
}

func TestReadyFileAndDefaultPath(t *testing.T) {
	dir := tempDir(t)
	ready := filepath.Join(dir, "ready")
	cmd := daemonCmd("-ready-file", ready)
	cmd.Env = append(cmd.Env, "CINDRAL_SOCKET=", "XDG_RUNTIME_DIR="+dir)
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	defer func() {
		cmd.Process.Signal(syscall.SIGTERM)
		cmd.Wait()
	}()
	deadline := time.Now().Add(10 * time.Second)
	var b []byte
	for {
		var err error
		if b, err = os.ReadFile(ready); err == nil {
			break
		}
		if time.Now().After(deadline) {
			t.Fatal("no ready file")
		}
		time.Sleep(10 * time.Millisecond)
	}
	want := dir + "/cindral/daemon.sock\n"
	if string(b) != want {
		t.Fatalf("ready file %q, want %q", b, want)
	}
	exchange(t, strings.TrimSpace(string(b)))
}

func TestDaemonize(t *testing.T) {
	dir := tempDir(t)
	sock := filepath.Join(dir, "d.sock")
	pidFile := filepath.Join(dir, "pid")
	// "daemon" first, as "cindral daemon --daemonize" passes it.
	cmd := daemonCmd("daemon", "--daemonize", "-print-socket", "-socket", sock, "-session", "s=echo $PPID > "+pidFile+"; exec sleep 100")
	out, err := cmd.Output()
	if err != nil {
		t.Fatalf("daemonize: %v", err)
	}
	if string(out) != sock+"\n" {
		t.Fatalf("printed %q", out)
	}
	got := exchange(t, sock, sessiond.AppendFrame(nil, sessiond.MsgListSessions, nil))
	if got[1][0][0] != 10 {
		t.Fatalf("list type %d", got[1][0][0])
	}
	// Stop the background daemon: the session's parent is the daemon.
	var pid int
	waitFor := time.Now().Add(10 * time.Second)
	for {
		b, _ := os.ReadFile(pidFile)
		if pid, err = strconv.Atoi(strings.TrimSpace(string(b))); err == nil && pid > 0 {
			break
		}
		if time.Now().After(waitFor) {
			t.Fatal("session never wrote its parent's pid")
		}
		time.Sleep(10 * time.Millisecond)
	}
	syscall.Kill(pid, syscall.SIGTERM)
	for _, err := os.Stat(sock); err == nil; _, err = os.Stat(sock) {
		if time.Now().After(waitFor.Add(10 * time.Second)) {
			t.Fatal("daemon did not stop")
		}
		time.Sleep(10 * time.Millisecond)
	}
}

func TestBadFlags(t *testing.T) {
	for _, args := range [][]string{
		{"-error", "bogus=x"},
		{"-error", "list"},
		{"-fake", "name=x,colour=3"},
		{"-title", `x=\q`},
		{"-size", "80"},
		{"-caps", "zz"},
		{"-hello-hex", "0g"},
		{"stray"},
	} {
		cmd := daemonCmd(append(args, "-socket", "/nonexistent/x.sock")...)
		var stderr bytes.Buffer
		cmd.Stderr = &stderr
		err := cmd.Run()
		if err == nil || stderr.Len() == 0 {
			t.Errorf("%q: err %v, stderr %q", args, err, stderr.String())
		}
	}
}

func TestDaemonizeFailureIsReported(t *testing.T) {
	dir := tempDir(t)
	sock := filepath.Join(dir, "not-a-socket")
	os.WriteFile(sock, nil, 0o600)
	cmd := daemonCmd("-daemonize", "-socket", sock)
	var stderr bytes.Buffer
	cmd.Stderr = &stderr
	if err := cmd.Run(); err == nil || !strings.Contains(stderr.String(), "is not a socket") {
		t.Fatalf("err %v, stderr %q", err, stderr.String())
	}
}
