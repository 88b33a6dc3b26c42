// Command mesh runs a whole local testbed Console: the HTTP API (package
// console), the control listener (QUIC and TLS/TCP on one port), and
// optionally one workstation agent, all on loopback. See
// testbed/docs/mesh.md.
//
//	mesh [-state-file FILE] [-events FILE] [-ca-dir DIR] [-token T]...
//	     [-join-token user:token]... [-agent user/daemon[,name=kind:addr...]]...
//	     [-app name=kind:addr]... [-sessiond-socket PATH] [switches...]
//	     [-client-state DIR [-client-user USER] [-client-name NAME]]
//	     [-non-loopback]
//	mesh -connect host:port -ca-dir DIR -agent user/daemon... [agent flags]
//
// With -connect it runs only workstation agents, connected like real
// workstations to the control listener of another mesh process (whose CA
// is in DIR), for instance from another network namespace.
//
// Once everything listens it writes the state file (atomically) and prints
// the same JSON as one line on standard output. It runs until SIGINT or
// SIGTERM.
//
// -client-state DIR (testbed only) writes an enrolled client state directory
// for USER/NAME, as a client enrolment through this listener would, so tests
// and the demo have one without enrolling (see clientstate.go).
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"time"

	"testbed/agent"
	"testbed/console"
	"testbed/mesh"
)

type listFlag []string

func (l *listFlag) String() string     { return strings.Join(*l, ",") }
func (l *listFlag) Set(v string) error { *l = append(*l, v); return nil }

// State is what the state file holds.
type State struct {
	PID         int               `json:"pid"`
	APIURL      string            `json:"api_url,omitempty"`
	ControlAddr string            `json:"control_addr"`
	ControlPort int               `json:"control_port"`
	CAFile      string            `json:"ca_file"`
	AdminURL    string            `json:"admin_url,omitempty"`
	EventsFile  string            `json:"events_file,omitempty"`
	APITokens   []string          `json:"api_tokens,omitempty"`
	JoinTokens  map[string]string `json:"join_tokens,omitempty"`
	Agents      []AgentState      `json:"agents"`
	// ClientState and ClientIdentity: the directory written by
	// -client-state and the identity enrolled there.
	ClientState    string `json:"client_state,omitempty"`
	ClientIdentity string `json:"client_identity,omitempty"`
}

// AgentState describes the agent.
type AgentState struct {
	Key     string   `json:"key"`
	UDPAddr string   `json:"udp_addr"`
	Apps    []string `json:"apps"`
	App     string   `json:"app"`
	Target  string   `json:"target"`
}

