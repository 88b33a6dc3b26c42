// meshclientref is the reference client of bench/mesh: `workstation color`
// built from the testbed's own packages (quic-go, hashicorp yamux over Go's
// crypto/tls), reading the same client state directory meldrunctl writes:
//
//	meshclientref -state-dir DIR -transport quic|tcp DAEMON COLOR
//
// It loads key.pem, cert.pem, ca.pem and settings.json, dials the control
// listener over the given transport, says hello with the client
// certificate, sends one set_workstation_color and waits for its reply,
// then prints "set color COLOR on DAEMON" (or "cleared color on DAEMON")
// and exits 0; any failure prints the error on standard error and exits 1.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io/ioutil"
	"net"
	"os"
	"path/filepath"
	"time"

	"testbed/mesh"
)

func main() {
	stateDir := flag.String("state-dir", "cindral-client-state", "client state directory")
	transport := flag.String("transport", "quic", "quic or tcp")
	name := flag.String("name", "term", "client name sent in the hello")
	flag.Parse()
	if flag.NArg() != 2 || (*transport != "quic" && *transport != "tcp") {
		fmt.Fprintln(os.Stderr, "usage: meshclientref -state-dir DIR -transport quic|tcp DAEMON COLOR")
		os.Exit(2)
	}
	if err := run(*stateDir, *transport, *name, flag.Arg(0), flag.Arg(1)); err != nil {
		fmt.Fprintln(os.Stderr, "meshclientref:", err)
		os.Exit(1)
	}
}

func run(dir, transport, name, daemon, color string) error {
	var settings struct {
		Console    string `json:"console"`
		ServerName string `json:"server_name"`
	}
	raw, err := ioutil.ReadFile(filepath.Join(dir, "settings.json"))
	if err != nil {
		return err
	}
	if err := json.Unmarshal(raw, &settings); err != nil {
		return err
	}
	caPEM, err := ioutil.ReadFile(filepath.Join(dir, "ca.pem"))
	if err != nil {
		return err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		return errors.New("no certificates in ca.pem")
	}
	cert, err := tls.LoadX509KeyPair(filepath.Join(dir, "cert.pem"), filepath.Join(dir, "key.pem"))
	if err != nil {
		return err
	}
	tc := mesh.ClientTLS(pool, settings.Console, &cert)
	if settings.ServerName != "" {
		tc.ServerName = settings.ServerName
	} else if host, _, err := net.SplitHostPort(settings.Console); err == nil {
		tc.ServerName = host
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	c, err := mesh.Connect(ctx, settings.Console, mesh.DialOptions{TLS: tc, Mode: transport},
		mesh.Hello{Daemon: name, Kind: mesh.KindClient})
	if err != nil {
		return err
	}
	defer c.Close()
	env, err := c.Request(mesh.TypeSetWorkstationColor, mesh.SetWorkstationColor{Daemon: daemon, Color: color})
	if err != nil {
		return fmt.Errorf("%s: %w", mesh.TypeSetWorkstationColor, err)
	}
	switch env.Type {
	case mesh.TypeWorkstationColorOK:
	case mesh.TypeError:
		var e mesh.Error
		env.Unmarshal(&e)
		return fmt.Errorf("console refused: %s: %s", e.Code, e.Message)
	default:
		return fmt.Errorf("unexpected reply %s to %s", env.Type, mesh.TypeSetWorkstationColor)
	}
	if color == "" {
		fmt.Printf("cleared color on %s\n", daemon)
	} else {
		fmt.Printf("set color %s on %s\n", color, daemon)
	}
	return nil
}
