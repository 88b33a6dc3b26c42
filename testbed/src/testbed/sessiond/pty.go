package sessiond

import (
	"os"

	"golang.org/x/sys/unix"
)

// controlFd runs f on the descriptor of file without switching it to
// blocking mode (which os.File.Fd would do, breaking concurrent Close).
func controlFd(file *os.File, f func(fd int) error) error {
	rc, err := file.SyscallConn()
	if err != nil {
		return err
	}
	var ferr error
	if err := rc.Control(func(fd uintptr) { ferr = f(int(fd)) }); err != nil {
		return err
	}
	return ferr
}

// setWinsize sets the terminal size of a pty (either side).
func setWinsize(file *os.File, cols, rows uint16) error {
	return controlFd(file, func(fd int) error {
		return unix.IoctlSetWinsize(fd, unix.TIOCSWINSZ, &unix.Winsize{Col: cols, Row: rows})
	})
}