func main() {
	var tokens, joinTokens, apps, offline, agentSpecs listFlag
	listen := flag.String("listen", "127.0.0.1:0", "control listener address, TCP and UDP (port 0 picks one free for both)")
	apiListen := flag.String("api-listen", "127.0.0.1:0", "HTTP API address")
	adminListen := flag.String("admin-listen", "127.0.0.1:0", "address of the testbed's own endpoints (/events, /switches, /state)")
	caDir := flag.String("ca-dir", "", "directory holding ca.pem and ca-key.pem; created when missing (default: a new temporary directory)")
	stateFile := flag.String("state-file", "", "write the addresses, ports and CA path as JSON to this file")
	eventsFile := flag.String("events", "", "append the event log to this file, one JSON object a line")
	fixture := flag.String("fixture", "", "JSON state of the HTTP API to start from")
	loginUser := flag.String("login-user", "alice", "user a client login signs in as")
	agentBind := flag.String("agent-bind", "127.0.0.1:0", "the first agent's UDP address")
	agentControl := flag.String("agent-control", "auto", "how the agent reaches the control listener: auto, quic or tcp")
	agentApp := flag.String("agent-app", "", "the app the workstation list names (default: shell with -sessiond-socket, else the first app)")
	sessiondSocket := flag.String("sessiond-socket", "", "the session daemon's Unix socket, served as app \"shell\"")
	summaries := flag.Bool("session-summaries", false, "list_workstations asks each online workstation's session daemon for its sessions (the \"sessions\" summary)")
	clientState := flag.String("client-state", "", "testbed only: write an enrolled client state directory here (key.pem, cert.pem, ca.pem, settings.json)")
	clientUser := flag.String("client-user", "alice", "user of the -client-state identity")
	clientName := flag.String("client-name", "term", "client name of the -client-state identity (its certificate names user/name)")
	nonLoopback := flag.Bool("non-loopback", false, "allow -listen, -agent-bind and -connect on addresses that are not loopback (tests inside network namespaces); the listener's certificate also names the -listen host")
	connect := flag.String("connect", "", "run only the -agent agents, connected to the control listener at this host:port of another mesh whose CA is in -ca-dir")
	flag.Int64Var(&mesh.MaxStreams, "max-streams", 0, "streams a peer may open on a QUIC session at once (0: quic-go's default, 100)")
	verbose := flag.Bool("v", false, "log HTTP requests and events on standard error")
	flag.Var(&tokens, "token", "accepted API token, for the HTTP API and ctl sessions (repeatable; default testbed-token)")
	flag.Var(&joinTokens, "join-token", "single-use join token as user:token (repeatable)")
	flag.Var(&apps, "app", "agent app name=echo | name=tcp:host:port | name=udp:host:port | name=unix:path | name=sessiond:path | name=silent (repeatable; default echo=echo)")
	flag.Var(&agentSpecs, "agent", "start a workstation agent with the peer key user/daemon; with ,name=kind[:addr]... it serves those apps (the first is listed) instead of the -app ones (repeatable)")
	flag.Var(&offline, "offline", "list the target user/daemon/app as an offline workstation (repeatable)")

	var sw mesh.Switches
	flag.StringVar(&sw.Hello, "hello", "ok", "answer to hello: ok, refuse, silent (never answer), wrong (a reply of another type), garbage (a line that is not JSON), drop (close the connection) or no_cert (hello_ok without a certificate)")
	flag.StringVar(&sw.IssuedCert, "issued-cert", "ok", "certificate an enrolment gets: ok, garbage (does not parse), other_key (for another key) or other_ca (signed by another CA)")
	flag.BoolVar(&sw.SilentAfterHello, "silent-after-hello", false, "send nothing more on the control stream after hello_ok")
	flag.StringVar(&sw.Requests, "requests", "ok", "answer to one-shot requests: ok, error or wrong")
	flag.BoolVar(&sw.DropUDP, "drop-udp", false, "drop every QUIC datagram from clients (they must fall back to TCP)")
	flag.StringVar(&sw.PeerCert, "peer-cert", "ok", "the agent's certificate on direct connections: ok, wrong-name or self-signed")
	flag.BoolVar(&sw.RefuseRelay, "refuse-relay", false, "end every relayed data stream after its header")
	flag.BoolVar(&sw.NoPunch, "no-punch", false, "ignore punch_req")
	flag.BoolVar(&sw.SessiondSilent, "sessiond-silent", false, "the session-daemon app swallows input and never answers")
	flag.Int64Var(&sw.HeartbeatSeconds, "heartbeat-seconds", 0, "heartbeat_seconds sent in hello_ok (0: the client's default)")
	flag.Int64Var(&sw.ServerHeartbeatSeconds, "server-heartbeat-seconds", 0, "send a heartbeat of our own at this period (0: never)")
	flag.BoolVar(&sw.NoHeartbeatOK, "no-heartbeat-ok", false, "do not answer client heartbeats")
	flag.Parse()
	log.SetFlags(0)
	log.SetPrefix("mesh: ")
	os.Setenv("QUIC_GO_DISABLE_RECEIVE_BUFFER_WARNING", "true")

	for _, a := range []string{*apiListen, *adminListen} {
		if err := checkLoopback(a); err != nil {
			log.Fatal(err)
		}
	}
	for _, a := range []string{*listen, *agentBind, *connect} {
		if a == "" {
			continue
		}
		if *nonLoopback {
			if err := checkConcrete(a); err != nil {
				log.Fatal(err)
			}
		} else if err := checkLoopback(a); err != nil {
			log.Fatalf("%v (-non-loopback allows it)", err)
		}
	}
	if *connect != "" {
		if err := checkConnectFlags(*caDir, len(agentSpecs)); err != nil {
			log.Fatal(err)
		}
	}
	if err := sw.Validate(); err != nil {
		log.Fatal(err)
	}
	if len(tokens) == 0 {
		tokens = listFlag{"testbed-token"}
	}
	jt := map[string]string{}
	for _, s := range joinTokens {
		user, tok, ok := strings.Cut(s, ":")
		if !ok || user == "" || tok == "" {
			log.Fatalf("-join-token %q: want user:token", s)
		}
		jt[tok] = user
	}
	var offRefs []mesh.WorkstationRef
	for _, o := range offline {
		u, d, a, ok := mesh.SplitTarget(o)
		if !ok || u == "" {
			log.Fatalf("-offline %q: want user/daemon/app", o)
		}
		offRefs = append(offRefs, mesh.WorkstationRef{Target: o, Daemon: d, App: a, State: "active"})
	}

	if *caDir == "" {
		d, err := os.MkdirTemp("", "testbed-ca-")
		if err != nil {
			log.Fatal(err)
		}
		*caDir = d
	}
	ca, err := mesh.LoadOrCreateCA(*caDir)
	if err != nil {
		log.Fatal(err)
	}
	caFile, _ := filepath.Abs(filepath.Join(*caDir, "ca.pem"))

	var evw *os.File
	if *eventsFile != "" {
		evw, err = os.OpenFile(*eventsFile, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			log.Fatal(err)
		}
		defer evw.Close()
	}
	var evLog *mesh.EventLog
	if evw != nil {
		evLog = mesh.NewEventLog(evw)
	} else {
		evLog = mesh.NewEventLog(nil)
	}

	state := State{PID: os.Getpid(), CAFile: caFile, Agents: []AgentState{}}
	if *eventsFile != "" {
		state.EventsFile, _ = filepath.Abs(*eventsFile)
	}
	board := mesh.NewSwitchBoard(sw)
	var (
		srv     *mesh.Server
		api     *console.Server
		adminLn net.Listener
		admin   *http.ServeMux
		agents  []*agent.Agent
	)
	controlAddr := *connect
	if controlAddr == "" {
		copts := console.Options{Tokens: tokens, CAPEM: ca.CertPEM, LoginUser: *loginUser}
		if *fixture != "" {
			st, err := console.LoadFixture(*fixture)
			if err != nil {
				log.Fatal(err)
			}
			copts.State = st
		}
		if *verbose {
			copts.Logf = log.Printf
		}
		api = console.New(copts)

		var hosts []string
		if host, _, _ := net.SplitHostPort(*listen); *nonLoopback {
			hosts = append(hosts, host)
		}
		srv, err = mesh.New(mesh.Options{
			CA: ca, Addr: *listen, Hosts: hosts, APITokens: tokens, JoinTokens: jt, Offline: offRefs, Switches: board, Log: evLog,
			SessionSummaries: *summaries,
			CheckJoinToken: func(tok string) (string, bool) {
				t, err := api.RedeemJoinToken(tok)
				return t.Username, err == nil
			},
			MintJoinToken: func(user, workstation string, ttl int64) (string, string) {
				if ttl <= 0 {
					ttl = 3600
				}
				return api.IssueJoinToken(user, user+"-"+workstation, "daemon", ttl)
			},
		})
		if err != nil {
			log.Fatal(err)
		}
		if err := srv.Start(); err != nil {
			log.Fatal(err)
		}
		api.SetControlPort(strconv.Itoa(srv.Port()))

		apiLn, err := net.Listen("tcp", *apiListen)
		if err != nil {
			log.Fatal(err)
		}
		go api.Serve(apiLn)
		adminLn, err = net.Listen("tcp", *adminListen)
		if err != nil {
			log.Fatal(err)
		}
		admin = http.NewServeMux()
		admin.Handle("/", srv.AdminHandler())
		admin.HandleFunc("/agents", func(w http.ResponseWriter, r *http.Request) { agentsEndpoint(w, r, srv, agents) })

		controlAddr = srv.Addr()
		state.APIURL, state.AdminURL = "http://"+apiLn.Addr().String(), "http://"+adminLn.Addr().String()
		state.ControlPort = srv.Port()
		state.APITokens, state.JoinTokens = tokens, jt
		if *clientState != "" {
			id, err := writeClientState(*clientState, ca, srv.Addr(), *clientUser, *clientName)
			if err != nil {
				log.Fatalf("-client-state %s: %v", *clientState, err)
			}
			state.ClientState, _ = filepath.Abs(*clientState)
			state.ClientIdentity = id
		}
	} else {
		_, port, _ := net.SplitHostPort(controlAddr)
		state.ControlPort, _ = strconv.Atoi(port)
	}
	state.ControlAddr = controlAddr

	for i, spec := range agentSpecs {
		key, appSpecs, _ := strings.Cut(spec, ",")
		var appList []agent.App
		primary := ""
		if appSpecs != "" {
			// The agent's own apps; the first is the listed one.
			for _, as := range strings.Split(appSpecs, ",") {
				a, err := agent.ParseApp(as)
				if err != nil {
					log.Fatalf("-agent %q: %v", spec, err)
				}
				appList = append(appList, a)
			}
		} else {
			for _, as := range apps {
				a, err := agent.ParseApp(as)
				if err != nil {
					log.Fatal(err)
				}
				appList = append(appList, a)
			}
			if *sessiondSocket != "" {
				appList = append(appList, agent.App{Name: "shell", Kind: "sessiond", Addr: *sessiondSocket})
				primary = "shell"
			}
			if len(apps) == 0 {
				appList = append(appList, agent.App{Name: "echo", Kind: "echo"})
			}
			if *agentApp != "" {
				primary = *agentApp
			}
		}
		if primary == "" {
			primary = appList[0].Name
		}
		names := []string{}
		for _, a := range appList {
			names = append(names, a.Name)
		}
		bind := "127.0.0.1:0"
		if i == 0 {
			bind = *agentBind
		}
		ag, err := agent.New(agent.Options{Key: key, ControlAddr: controlAddr, CA: ca, Bind: bind,
			Apps: appList, App: primary, ControlMode: *agentControl, Switches: board, Log: evLog})
		if err != nil {
			log.Fatal(err)
		}
		agents = append(agents, ag)
		if srv != nil {
			srv.ExemptUDP(ag.UDPAddr())
		}
		ag.Start()
		online := false
		if srv != nil {
			online = srv.WaitAgent(key, 15*time.Second)
		} else {
			online = ag.WaitUp(15 * time.Second)
		}
		if !online {
			log.Fatalf("agent %s did not come online", key)
		}
		state.Agents = append(state.Agents, AgentState{Key: key, UDPAddr: ag.UDPAddr(), Apps: names, App: primary, Target: key + "/" + primary})
	}

	if admin != nil {
		go http.Serve(adminLn, admin) // agents is complete from here on
	}

	js, err := json.Marshal(state)
	if err != nil {
		log.Fatal(err)
	}
	if *stateFile != "" {
		if err := writeAtomic(*stateFile, append(js, '\n')); err != nil {
			log.Fatal(err)
		}
	}
	fmt.Println(string(js))

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	<-sig
	for _, ag := range agents {
		ag.Close()
	}
	if srv != nil {
		srv.Close()
		api.Close()
	}
}

