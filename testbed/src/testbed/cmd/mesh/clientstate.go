package main

// An enrolled client state directory, written directly instead of through an
// enrolment over the control port (testbed only: -client-state). The files
// are what a client leaves behind after a successful enrolment with
// -console CONTROL_ADDR -ca CA_FILE and no -server-name:
//
//	DIR/             0700
//	DIR/key.pem      0600  one "EC PRIVATE KEY" block, SEC 1 DER, P-256
//	DIR/cert.pem     0644  the issued certificate (CN user/name, OU client)
//	DIR/ca.pem       0600  the CA certificate
//	DIR/settings.json 0600 {"console":"HOST:PORT"}, no trailing newline
//
// An existing key.pem is kept (as a re-enrolment keeps the key); the other
// files are replaced.

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/x509"
	"encoding/json"
	"encoding/pem"
	"errors"
	"fmt"
	"io/fs"
	"os"
	"path/filepath"
	"regexp"

	"testbed/mesh"
)

// clientNamePattern is what the listener accepts as a client name at
// enrolment; a user name is a single path-free word.
var (
	clientNamePattern = regexp.MustCompile(`^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$`)
	clientUserPattern = regexp.MustCompile(`^[^/\s]+$`)
)

// clientSettings is settings.json.
type clientSettings struct {
	Console    string `json:"console"`
	ServerName string `json:"server_name,omitempty"`
}

// writeClientState enrols user/name into dir: a key (kept when present), a
// certificate for it issued by ca, a copy of the CA and the control
// address. It returns the identity.
func writeClientState(dir string, ca *mesh.CA, controlAddr, user, name string) (string, error) {
	if !clientUserPattern.MatchString(user) {
		return "", fmt.Errorf("-client-user %q: not a user name", user)
	}
	if !clientNamePattern.MatchString(name) {
		return "", fmt.Errorf("-client-name %q: invalid client name", name)
	}
	if err := os.MkdirAll(dir, 0o700); err != nil {
		return "", err
	}
	if err := os.Chmod(dir, 0o700); err != nil {
		return "", err
	}
	key, err := loadOrCreateClientKey(filepath.Join(dir, "key.pem"))
	if err != nil {
		return "", err
	}
	pubDER, err := x509.MarshalPKIXPublicKey(&key.PublicKey)
	if err != nil {
		return "", err
	}
	identity := user + "/" + name
	certPEM, err := ca.IssueClient(pubDER, identity)
	if err != nil {
		return "", err
	}
	settings, err := json.Marshal(clientSettings{Console: controlAddr})
	if err != nil {
		return "", err
	}
	for _, f := range []struct {
		name string
		data []byte
		mode fs.FileMode
	}{
		{"cert.pem", certPEM, 0o644},
		{"ca.pem", ca.CertPEM, 0o600},
		{"settings.json", settings, 0o600},
	} {
		if err := writeFileMode(filepath.Join(dir, f.name), f.data, f.mode); err != nil {
			return "", err
		}
	}
	return identity, nil
}

// loadOrCreateClientKey reads the P-256 key in path, or creates one there.
func loadOrCreateClientKey(path string) (*ecdsa.PrivateKey, error) {
	b, err := os.ReadFile(path)
	if err == nil {
		blk, _ := pem.Decode(b)
		if blk == nil {
			return nil, fmt.Errorf("malformed %s", path)
		}
		key, err := x509.ParseECPrivateKey(blk.Bytes)
		if err != nil {
			return nil, fmt.Errorf("%s: %w", path, err)
		}
		if key.Curve != elliptic.P256() {
			return nil, fmt.Errorf("%s: not a P-256 key", path)
		}
		return key, nil
	}
	if !errors.Is(err, fs.ErrNotExist) {
		return nil, err
	}
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	der, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		return nil, err
	}
	if err := writeFileMode(path, pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: der}), 0o600); err != nil {
		return nil, err
	}
	return key, nil
}

// writeFileMode replaces path with data and gives it exactly mode, whatever
// the umask or an earlier file's mode. The new content appears at once
// (written beside it, then renamed), so a reader never sees half a file.
func writeFileMode(path string, data []byte, mode fs.FileMode) error {
	tmp, err := os.CreateTemp(filepath.Dir(path), "."+filepath.Base(path)+".*")
	if err != nil {
		return err
	}
	name := tmp.Name()
	_, err = tmp.Write(data)
	if err == nil {
		err = tmp.Chmod(mode)
	}
	if cerr := tmp.Close(); err == nil {
		err = cerr
	}
	if err == nil {
		err = os.Rename(name, path)
	}
	if err != nil {
		os.Remove(name)
	}
	return err
}
