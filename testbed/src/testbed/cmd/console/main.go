// Command console runs the Console HTTP API stand-in on a loopback address.
//
//	console -token TOKEN [-fixture FILE] [-listen 127.0.0.1:0] [-addr-file FILE]
//	        [-ca FILE] [-control-port PORT] [-login-user NAME] [-v]
//
// Once listening it prints its base URL (http://127.0.0.1:PORT) as one line
// on standard output and, with -addr-file, writes the same line to that file
// (atomically). It runs until SIGINT or SIGTERM. See testbed/README.md.
package main

import (
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"

	"testbed/console"
)

type listFlag []string

func (l *listFlag) String() string     { return strings.Join(*l, ",") }
func (l *listFlag) Set(v string) error { *l = append(*l, v); return nil }

func main() {
	var tokens listFlag
	listen := flag.String("listen", "127.0.0.1:0", "loopback address to listen on (port 0 picks one)")
	fixture := flag.String("fixture", "", "JSON state to start from (default: empty)")
	addrFile := flag.String("addr-file", "", "also write the base URL to this file")
	caFile := flag.String("ca", "", "PEM file served at /api/v0/ca and in login answers")
	controlPort := flag.String("control-port", "", "control listener port served by /api/v0/info and logins")
	loginUser := flag.String("login-user", "alice", "user a client login signs in as")
	verbose := flag.Bool("v", false, "log every request on standard error")
	flag.Var(&tokens, "token", "accepted API token (repeatable, at least one)")
	flag.Parse()
	log.SetFlags(0)
	log.SetPrefix("console: ")

	if len(tokens) == 0 {
		log.Fatal("-token is required")
	}
	host, _, err := net.SplitHostPort(*listen)
	if err != nil {
		log.Fatalf("-listen: %v", err)
	}
	if ip := net.ParseIP(host); host != "localhost" && (ip == nil || !ip.IsLoopback()) {
		log.Fatalf("-listen: %s is not a loopback address", host)
	}
	opts := console.Options{
		Tokens:      tokens,
		ControlPort: *controlPort,
		LoginUser:   *loginUser,
	}
	if *fixture != "" {
		st, err := console.LoadFixture(*fixture)
		if err != nil {
			log.Fatal(err)
		}
		opts.State = st
	}
	if *caFile != "" {
		pem, err := os.ReadFile(*caFile)
		if err != nil {
			log.Fatal(err)
		}
		opts.CAPEM = pem
	}
	if *verbose {
		opts.Logf = log.Printf
	}
	srv := console.New(opts)
	l, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	url := "http://" + l.Addr().String()
	if *addrFile != "" {
		if err := writeAtomic(*addrFile, url+"\n"); err != nil {
			log.Fatal(err)
		}
	}
	fmt.Println(url)

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		<-sig
		srv.Close()
	}()
	if err := srv.Serve(l); err != nil {
		log.Fatal(err)
	}
}

func writeAtomic(path, text string) error {
	tmp, err := os.CreateTemp(filepath.Dir(path), ".addr-*")
	if err != nil {
		return err
	}
	if _, err := tmp.WriteString(text); err != nil {
		tmp.Close()
		os.Remove(tmp.Name())
		return err
	}
	if err := tmp.Close(); err != nil {
		os.Remove(tmp.Name())
		return err
	}
	return os.Rename(tmp.Name(), path)
}