func checkLoopback(addr string) error {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return fmt.Errorf("%s: %v", addr, err)
	}
	if ip := net.ParseIP(host); host != "localhost" && (ip == nil || !ip.IsLoopback()) {
		return fmt.Errorf("%s is not a loopback address", addr)
	}
	return nil
}

// checkConcrete accepts an address of one IP, loopback or not (the
// listener's certificate names it, and clients and agents dial it).
func checkConcrete(addr string) error {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return fmt.Errorf("%s: %v", addr, err)
	}
	if ip := net.ParseIP(host); host != "localhost" && (ip == nil || ip.IsUnspecified()) {
		return fmt.Errorf("%s: want the IP address that peers reach", addr)
	}
	return nil
}

// listenerFlags only concern the listener, the HTTP API and the client
// side, which a -connect process does not run.
var listenerFlags = []string{"listen", "api-listen", "admin-listen", "token", "join-token", "fixture", "login-user",
	"offline", "session-summaries", "client-state", "client-user", "client-name", "hello", "silent-after-hello",
	"requests", "drop-udp", "refuse-relay", "no-punch", "heartbeat-seconds", "server-heartbeat-seconds",
	"no-heartbeat-ok"}

// checkConnectFlags checks a -connect command line: agents to run, the
// other process's CA (an agent-only process must not make a CA of its
// own), and no flag that only a listener uses.
func checkConnectFlags(caDir string, nAgents int) error {
	if nAgents == 0 {
		return fmt.Errorf("-connect: no -agent to run")
	}
	if caDir == "" {
		return fmt.Errorf("-connect: -ca-dir of the listener's mesh is required")
	}
	if _, err := os.Stat(filepath.Join(caDir, "ca-key.pem")); err != nil {
		return fmt.Errorf("-connect: the listener's CA: %v", err)
	}
	var bad []string
	flag.Visit(func(f *flag.Flag) {
		for _, n := range listenerFlags {
			if f.Name == n {
				bad = append(bad, "-"+n)
			}
		}
	})
	if len(bad) > 0 {
		return fmt.Errorf("-connect: %s only apply to a mesh running the listener", strings.Join(bad, ", "))
	}
	return nil
}

