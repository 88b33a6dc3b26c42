package main

import (
	"bytes"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"

	"testbed/sessiond"
)

// The test binary doubles as the proxy when this variable is set.
const runAsProxy = "PROXY_TEST_RUN_MAIN"

func TestMain(m *testing.M) {
	if os.Getenv(runAsProxy) != "" {
		os.Exit(run(os.Args[1:]))
	}
	os.Exit(m.Run())
}

func proxyCmd(args ...string) *exec.Cmd {
	cmd := exec.Command(os.Args[0], args...)
	cmd.Env = append(os.Environ(), runAsProxy+"=1")
	return cmd
}

func startDaemon(t *testing.T, mod func(*sessiond.Config)) string {
	t.Helper()
	dir, err := os.MkdirTemp("", "px")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { os.RemoveAll(dir) })
	cfg := sessiond.DefaultConfig()
	if mod != nil {
		mod(&cfg)
	}
	srv := sessiond.New(cfg)
	srv.AddFake(sessiond.SessionInfo{Name: []byte("main"), PID: 1, Cols: 80, Rows: 24})
	path := filepath.Join(dir, "d.sock")
	ln, err := sessiond.Listen(path)
	if err != nil {
		t.Fatal(err)
	}
	go srv.Serve(ln) //nolint:errcheck
	t.Cleanup(func() { srv.Close() })
	return path
}

func hello() []byte {
	return sessiond.AppendFrame(nil, sessiond.MsgClientHello, sessiond.ClientHello(0x81))
}

func readFrames(t *testing.T, b []byte) []byte {
	t.Helper()
	var types []byte
	r := bytes.NewReader(b)
	for r.Len() > 0 {
		typ, _, err := sessiond.ReadFrame(r)
		if err != nil {
			t.Fatalf("bad output %q: %v", b, err)
		}
		types = append(types, typ)
	}
	return types
}

// Input that ends after a request still gets the reply: the proxy passes
// the end of input on as a half-close and copies the rest of the answer.
func TestRequestThenEndOfInput(t *testing.T) {
	path := startDaemon(t, nil)
	cmd := proxyCmd("--stdio", "--socket", path)
	cmd.Stdin = bytes.NewReader(sessiond.AppendFrame(hello(), sessiond.MsgListSessionsV2, nil))
	out, err := cmd.Output()
	if err != nil {
		t.Fatalf("proxy: %v", err)
	}
	if got := readFrames(t, out); !bytes.Equal(got, []byte{11, 13}) {
		t.Fatalf("frame types %v", got)
	}
}

// When the daemon closes first the proxy ends without waiting for input.
func TestDaemonClosesFirst(t *testing.T) {
	path := startDaemon(t, func(c *sessiond.Config) { c.DropAfterHello = true })
	cmd := proxyCmd("-stdio", "-socket", path)
	stdin, err := cmd.StdinPipe()
	if err != nil {
		t.Fatal(err)
	}
	defer stdin.Close()
	var out bytes.Buffer
	cmd.Stdout = &out
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	stdin.Write(hello())
	done := make(chan error, 1)
	go func() { done <- cmd.Wait() }()
	select {
	case err := <-done:
		if err != nil {
			t.Fatalf("proxy: %v", err)
		}
	case <-time.After(10 * time.Second):
		cmd.Process.Kill()
		t.Fatal("proxy kept running after the daemon closed")
	}
	if got := readFrames(t, out.Bytes()); !bytes.Equal(got, []byte{11}) {
		t.Fatalf("frame types %v", got)
	}
}

func TestProxyFailures(t *testing.T) {
	dir := t.TempDir()
	cases := []struct {
		name   string
		args   []string
		stderr string
	}{
		{"no stdio", []string{"--socket", "/x"}, "usage: proxy --stdio [--socket path]\n"},
		{"socket without value", []string{"--stdio", "--socket"}, "usage: proxy --stdio [--socket path]\n"},
		{"unknown argument", []string{"--stdio", "x"}, "usage: proxy --stdio [--socket path]\n"},
		{"no daemon", []string{"--stdio", "--socket", filepath.Join(dir, "none.sock")}, ""},
	}
	for _, tc := range cases {
		cmd := proxyCmd(tc.args...)
		var stderr bytes.Buffer
		cmd.Stderr = &stderr
		cmd.Stdin = strings.NewReader("")
		err := cmd.Run()
		ee, ok := err.(*exec.ExitError)
		if !ok || ee.ExitCode() != 1 {
			t.Errorf("%s: %v, want exit status 1", tc.name, err)
		}
		if tc.stderr != "" && stderr.String() != tc.stderr {
			t.Errorf("%s: stderr %q", tc.name, stderr.String())
		}
		if tc.stderr == "" && stderr.Len() == 0 {
			t.Errorf("%s: no message", tc.name)
		}
	}
}
