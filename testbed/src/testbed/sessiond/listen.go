package sessiond

import (
	"errors"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"syscall"
	"time"
)

// DefaultSocketPath is where clients look for the daemon: $CINDRAL_SOCKET,
// else $XDG_RUNTIME_DIR/cindral/daemon.sock, else
// /tmp/cindral-UID/daemon.sock.
func DefaultSocketPath() string {
	if p := os.Getenv("CINDRAL_SOCKET"); p != "" {
		return p
	}
	if d := os.Getenv("XDG_RUNTIME_DIR"); d != "" {
		return d + "/cindral/daemon.sock"
	}
	return fmt.Sprintf("/tmp/cindral-%d/daemon.sock", os.Getuid())
}

// maxSocketPath is the room for a socket path in the platform's address
// record, terminating zero included (macOS has 104 bytes).
const maxSocketPath = 104

// Listen creates the daemon socket: the parent directory (mode 0700) when it
// is missing, a socket only the user can connect to, replacing a stale
// socket file but never a daemon that still answers.
func Listen(path string) (*net.UnixListener, error) {
	if len(path) >= maxSocketPath {
		return nil, fmt.Errorf("socket path too long (%d bytes)", len(path))
	}
	if err := os.MkdirAll(filepath.Dir(path), 0o700); err != nil {
		return nil, err
	}
	if fi, err := os.Lstat(path); err == nil {
		if fi.Mode()&os.ModeSocket == 0 {
			return nil, fmt.Errorf("%s exists and is not a socket", path)
		}
		if c, err := net.DialTimeout("unix", path, time.Second); err == nil {
			c.Close()
			return nil, fmt.Errorf("a daemon already listens on %s", path)
		}
		if err := os.Remove(path); err != nil && !errors.Is(err, os.ErrNotExist) {
			return nil, err
		}
	}
	old := syscall.Umask(0o177)
	ln, err := net.ListenUnix("unix", &net.UnixAddr{Name: path, Net: "unix"})
	syscall.Umask(old)
	if err != nil {
		return nil, err
	}
	return ln, nil
}