func writeAtomic(path string, data []byte) error {
	tmp, err := os.CreateTemp(filepath.Dir(path), ".state-*")
	if err != nil {
		return err
	}
	if _, err := tmp.Write(data); err != nil {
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

// agentsEndpoint serves GET /agents (the agents and whether they are set
// online) and POST /agents {"key":"user/daemon","online":false} (take one
// off the mesh, or back; answers once the listener sees the change).
func agentsEndpoint(w http.ResponseWriter, r *http.Request, srv *mesh.Server, agents []*agent.Agent) {
	type agentOnline struct {
		Key    string `json:"key"`
		Online bool   `json:"online"`
	}
	if r.Method == http.MethodPost {
		var req agentOnline
		if err := json.NewDecoder(io.LimitReader(r.Body, 1<<16)).Decode(&req); err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		var ag *agent.Agent
		for _, a := range agents {
			if a.Key() == req.Key {
				ag = a
			}
		}
		if ag == nil {
			http.Error(w, "no agent "+req.Key, http.StatusNotFound)
			return
		}
		ag.SetOnline(req.Online)
		if !srv.WaitAgentState(req.Key, req.Online, 15*time.Second) {
			http.Error(w, "the listener did not see the change", http.StatusGatewayTimeout)
			return
		}
	} else if r.Method != http.MethodGet {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	list := []agentOnline{}
	for _, a := range agents {
		list = append(list, agentOnline{a.Key(), a.Online()})
	}
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(list)
}
