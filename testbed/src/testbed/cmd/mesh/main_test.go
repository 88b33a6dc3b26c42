package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"testbed/mesh"
)

// The program, built once for all the tests.
var meshBin struct {
	once sync.Once
	dir  string
	err  error
}

func builtMesh(t *testing.T) string {
	t.Helper()
	meshBin.once.Do(func() {
		if meshBin.dir, meshBin.err = os.MkdirTemp("", "mesh-bin-"); meshBin.err != nil {
			return
		}
		out, err := exec.Command("go", "build", "-o", filepath.Join(meshBin.dir, "mesh"), "testbed/cmd/mesh").CombinedOutput()
		if err != nil {
			meshBin.err = fmt.Errorf("go build: %v\n%s", err, out)
		}
	})
	if meshBin.err != nil {
		t.Fatal(meshBin.err)
	}
	return filepath.Join(meshBin.dir, "mesh")
}

func TestMain(m *testing.M) {
	code := m.Run()
	if meshBin.dir != "" {
		os.RemoveAll(meshBin.dir)
	}
	os.Exit(code)
}

// TestCommand runs the built program the way end-to-end tests do: start,
// read the state file, enrol, relay, flip a switch, read the events, stop.
func TestCommand(t *testing.T) {
	dir := t.TempDir()
	bin := builtMesh(t)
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

// startMesh runs bin with args and a state file until the test ends and
// returns the state it wrote.
func startMesh(t *testing.T, bin string, args ...string) State {
	t.Helper()
	stateFile := filepath.Join(t.TempDir(), "state.json")
	cmd := exec.Command(bin, append([]string{"-state-file", stateFile}, args...)...)
	var stderr bytes.Buffer
	cmd.Stderr = &stderr
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	exited := make(chan error, 1)
	go func() { exited <- cmd.Wait() }()
	t.Cleanup(func() {
		cmd.Process.Signal(syscall.SIGTERM)
		select {
		case <-exited:
		case <-time.After(10 * time.Second):
			cmd.Process.Kill()
			t.Error("mesh did not stop on SIGTERM")
		}
	})
	deadline := time.Now().Add(60 * time.Second)
	for {
		var st State
		b, err := os.ReadFile(stateFile)
		if err == nil && json.Unmarshal(b, &st) == nil {
			return st
		}
		select {
		case err := <-exited:
			t.Fatalf("mesh %v ended: %v; stderr: %s", args, err, stderr.String())
		default:
		}
		if time.Now().After(deadline) {
			t.Fatalf("no state file; stderr: %s", stderr.String())
		}
		time.Sleep(50 * time.Millisecond)
	}
}

// TestConnect runs the listener in one process and a workstation agent in
// another (-connect), as a workstation elsewhere on the network: the agent
// process waits for the listener to take it, and relayed and direct streams
// reach its apps.
func TestConnect(t *testing.T) {
	dir := t.TempDir()
	bin := builtMesh(t)
	caDir := filepath.Join(dir, "ca")
	console := startMesh(t, bin, "-ca-dir", caDir, "-events", filepath.Join(dir, "console.jsonl"),
		"-client-state", filepath.Join(dir, "client"))
	agentEvents := filepath.Join(dir, "agent.jsonl")
	ws := startMesh(t, bin, "-connect", console.ControlAddr, "-ca-dir", caDir, "-events", agentEvents,
		"-agent", "alice/ws1", "-agent-bind", "127.0.0.1:0")
	if ws.APIURL != "" || ws.AdminURL != "" || ws.APITokens != nil || ws.ControlAddr != console.ControlAddr || ws.ControlPort != console.ControlPort {
		t.Errorf("agent process state %+v", ws)
	}
	if len(ws.Agents) != 1 || ws.Agents[0].Target != "alice/ws1/echo" {
		t.Fatalf("agents %+v", ws.Agents)
	}

	kp, err := tls.LoadX509KeyPair(filepath.Join(console.ClientState, "cert.pem"), filepath.Join(console.ClientState, "key.pem"))
	if err != nil {
		t.Fatal(err)
	}
	caPEM, err := os.ReadFile(console.CAFile)
	if err != nil {
		t.Fatal(err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(caPEM)
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	c, err := mesh.Connect(ctx, console.ControlAddr, mesh.DialOptions{TLS: mesh.ClientTLS(pool, console.ControlAddr, &kp)},
		mesh.Hello{Daemon: "term", Kind: mesh.KindClient})
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	echo := func(s mesh.Stream, what string) {
		t.Helper()
		s.Write([]byte(what))
		buf := make([]byte, len(what))
		if _, err := io.ReadFull(s, buf); err != nil || string(buf) != what {
			t.Errorf("echo: %q, %v", buf, err)
		}
	}
	s, err := mesh.OpenTarget(ctx, c.Sess, "alice/ws1/echo")
	if err != nil {
		t.Fatal(err)
	}
	echo(s, "relayed")

	// Directly to the agent's socket, verified as alice/ws1.
	d, err := mesh.DialSession(ctx, ws.Agents[0].UDPAddr, mesh.DialOptions{TLS: mesh.PeerTLS(kp, pool, "alice/ws1"), Mode: "quic"})
	if err != nil {
		t.Fatal(err)
	}
	defer d.Close()
	s, err = mesh.OpenTarget(ctx, d, "alice/ws1/echo")
	if err != nil {
		t.Fatal(err)
	}
	echo(s, "direct")
	deadline := time.Now().Add(10 * time.Second)
	for {
		b, _ := os.ReadFile(agentEvents)
		if bytes.Contains(b, []byte(`"event":"stream"`)) && bytes.Contains(b, []byte(`"path":"direct"`)) {
			break
		}
		if time.Now().After(deadline) {
			t.Fatalf("the agent's event log has no direct stream:\n%s", b)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

// TestAddressFlags: non-loopback addresses and -connect lines that cannot
// work are refused before anything starts.
func TestAddressFlags(t *testing.T) {
	dir := t.TempDir()
	bin := builtMesh(t)
	caDir := filepath.Join(dir, "ca")
	if _, err := mesh.LoadOrCreateCA(caDir); err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		args []string
		want string
	}{
		{[]string{"-listen", "192.0.2.1:0"}, "192.0.2.1:0 is not a loopback address (-non-loopback allows it)"},
		{[]string{"-agent-bind", "0.0.0.0:0", "-agent", "alice/ws1"}, "0.0.0.0:0 is not a loopback address"},
		{[]string{"-api-listen", "192.0.2.1:0", "-non-loopback"}, "192.0.2.1:0 is not a loopback address\n"},
		{[]string{"-listen", "0.0.0.0:0", "-non-loopback"}, "0.0.0.0:0: want the IP address that peers reach"},
		{[]string{"-connect", "192.0.2.1:1", "-ca-dir", caDir, "-agent", "alice/ws1"}, "192.0.2.1:1 is not a loopback address"},
		{[]string{"-connect", "127.0.0.1:1", "-ca-dir", caDir}, "-connect: no -agent to run"},
		{[]string{"-connect", "127.0.0.1:1", "-agent", "alice/ws1"}, "-connect: -ca-dir of the listener's mesh is required"},
		{[]string{"-connect", "127.0.0.1:1", "-ca-dir", filepath.Join(dir, "none"), "-agent", "alice/ws1"}, "-connect: the listener's CA: "},
		{[]string{"-connect", "127.0.0.1:1", "-ca-dir", caDir, "-agent", "alice/ws1", "-listen", "127.0.0.1:0", "-no-punch"},
			"-connect: -listen, -no-punch only apply to a mesh running the listener"},
	}
	for _, c := range cases {
		out, err := exec.Command(bin, c.args...).CombinedOutput()
		if err == nil || !strings.HasPrefix(string(out), "mesh: "+c.want) {
			t.Errorf("mesh %v: %v, %q; want %q", c.args, err, out, c.want)
		}
	}
}
