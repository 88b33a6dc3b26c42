package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"io"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"

	"testbed/mesh"
)

// TestCommand runs the built program the way end-to-end tests do: start,
// read the state file, enrol, relay, flip a switch, read the events, stop.
func TestCommand(t *testing.T) {
	dir := t.TempDir()
	bin := filepath.Join(dir, "mesh")
	if out, err := exec.Command("go", "build", "-o", bin, "testbed/cmd/mesh").CombinedOutput(); err != nil {
		t.Fatalf("go build: %v\n%s", err, out)
	}
	stateFile := filepath.Join(dir, "state.json")
	eventsFile := filepath.Join(dir, "events.jsonl")
	cmd := exec.Command(bin, "-state-file", stateFile, "-events", eventsFile, "-ca-dir", filepath.Join(dir, "ca"),
		"-token", "tok", "-join-token", "alice:join1", "-agent", "alice/ws1", "-agent", "alice/ws2,shell=silent,echo=echo",
		"-offline", "alice/old/shell",
		"-heartbeat-seconds", "5", "-client-state", filepath.Join(dir, "client"), "-client-name", "demo")
	var stderr bytes.Buffer
	cmd.Stderr = &stderr
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	exited := make(chan error, 1)
	go func() { exited <- cmd.Wait() }()
	defer func() {
		cmd.Process.Signal(syscall.SIGTERM)
		select {
		case <-exited:
		case <-time.After(10 * time.Second):
			cmd.Process.Kill()
			t.Error("mesh did not stop on SIGTERM")
		}
	}()

	var st State
	deadline := time.Now().Add(60 * time.Second)
	for {
		b, err := os.ReadFile(stateFile)
		if err == nil && json.Unmarshal(b, &st) == nil {
			break
		}
		if time.Now().After(deadline) {
			t.Fatalf("no state file; stderr: %s", stderr.String())
		}
		time.Sleep(50 * time.Millisecond)
	}
	if len(st.Agents) != 2 || st.Agents[0].Target != "alice/ws1/echo" || st.Agents[1].Target != "alice/ws2/shell" {
		t.Fatalf("state %+v", st)
	}
	if st.ClientState != filepath.Join(dir, "client") || st.ClientIdentity != "alice/demo" {
		t.Errorf("client state %q, identity %q", st.ClientState, st.ClientIdentity)
	}

	get := func(url string) []byte {
		t.Helper()
		req, _ := http.NewRequest("GET", url, nil)
		req.Header.Set("Authorization", "Bearer tok")
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		b, _ := io.ReadAll(resp.Body)
		if resp.StatusCode != 200 {
			t.Fatalf("GET %s: %s %s", url, resp.Status, b)
		}
		return b
	}
	caPEM, err := os.ReadFile(st.CAFile)
	if err != nil {
		t.Fatal(err)
	}
	if got := get(st.APIURL + "/api/v0/ca"); !bytes.Equal(got, caPEM) {
		t.Errorf("/api/v0/ca differs from %s", st.CAFile)
	}
	if got := string(get(st.APIURL + "/api/v0/info")); !strings.Contains(got, `"control_port":"`+strconv.Itoa(st.ControlPort)+`"`) {
		t.Errorf("/api/v0/info: %s", got)
	}

	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		t.Fatalf("no certificate in %s", st.CAFile)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	o := mesh.DialOptions{TLS: mesh.ClientTLS(pool, st.ControlAddr, nil)}
	cert, _, err := mesh.Enroll(ctx, st.ControlAddr, o, "join1", "term")
	if err != nil {
		t.Fatal(err)
	}
	o = mesh.DialOptions{TLS: mesh.ClientTLS(pool, st.ControlAddr, &cert)}
	c, err := mesh.Connect(ctx, st.ControlAddr, o, mesh.Hello{Daemon: "term", Kind: mesh.KindClient})
	if err != nil {
		t.Fatal(err)
	}
	if c.HelloOK.HeartbeatSeconds != 5 {
		t.Errorf("heartbeat_seconds %d", c.HelloOK.HeartbeatSeconds)
	}
	s, err := mesh.OpenTarget(ctx, c.Sess, "alice/ws1/echo")
	if err != nil {
		t.Fatal(err)
	}
	s.Write([]byte("ping"))
	buf := make([]byte, 4)
	if _, err := io.ReadFull(s, buf); err != nil || string(buf) != "ping" {
		t.Errorf("echo: %q, %v", buf, err)
	}
	// The second agent's apps: a silent one and an echo.
	s, err = mesh.OpenTarget(ctx, c.Sess, "alice/ws2/shell")
	if err != nil {
		t.Fatal(err)
	}
	s.Write([]byte("hello?"))
	s.SetReadDeadline(time.Now().Add(time.Second))
	if n, err := s.Read(buf); n != 0 || err == nil || err == io.EOF {
		t.Errorf("silent app answered: %d, %v", n, err)
	}
	s, err = mesh.OpenTarget(ctx, c.Sess, "alice/ws2/echo")
	if err != nil {
		t.Fatal(err)
	}
	s.Write([]byte("pong"))
	if _, err := io.ReadFull(s, buf); err != nil || string(buf) != "pong" {
		t.Errorf("echo on ws2: %q, %v", buf, err)
	}
	c.Close()

	// The written client state directory is as good as an enrolment: its
	// settings, CA and key pair open a mesh session that lists alice's
	// workstations.
	t.Run("client state", func(t *testing.T) {
		settings, err := os.ReadFile(filepath.Join(st.ClientState, "settings.json"))
		if err != nil {
			t.Fatal(err)
		}
		var set struct{ Console string }
		if err := json.Unmarshal(settings, &set); err != nil || set.Console != st.ControlAddr {
			t.Fatalf("settings.json %s (%v), control address %s", settings, err, st.ControlAddr)
		}
		statePool := x509.NewCertPool()
		if b, err := os.ReadFile(filepath.Join(st.ClientState, "ca.pem")); err != nil || !statePool.AppendCertsFromPEM(b) {
			t.Fatalf("ca.pem: %v", err)
		}
		kp, err := tls.LoadX509KeyPair(filepath.Join(st.ClientState, "cert.pem"), filepath.Join(st.ClientState, "key.pem"))
		if err != nil {
			t.Fatal(err)
		}
		c, err := mesh.Connect(ctx, set.Console, mesh.DialOptions{TLS: mesh.ClientTLS(statePool, set.Console, &kp)},
			mesh.Hello{Daemon: "demo", Kind: mesh.KindClient})
		if err != nil {
			t.Fatal(err)
		}
		defer c.Close()
		if c.HelloOK.Identity != "alice/demo" {
			t.Errorf("identity %q", c.HelloOK.Identity)
		}
		env, err := c.Request(mesh.TypeListWorkstations, struct{}{})
		if err != nil {
			t.Fatal(err)
		}
		var list mesh.WorkstationList
		if env.Type != mesh.TypeWorkstationList || env.Unmarshal(&list) != nil {
			t.Fatalf("reply %s %s", env.Type, env.Payload)
		}
		var targets []string
		for _, w := range list.Workstations {
			targets = append(targets, w.Target)
		}
		if got := strings.Join(targets, " "); got != "alice/old/shell alice/ws1/echo alice/ws2/shell" {
			t.Errorf("workstations %s", got)
		}
	})

	resp, err := http.Post(st.AdminURL+"/switches", "application/json", strings.NewReader(`{"hello":"refuse"}`))
	if err != nil || resp.StatusCode != 200 {
		t.Fatalf("set switch: %v %v", err, resp)
	}
	resp.Body.Close()
	if _, err := mesh.Connect(ctx, st.ControlAddr, o, mesh.Hello{Daemon: "term", Kind: mesh.KindClient}); err == nil || !strings.Contains(err.Error(), "refused") {
		t.Errorf("with hello=refuse: %v", err)
	}

	if got := string(get(st.AdminURL + "/events?since=0")); !strings.Contains(got, `"event":"enrol"`) {
		t.Errorf("/events lacks the enrolment:\n%s", got)
	}
	if got := string(get(st.AdminURL + "/state")); !strings.Contains(got, `"key":"alice/ws1"`) || !strings.Contains(got, `"hello":"refuse"`) {
		t.Errorf("/state: %s", got)
	}
	resp, err = http.Post(st.AdminURL+"/agents", "application/json", strings.NewReader(`{"key":"alice/ws2","online":false}`))
	if err != nil || resp.StatusCode != 200 {
		t.Fatalf("take ws2 offline: %v %v", err, resp)
	}
	resp.Body.Close()
	if got := string(get(st.AdminURL + "/agents")); !strings.Contains(got, `{"key":"alice/ws2","online":false}`) {
		t.Errorf("/agents: %s", got)
	}
	if got := string(get(st.AdminURL + "/state")); strings.Contains(got, `"key":"alice/ws2"`) {
		t.Errorf("ws2 still connected: %s", got)
	}
	events, err := os.ReadFile(eventsFile)
	if err != nil {
		t.Fatal(err)
	}
	for _, want := range []string{`"event":"agent_offline"`, `"event":"enrol"`, `"event":"stream"`, `"path":"relay"`, `"result":"refused"`} {
		if !bytes.Contains(events, []byte(want)) {
			t.Errorf("events file lacks %s", want)
		}
	}
}
