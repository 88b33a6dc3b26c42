// fwdref is the reference client of the port-forward benchmark: a local
// TCP or UDP port carried to a target through the Console's relay, built
// from the testbed's own mesh packages (quic-go, hashicorp yamux over Go's
// crypto/tls) and doing what meldrunctl port-forward does:
//
//	fwdref -console HOST:PORT -ca FILE -token T [-mode auto|quic|tcp]
//	       [-listen 127.0.0.1:0] [-udp] TARGET
//
// It says hello as a "ctl" session, sends heartbeats, answers the
// Console's, opens one relay stream per TCP connection (spliced) or per UDP
// client (datagram frames), and prints
//
//	Forwarding ADDR/tcp|udp -> TARGET (session NAME, ctrl-c to stop)
//
// once listening. It ends on SIGINT or SIGTERM.
package main

import (
	"context"
	"crypto/x509"
	"flag"
	"fmt"
	"net"
	"os"
	"os/signal"
	"sync"
	"syscall"
	"time"

	"testbed/mesh"
)

func main() {
	console := flag.String("console", "", "control address host:port")
	caFile := flag.String("ca", "", "CA PEM file")
	token := flag.String("token", "", "API token")
	mode := flag.String("mode", "auto", "auto, quic or tcp")
	listen := flag.String("listen", "127.0.0.1:0", "local listen address")
	udp := flag.Bool("udp", false, "forward UDP")
	flag.Parse()
	if flag.NArg() != 1 || *console == "" || *caFile == "" {
		fmt.Fprintln(os.Stderr, "usage: fwdref -console HOST:PORT -ca FILE -token T [-udp] TARGET")
		os.Exit(2)
	}
	target := flag.Arg(0)
	pem, err := os.ReadFile(*caFile)
	if err != nil {
		fail(err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)

	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()
	dctx, cancel := context.WithTimeout(ctx, 10*time.Second)
	c, err := mesh.Connect(dctx, *console, mesh.DialOptions{TLS: mesh.ClientTLS(pool, *console, nil), Mode: *mode},
		mesh.Hello{Token: *token, Daemon: "ctl-fwdref", Kind: mesh.KindCtl})
	cancel()
	if err != nil {
		fail(err)
	}
	defer c.Close()
	open := func() (mesh.Stream, error) {
		octx, cancel := context.WithTimeout(ctx, 10*time.Second)
		defer cancel()
		return mesh.OpenTarget(octx, c.Sess, target)
	}

	var bound string
	if *udp {
		pc, err := net.ListenPacket("udp", *listen)
		if err != nil {
			fail(err)
		}
		defer pc.Close()
		bound = pc.LocalAddr().String()
		go serveUDP(pc, open)
	} else {
		ln, err := net.Listen("tcp", *listen)
		if err != nil {
			fail(err)
		}
		defer ln.Close()
		bound = ln.Addr().String()
		go func() {
			for {
				conn, err := ln.Accept()
				if err != nil {
					return
				}
				go func() {
					st, err := open()
					if err != nil {
						conn.Close()
						return
					}
					mesh.Splice(conn, st)
				}()
			}
		}()
	}
	proto := "tcp"
	if *udp {
		proto = "udp"
	}
	fmt.Printf("Forwarding %s/%s -> %s (session ctl-fwdref, ctrl-c to stop)\n", bound, proto, target)

	hb := time.Duration(c.HelloOK.HeartbeatSeconds) * time.Second
	if hb <= 0 {
		hb = 15 * time.Second
	}
	errc := make(chan error, 2)
	go c.SendHeartbeats(ctx, hb, errc)
	go func() {
		for {
			c.Ctrl.SetReadDeadline(time.Now().Add(3 * hb))
			env, err := c.Codec.Recv()
			if err != nil {
				errc <- fmt.Errorf("control stream: %w", err)
				return
			}
			if env.Type == mesh.TypeHeartbeat {
				c.Codec.Send(mesh.TypeHeartbeatOK, nil)
			}
		}
	}()
	select {
	case <-ctx.Done():
	case err := <-errc:
		fail(err)
	}
}

// serveUDP gives every client address a stream of its own.
func serveUDP(pc net.PacketConn, open func() (mesh.Stream, error)) {
	var mu sync.Mutex
	flows := map[string]mesh.Stream{}
	buf := make([]byte, 65535)
	for {
		n, from, err := pc.ReadFrom(buf)
		if err != nil {
			return
		}
		key := from.String()
		mu.Lock()
		st := flows[key]
		if st == nil {
			st, err = open()
			if err != nil {
				mu.Unlock()
				continue
			}
			flows[key] = st
			go func(st mesh.Stream, to net.Addr) {
				rb := make([]byte, 65535)
				for {
					n, err := mesh.ReadDatagram(st, rb)
					if err != nil {
						break
					}
					if _, err := pc.WriteTo(rb[:n], to); err != nil {
						break
					}
				}
				mu.Lock()
				if flows[key] == st {
					delete(flows, key)
				}
				mu.Unlock()
				st.Close()
			}(st, from)
		}
		mu.Unlock()
		if mesh.WriteDatagram(st, buf[:n]) != nil {
			st.Close()
		}
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "fwdref:", err)
	os.Exit(1)
}
