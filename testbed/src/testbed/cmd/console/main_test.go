package main

import (
	"bufio"
	"io"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"syscall"
	"testing"
	"time"
)

var consoleBin string

// TestMain builds the program once for all tests.
func TestMain(m *testing.M) {
	dir, err := os.MkdirTemp("", "console-test")
	if err != nil {
		panic(err)
	}
	consoleBin = filepath.Join(dir, "console")
	out, err := exec.Command("go", "build", "-o", consoleBin, "testbed/cmd/console").CombinedOutput()
	code := 1
	if err == nil {
		code = m.Run()
	} else {
		os.Stderr.Write(out)
	}
	os.RemoveAll(dir)
	os.Exit(code)
}

func TestProgram(t *testing.T) {
	bin := consoleBin
	dir := t.TempDir()
	addrFile := filepath.Join(dir, "url")
	cmd := exec.Command(bin, "-token", "t1", "-token", "t2", "-fixture", "../../../../fixtures/console.json",
		"-addr-file", addrFile, "-control-port", "7443")
	stdout, _ := cmd.StdoutPipe()
	cmd.Stderr = os.Stderr
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	defer cmd.Process.Kill()
	line, err := bufio.NewReader(stdout).ReadString('\n')
	if err != nil {
		t.Fatal(err)
	}
	url := strings.TrimSpace(line)
	if !strings.HasPrefix(url, "http://127.0.0.1:") {
		t.Fatalf("first line %q", line)
	}
	if b, err := os.ReadFile(addrFile); err != nil || string(b) != line {
		t.Errorf("addr file %q %v, want %q", b, err, line)
	}
	get := func(path, tok string) (int, string) {
		req, _ := http.NewRequest("GET", url+path, nil)
		if tok != "" {
			req.Header.Set("Authorization", "Bearer "+tok)
		}
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		b, _ := io.ReadAll(resp.Body)
		return resp.StatusCode, string(b)
	}
	if st, _ := get("/api/v0/info", ""); st != 401 {
		t.Errorf("without token: %d", st)
	}
	if st, body := get("/api/v0/info", "t2"); st != 200 || body != `{"version":"2.8.1","control_port":"7443"}`+"\n" {
		t.Errorf("info: %d %q", st, body)
	}
	if st, _ := get("/api/v0/ca", "t1"); st != 404 {
		t.Errorf("ca without -ca: %d", st)
	}
	cmd.Process.Signal(syscall.SIGTERM)
	done := make(chan error, 1)
	go func() { done <- cmd.Wait() }()
	select {
	case err := <-done:
		if err != nil {
			t.Errorf("exit after SIGTERM: %v", err)
		}
	case <-time.After(10 * time.Second):
		t.Error("no exit after SIGTERM")
	}
}

func TestProgramRefuses(t *testing.T) {
	bin := consoleBin
	cases := []struct {
		args []string
		msg  string
	}{
		{[]string{}, "-token is required"},
		{[]string{"-token", "x", "-listen", "0.0.0.0:0"}, "not a loopback address"},
		{[]string{"-token", "x", "-fixture", "/nonexistent.json"}, "no such file"},
	}
	for _, c := range cases {
		out, err := exec.Command(bin, c.args...).CombinedOutput()
		if err == nil || !strings.Contains(string(out), c.msg) {
			t.Errorf("%v: %v %q", c.args, err, out)
		}
	}
}
