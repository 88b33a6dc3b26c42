// Command proxy joins standard input and output to the session daemon's
// socket: proxy --stdio [--socket PATH]. Bytes pass unchanged both ways.
// When standard input ends the socket's write side is shut down and the
// daemon's remaining bytes are still copied out; the proxy ends when the
// daemon closes.
package main

import (
	"fmt"
	"io"
	"net"
	"os"

	"testbed/sessiond"
)

func usage() int {
	fmt.Fprintln(os.Stderr, "usage: proxy --stdio [--socket path]")
	return 1
}

func main() {
	os.Exit(run(os.Args[1:]))
}

func run(args []string) int {
	stdio := false
	path := ""
	for i := 0; i < len(args); i++ {
		switch args[i] {
		case "--stdio", "-stdio":
			stdio = true
		case "--socket", "-socket":
			if i+1 >= len(args) {
				return usage()
			}
			i++
			path = args[i]
		default:
			return usage()
		}
	}
	if !stdio {
		return usage()
	}
	if path == "" {
		path = sessiond.DefaultSocketPath()
	}
	c, err := net.DialUnix("unix", nil, &net.UnixAddr{Name: path, Net: "unix"})
	if err != nil {
		fmt.Fprintf(os.Stderr, "proxy: %v\n", err)
		return 1
	}
	defer c.Close()

	go func() {
		// Input ends (or the daemon stops reading): pass the end on and keep
		// reading the daemon's side.
		io.Copy(c, os.Stdin) //nolint:errcheck
		c.CloseWrite()       //nolint:errcheck
	}()
	if _, err := io.Copy(os.Stdout, c); err != nil {
		fmt.Fprintf(os.Stderr, "proxy: %v\n", err)
		return 1
	}
	return 0
}
