package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/x509"
	"encoding/pem"
	"os"
	"path/filepath"
	"strings"
	"testing"

	"testbed/mesh"
)

func fileMode(t *testing.T, path string) os.FileMode {
	t.Helper()
	fi, err := os.Stat(path)
	if err != nil {
		t.Fatal(err)
	}
	return fi.Mode().Perm()
}

// readClientKey checks key.pem's form (exactly one headerless "EC PRIVATE
// KEY" block in SEC 1 form, P-256) and returns the key.
func readClientKey(t *testing.T, path string) *ecdsa.PrivateKey {
	t.Helper()
	b, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	blk, rest := pem.Decode(b)
	if blk == nil || blk.Type != "EC PRIVATE KEY" || len(blk.Headers) != 0 || len(bytes.TrimSpace(rest)) != 0 {
		t.Fatalf("key.pem is not one EC PRIVATE KEY block:\n%s", b)
	}
	key, err := x509.ParseECPrivateKey(blk.Bytes)
	if err != nil {
		t.Fatalf("key.pem is not SEC 1: %v", err)
	}
	if key.Curve != elliptic.P256() {
		t.Fatalf("key.pem curve %s", key.Curve.Params().Name)
	}
	return key
}

// checkClientCert checks that cert.pem is issued by ca for key, named cn,
// for client authentication, and returns it.
func checkClientCert(t *testing.T, path string, ca *mesh.CA, key *ecdsa.PrivateKey, cn string) *x509.Certificate {
	t.Helper()
	b, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	blk, _ := pem.Decode(b)
	if blk == nil || blk.Type != "CERTIFICATE" {
		t.Fatalf("cert.pem has no certificate:\n%s", b)
	}
	cert, err := x509.ParseCertificate(blk.Bytes)
	if err != nil {
		t.Fatal(err)
	}
	if _, err := cert.Verify(x509.VerifyOptions{Roots: ca.Pool, KeyUsages: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}}); err != nil {
		t.Errorf("cert.pem does not chain to the CA for client auth: %v", err)
	}
	if cert.Subject.CommonName != cn {
		t.Errorf("CN %q, want %q", cert.Subject.CommonName, cn)
	}
	if ou := cert.Subject.OrganizationalUnit; len(ou) != 1 || ou[0] != mesh.OUClient {
		t.Errorf("OU %q", ou)
	}
	if !key.PublicKey.Equal(cert.PublicKey) {
		t.Error("cert.pem is not for key.pem's key")
	}
	return cert
}

func TestWriteClientState(t *testing.T) {
	ca, err := mesh.NewCA()
	if err != nil {
		t.Fatal(err)
	}
	// The directory and its parent do not exist yet.
	dir := filepath.Join(t.TempDir(), "home", "state")
	id, err := writeClientState(dir, ca, "127.0.0.1:4433", "alice", "term")
	if err != nil {
		t.Fatal(err)
	}
	if id != "alice/term" {
		t.Errorf("identity %q", id)
	}
	for name, want := range map[string]os.FileMode{".": 0o700, "key.pem": 0o600, "cert.pem": 0o644, "ca.pem": 0o600, "settings.json": 0o600} {
		if got := fileMode(t, filepath.Join(dir, name)); got != want {
			t.Errorf("%s: mode %o, want %o", name, got, want)
		}
	}
	entries, _ := os.ReadDir(dir)
	if len(entries) != 4 {
		t.Errorf("%d entries in the state directory (temporary files left?)", len(entries))
	}
	key := readClientKey(t, filepath.Join(dir, "key.pem"))
	first := checkClientCert(t, filepath.Join(dir, "cert.pem"), ca, key, "alice/term")
	if b, _ := os.ReadFile(filepath.Join(dir, "ca.pem")); !bytes.Equal(b, ca.CertPEM) {
		t.Errorf("ca.pem differs from the CA:\n%s", b)
	}
	if b, _ := os.ReadFile(filepath.Join(dir, "settings.json")); string(b) != `{"console":"127.0.0.1:4433"}` {
		t.Errorf("settings.json %q", b)
	}

	// Again, as another identity, into a directory whose modes were
	// loosened: the key stays, the rest is replaced and tightened.
	os.Chmod(dir, 0o755)
	os.Chmod(filepath.Join(dir, "settings.json"), 0o666)
	os.Chmod(filepath.Join(dir, "ca.pem"), 0o644)
	if _, err := writeClientState(dir, ca, "[::1]:9443", "bob", "laptop-2.x"); err != nil {
		t.Fatal(err)
	}
	key2 := readClientKey(t, filepath.Join(dir, "key.pem"))
	if !key2.Equal(key) {
		t.Error("the existing key was replaced")
	}
	second := checkClientCert(t, filepath.Join(dir, "cert.pem"), ca, key, "bob/laptop-2.x")
	if second.SerialNumber.Cmp(first.SerialNumber) == 0 {
		t.Error("cert.pem was not reissued")
	}
	if b, _ := os.ReadFile(filepath.Join(dir, "settings.json")); string(b) != `{"console":"[::1]:9443"}` {
		t.Errorf("settings.json %q", b)
	}
	for name, want := range map[string]os.FileMode{".": 0o700, "ca.pem": 0o600, "settings.json": 0o600} {
		if got := fileMode(t, filepath.Join(dir, name)); got != want {
			t.Errorf("after rewrite %s: mode %o, want %o", name, got, want)
		}
	}
}

func TestWriteClientStateRefuses(t *testing.T) {
	ca, err := mesh.NewCA()
	if err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		name, user, client, keyPEM, want string
	}{
		{"slash in name", "alice", "a/b", "", "invalid client name"},
		{"empty name", "alice", "", "", "invalid client name"},
		{"name starting with a dot", "alice", ".x", "", "invalid client name"},
		{"slash in user", "al/ice", "term", "", "not a user name"},
		{"empty user", "", "term", "", "not a user name"},
		{"key.pem without PEM", "alice", "term", "not a key\n", "malformed"},
		{"key.pem of another curve", "alice", "term", p384KeyPEM(t), "not a P-256 key"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			dir := t.TempDir()
			if c.keyPEM != "" {
				os.WriteFile(filepath.Join(dir, "key.pem"), []byte(c.keyPEM), 0o600)
			}
			_, err := writeClientState(dir, ca, "127.0.0.1:1", c.user, c.client)
			if err == nil || !strings.Contains(err.Error(), c.want) {
				t.Fatalf("error %v, want one containing %q", err, c.want)
			}
			for _, f := range []string{"cert.pem", "settings.json"} {
				if _, err := os.Stat(filepath.Join(dir, f)); err == nil {
					t.Errorf("%s written despite the error", f)
				}
			}
		})
	}
}

func p384KeyPEM(t *testing.T) string {
	t.Helper()
	key, err := ecdsa.GenerateKey(elliptic.P384(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	der, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		t.Fatal(err)
	}
	return string(pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: der}))
}
