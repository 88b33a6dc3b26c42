package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"encoding/json"
	"net/http"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"testing"

	"testbed/mesh"
)

// TestAttachPaths runs the built program against the built mesh the way
// bench/run-attach-bench does and checks that the bytes come back whole
// and that the path taken is the one the mesh's event log shows: the
// relay with -direct=false, the direct path when punching works, and the
// relay after the direct wait when the workstation presents a certificate
// for another name.
func TestAttachPaths(t *testing.T) {
	dir := t.TempDir()
	meshBin, refBin := filepath.Join(dir, "mesh"), filepath.Join(dir, "attachref")
	for bin, pkg := range map[string]string{meshBin: "testbed/cmd/mesh", refBin: "testbed/cmd/attachref"} {
		if out, err := exec.Command("go", "build", "-o", bin, pkg).CombinedOutput(); err != nil {
			t.Fatalf("go build %s: %v\n%s", pkg, err, out)
		}
	}
	m := exec.Command(meshBin, "-state-file", filepath.Join(dir, "state.json"), "-ca-dir", filepath.Join(dir, "ca"),
		"-client-state", filepath.Join(dir, "client"), "-agent", "alice/ws1")
	var meshErr bytes.Buffer
	m.Stderr = &meshErr
	out, err := m.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := m.Start(); err != nil {
		t.Fatal(err)
	}
	defer func() {
		m.Process.Signal(syscall.SIGTERM)
		m.Wait()
	}()
	line, err := bufio.NewReader(out).ReadString('\n')
	if err != nil {
		t.Fatalf("mesh did not start: %v; stderr: %s", err, meshErr.String())
	}
	var st struct {
		AdminURL    string `json:"admin_url"`
		ClientState string `json:"client_state"`
	}
	if err := json.Unmarshal([]byte(line), &st); err != nil {
		t.Fatalf("mesh state line %q: %v", line, err)
	}

	cases := []struct {
		name     string
		flags    []string
		peerCert string
		debug    string // expected debug line prefix, "" for none
		path     string
	}{
		{name: "relay", flags: []string{"-direct=false"}, path: "relay"},
		{name: "direct", path: "direct", debug: "direct path in "},
		{name: "wrong peer name", flags: []string{"-direct-wait", "700ms"}, peerCert: "wrong-name",
			path: "relay", debug: "no direct path after "},
	}
	payload := make([]byte, 512<<10)
	rand.Read(payload)
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			setSwitches(t, st.AdminURL, `{"peer_cert":"`+orDefault(tc.peerCert, "ok")+`"}`)
			since := lastSeq(t, st.AdminURL)
			args := append([]string{"-state-dir", st.ClientState}, tc.flags...)
			cmd := exec.Command(refBin, append(args, "alice/ws1/echo")...)
			cmd.Env = append(cmd.Environ(), "MELDRUN_DEBUG=1")
			cmd.Stdin = bytes.NewReader(payload)
			var stdout, stderr bytes.Buffer
			cmd.Stdout, cmd.Stderr = &stdout, &stderr
			if err := cmd.Run(); err != nil {
				t.Fatalf("attachref: %v; stderr: %s", err, stderr.String())
			}
			if !bytes.Equal(stdout.Bytes(), payload) {
				t.Fatalf("got %d bytes back, want the %d sent", stdout.Len(), len(payload))
			}
			errText := stderr.String()
			if tc.debug == "" && strings.Contains(errText, "direct path") {
				t.Errorf("relay run wrote %q", errText)
			}
			if tc.debug != "" && !strings.Contains(errText, tc.debug) {
				t.Errorf("stderr %q lacks %q", errText, tc.debug)
			}
			var streams []string
			punchReqs := 0
			for _, e := range events(t, st.AdminURL, since) {
				switch {
				case e.Event == "stream" && e.Identity == "alice/term":
					streams = append(streams, e.Path+" "+e.Result)
				case e.Event == "punch_req":
					punchReqs++
				case e.Event == "direct_connect" && e.Result == "ok" && tc.peerCert != "":
					t.Errorf("a refused peer reached the agent: %+v", e)
				}
			}
			if len(streams) != 1 || streams[0] != tc.path+" ok" {
				t.Errorf("stream events %v, want one %q", streams, tc.path+" ok")
			}
			if (punchReqs == 0) != (tc.name == "relay") {
				t.Errorf("%d punch_req events", punchReqs)
			}
		})
	}
}

func orDefault(s, d string) string {
	if s == "" {
		return d
	}
	return s
}

func setSwitches(t *testing.T, admin, body string) {
	t.Helper()
	resp, err := http.Post(admin+"/switches", "application/json", strings.NewReader(body))
	if err != nil || resp.StatusCode != http.StatusOK {
		t.Fatalf("set switches %s: %v %v", body, err, resp)
	}
	resp.Body.Close()
}

func events(t *testing.T, admin string, since int64) []mesh.Event {
	t.Helper()
	resp, err := http.Get(admin + "/events?since=" + strconv.FormatInt(since, 10))
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	var out []mesh.Event
	dec := json.NewDecoder(resp.Body)
	for dec.More() {
		var e mesh.Event
		if err := dec.Decode(&e); err != nil {
			t.Fatal(err)
		}
		out = append(out, e)
	}
	return out
}

func lastSeq(t *testing.T, admin string) int64 {
	t.Helper()
	ev := events(t, admin, 0)
	if len(ev) == 0 {
		return 0
	}
	return ev[len(ev)-1].Seq
}
