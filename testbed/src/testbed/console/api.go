package console

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"sort"
	"strconv"
	"strings"
)

type apiHandler func(s *Server, w http.ResponseWriter, r *http.Request)

// routes maps "METHOD path" to its handler.
var routes = map[string]apiHandler{
	"GET /api/v0/topology":             (*Server).getTopology,
	"GET /api/v0/users":                (*Server).getUsers,
	"POST /api/v0/users":               (*Server).createUser,
	"PATCH /api/v0/users":              (*Server).setUserEmail,
	"DELETE /api/v0/users":             (*Server).deleteUser,
	"POST /api/v0/tokens":              (*Server).newToken,
	"DELETE /api/v0/daemons":           (*Server).removeDaemon,
	"POST /api/v0/proxy-ports":         (*Server).addProxyPort,
	"DELETE /api/v0/proxy-ports":       (*Server).removeProxyPort,
	"POST /api/v0/gateways":            (*Server).addGateway,
	"DELETE /api/v0/gateways":          (*Server).removeGateway,
	"GET /api/v0/exports":              (*Server).getExports,
	"POST /api/v0/exports":             (*Server).addExport,
	"DELETE /api/v0/exports":           (*Server).removeExport,
	"GET /api/v0/grants":               (*Server).getGrants,
	"POST /api/v0/grants":              (*Server).addGrant,
	"DELETE /api/v0/grants":            (*Server).revokeGrant,
	"GET /api/v0/exposures":            (*Server).getExposures,
	"POST /api/v0/exposures":           (*Server).addExposure,
	"DELETE /api/v0/exposures":         (*Server).removeExposure,
	"GET /api/v0/takedowns":            (*Server).getTakedowns,
	"POST /api/v0/takedowns":           (*Server).addTakedown,
	"DELETE /api/v0/takedowns":         (*Server).removeTakedown,
	"GET /api/v0/reports":              (*Server).getReports,
	"GET /api/v0/audit":                (*Server).getAudit,
	"GET /api/v0/usage":                (*Server).getUsage,
	"GET /api/v0/updates":              (*Server).getUpdates,
	"POST /api/v0/updates/target":      (*Server).setUpdateTarget,
	"POST /api/v0/daemons/update":      (*Server).daemonUpdate,
	"GET /api/v0/info":                 (*Server).getInfo,
	"GET /api/v0/ca":                   (*Server).getCA,
	"POST /api/v0/client-login/start":  (*Server).loginStart,
	"POST /api/v0/client-login/redeem": (*Server).loginRedeem,
}

func (s *Server) handleAPI(w http.ResponseWriter, r *http.Request) {
	if h, ok := routes[r.Method+" "+r.URL.Path]; ok {
		h(s, w, r)
		return
	}
	var allow []string
	for k := range routes {
		m, p, _ := strings.Cut(k, " ")
		if p == r.URL.Path {
			allow = append(allow, m)
		}
	}
	if len(allow) == 0 {
		http.Error(w, "not found", http.StatusNotFound)
		return
	}
	sort.Strings(allow)
	w.Header().Set("Allow", strings.Join(allow, ", "))
	http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
}

func writeJSON(w http.ResponseWriter, status int, v interface{}) {
	var buf bytes.Buffer
	if err := json.NewEncoder(&buf).Encode(v); err != nil {
		http.Error(w, "encode: "+err.Error(), http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	w.Write(buf.Bytes())
}

func noContent(w http.ResponseWriter) { w.WriteHeader(http.StatusNoContent) }

// decodeBody reads one JSON object from the body. Unknown members are
// ignored, as a lenient server does; anything but an object is refused.
func decodeBody(w http.ResponseWriter, r *http.Request, into interface{}) bool {
	b, _ := io.ReadAll(r.Body)
	if len(bytes.TrimSpace(b)) == 0 || bytes.TrimSpace(b)[0] != '{' {
		http.Error(w, "bad request: expected a JSON object", http.StatusBadRequest)
		return false
	}
	if err := json.Unmarshal(b, into); err != nil {
		http.Error(w, "bad request: "+err.Error(), http.StatusBadRequest)
		return false
	}
	return true
}

// audit appends an audit entry; the caller holds s.mu.
func (s *Server) auditLocked(action, detail string) {
	s.auditSeq++
	s.state.Audit = append(s.state.Audit, AuditEntry{
		ID: s.auditSeq, Action: action, Detail: detail, CreatedAt: s.now().Unix(),
	})
}

func validProto(p string, allowed ...string) bool {
	for _, a := range allowed {
		if p == a {
			return true
		}
	}
	return false
}

// validTarget checks the user/daemon/app form.
func validTarget(t string) bool {
	parts := strings.Split(t, "/")
	if len(parts) != 3 {
		return false
	}
	for _, p := range parts {
		if p == "" {
			return false
		}
	}
	return true
}

// --- topology and lists ---

func (s *Server) getTopology(w http.ResponseWriter, r *http.Request) {
	s.mu.Lock()
	t := s.state.resolvedTopology(s.now())
	s.mu.Unlock()
	writeJSON(w, http.StatusOK, t)
}

func (s *Server) getList(w http.ResponseWriter, f func(st *State) interface{}) {
	s.mu.Lock()
	v := f(s.state.Clone())
	s.mu.Unlock()
	writeJSON(w, http.StatusOK, v)
}

func (s *Server) getUsers(w http.ResponseWriter, r *http.Request) {
	s.getList(w, func(st *State) interface{} { return st.Users })
}
func (s *Server) getExports(w http.ResponseWriter, r *http.Request) {
	s.getList(w, func(st *State) interface{} { return st.Exports })
}
func (s *Server) getGrants(w http.ResponseWriter, r *http.Request) {
	s.getList(w, func(st *State) interface{} { return st.Grants })
}
func (s *Server) getExposures(w http.ResponseWriter, r *http.Request) {
	s.getList(w, func(st *State) interface{} { return st.Topology.Exposures })
}
func (s *Server) getTakedowns(w http.ResponseWriter, r *http.Request) {
	s.getList(w, func(st *State) interface{} { return st.Takedowns })
}
func (s *Server) getReports(w http.ResponseWriter, r *http.Request) {
	s.getList(w, func(st *State) interface{} { return st.Reports })
}
func (s *Server) getUsage(w http.ResponseWriter, r *http.Request) {
	s.getList(w, func(st *State) interface{} { return st.Usage })
}
func (s *Server) getUpdates(w http.ResponseWriter, r *http.Request) {
	s.getList(w, func(st *State) interface{} { return st.Updates })
}

// getAudit answers the newest entries first (highest creation time, then
// highest id), at most limit of them; a missing, zero or negative limit
// means 100.
func (s *Server) getAudit(w http.ResponseWriter, r *http.Request) {
	limit := 100
	if v := r.URL.Query().Get("limit"); v != "" {
		n, err := strconv.Atoi(v)
		if err != nil {
			errorf(w, http.StatusBadRequest, "bad limit %q", v)
			return
		}
		if n > 0 {
			limit = n
		}
	}
	s.mu.Lock()
	entries := append([]AuditEntry{}, s.state.Audit...)
	s.mu.Unlock()
	sort.SliceStable(entries, func(i, j int) bool {
		if entries[i].CreatedAt != entries[j].CreatedAt {
			return entries[i].CreatedAt > entries[j].CreatedAt
		}
		return entries[i].ID > entries[j].ID
	})
	if len(entries) > limit {
		entries = entries[:limit]
	}
	writeJSON(w, http.StatusOK, entries)
}

func (s *Server) getInfo(w http.ResponseWriter, r *http.Request) {
	s.mu.Lock()
	info := Info{Version: s.state.Topology.Version, ControlPort: s.controlPort}
	s.mu.Unlock()
	writeJSON(w, http.StatusOK, info)
}

func (s *Server) getCA(w http.ResponseWriter, r *http.Request) {
	s.mu.Lock()
	pem := append([]byte(nil), s.caPEM...)
	s.mu.Unlock()
	if len(pem) == 0 {
		http.Error(w, "no CA configured", http.StatusNotFound)
		return
	}
	w.Header().Set("Content-Type", "application/x-pem-file")
	w.Write(pem)
}

// --- users ---

type userBody struct {
	Username string `json:"username"`
	Email    string `json:"email"`
}

func (s *Server) createUser(w http.ResponseWriter, r *http.Request) {
	var b userBody
	if !decodeBody(w, r, &b) {
		return
	}
	if b.Username == "" {
		http.Error(w, "username is required", http.StatusBadRequest)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, u := range s.state.Users {
		if u.Username == b.Username {
			errorf(w, http.StatusConflict, "user %s already exists", b.Username)
			return
		}
	}
	s.state.Users = append(s.state.Users, UserInfo{
		Username: b.Username, Role: "user", CreatedAt: s.now().Unix(), Email: b.Email,
	})
	s.auditLocked("user.create", fmt.Sprintf("username=%s email=%s", b.Username, b.Email))
	writeJSON(w, http.StatusCreated, map[string]string{"username": b.Username})
}

func (s *Server) setUserEmail(w http.ResponseWriter, r *http.Request) {
	var b userBody
	if !decodeBody(w, r, &b) {
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	for i := range s.state.Users {
		if s.state.Users[i].Username == b.Username {
			s.state.Users[i].Email = b.Email
			s.auditLocked("user.email", fmt.Sprintf("username=%s email=%s", b.Username, b.Email))
			noContent(w)
			return
		}
	}
	http.Error(w, "no such user", http.StatusNotFound)
}

func (s *Server) deleteUser(w http.ResponseWriter, r *http.Request) {
	name := r.URL.Query().Get("username")
	s.mu.Lock()
	defer s.mu.Unlock()
	for i, u := range s.state.Users {
		if u.Username == name {
			s.state.Users = append(s.state.Users[:i], s.state.Users[i+1:]...)
			s.auditLocked("user.delete", "username="+name)
			noContent(w)
			return
		}
	}
	http.Error(w, "no such user", http.StatusNotFound)
}

// --- tokens and daemons ---

type tokenBody struct {
	Username   string `json:"username"`
	Daemon     string `json:"daemon"`
	Kind       string `json:"kind"`
	TTLSeconds int64  `json:"ttl_seconds"`
}

func (s *Server) newToken(w http.ResponseWriter, r *http.Request) {
	var b tokenBody
	if !decodeBody(w, r, &b) {
		return
	}
	if b.Username == "" || b.Daemon == "" {
		http.Error(w, "username and daemon are required", http.StatusBadRequest)
		return
	}
	if b.Kind != "" && b.Kind != "client" && b.Kind != "daemon" {
		errorf(w, http.StatusBadRequest, "unknown token kind %q", b.Kind)
		return
	}
	if b.TTLSeconds < 0 {
		http.Error(w, "ttl_seconds must not be negative", http.StatusBadRequest)
		return
	}
	s.mu.Lock()
	known := false
	for _, u := range s.state.Users {
		known = known || u.Username == b.Username
	}
	s.mu.Unlock()
	if !known {
		http.Error(w, "no such user", http.StatusNotFound)
		return
	}
	kind := b.Kind
	if kind == "" {
		kind = "daemon"
	}
	ttl := secondsOr(b.TTLSeconds, 3600)
	tok, bound := s.IssueJoinToken(b.Username, b.Daemon, kind, ttl)
	s.mu.Lock()
	s.auditLocked("token.create", fmt.Sprintf("username=%s daemon=%s kind=%s", b.Username, bound, kind))
	s.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]string{"token": tok, "daemon": bound})
}

func (s *Server) removeDaemon(w http.ResponseWriter, r *http.Request) {
	name := r.URL.Query().Get("daemon")
	s.mu.Lock()
	defer s.mu.Unlock()
	ds := s.state.Topology.Daemons
	for i := range ds {
		if ds[i].Name == name {
			s.state.Topology.Daemons = append(ds[:i], ds[i+1:]...)
			s.auditLocked("daemon.revoke", "daemon="+name)
			noContent(w)
			return
		}
	}
	http.Error(w, "no such daemon", http.StatusNotFound)
}

// --- proxy ports ---

type proxyPortBody struct {
	Daemon string `json:"daemon"`
	Listen string `json:"listen"`
	Proto  string `json:"proto"`
	Target string `json:"target"`
}

func (s *Server) addProxyPort(w http.ResponseWriter, r *http.Request) {
	var b proxyPortBody
	if !decodeBody(w, r, &b) {
		return
	}
	if b.Proto == "" {
		b.Proto = "tcp"
	}
	if !validProto(b.Proto, "tcp", "udp") {
		errorf(w, http.StatusBadRequest, "proto must be tcp or udp, not %q", b.Proto)
		return
	}
	_, port, err := net.SplitHostPort(b.Listen)
	n, perr := strconv.Atoi(port)
	if err != nil || perr != nil || n <= 1024 || n > 65535 {
		errorf(w, http.StatusBadRequest, "listen must be host:port with a port above 1024, not %q", b.Listen)
		return
	}
	if !validTarget(b.Target) {
		errorf(w, http.StatusBadRequest, "target must be user/daemon/app, not %q", b.Target)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	d := s.state.daemon(b.Daemon)
	if d == nil {
		http.Error(w, "no such daemon", http.StatusNotFound)
		return
	}
	for _, lists := range [][]ProxyPort{d.ProxyPorts, d.PendingAssigned} {
		for _, p := range lists {
			if p.Listen == b.Listen {
				errorf(w, http.StatusConflict, "%s is already assigned on %s", b.Listen, b.Daemon)
				return
			}
		}
	}
	d.PendingAssigned = append(d.PendingAssigned, ProxyPort{Listen: b.Listen, Target: b.Target, Proto: b.Proto, Source: "console"})
	s.auditLocked("proxy_port.assign", fmt.Sprintf("daemon=%s listen=%s target=%s proto=%s", b.Daemon, b.Listen, b.Target, b.Proto))
	writeJSON(w, http.StatusCreated, map[string]string{"status": "pending"})
}

func (s *Server) removeProxyPort(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	daemon, listen := q.Get("daemon"), q.Get("listen")
	s.mu.Lock()
	defer s.mu.Unlock()
	d := s.state.daemon(daemon)
	if d == nil {
		http.Error(w, "no such daemon", http.StatusNotFound)
		return
	}
	for _, list := range []*[]ProxyPort{&d.ProxyPorts, &d.PendingAssigned} {
		for i, p := range *list {
			if p.Listen == listen {
				*list = append((*list)[:i], (*list)[i+1:]...)
				s.auditLocked("proxy_port.remove", fmt.Sprintf("daemon=%s listen=%s", daemon, listen))
				noContent(w)
				return
			}
		}
	}
	http.Error(w, "no such proxy port", http.StatusNotFound)
}

// --- gateways ---

type gatewayBody struct {
	Daemon string `json:"daemon"`
	Port   int64  `json:"port"`
	Proto  string `json:"proto"`
	Target string `json:"target"`
}

func (s *Server) addGateway(w http.ResponseWriter, r *http.Request) {
	var b gatewayBody
	if !decodeBody(w, r, &b) {
		return
	}
	if b.Proto == "" {
		b.Proto = "tcp"
	}
	if !validProto(b.Proto, "tcp", "udp") {
		errorf(w, http.StatusBadRequest, "proto must be tcp or udp, not %q", b.Proto)
		return
	}
	if b.Port < 1 || b.Port > 65535 {
		errorf(w, http.StatusBadRequest, "port must be 1-65535, not %d", b.Port)
		return
	}
	if !validTarget(b.Target) {
		errorf(w, http.StatusBadRequest, "target must be user/daemon/app, not %q", b.Target)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	d := s.state.daemon(b.Daemon)
	if d == nil {
		http.Error(w, "no such daemon", http.StatusNotFound)
		return
	}
	if !d.GatewayCapable {
		errorf(w, http.StatusConflict, "%s is not gateway-capable", b.Daemon)
		return
	}
	for _, g := range d.GatewayPorts {
		if g.Port == b.Port && protoOr(g.Proto) == b.Proto {
			errorf(w, http.StatusConflict, "port %d/%s is already published on %s", b.Port, b.Proto, b.Daemon)
			return
		}
	}
	for _, g := range d.PendingGateways {
		if g.Port == b.Port && protoOr(g.Proto) == b.Proto {
			errorf(w, http.StatusConflict, "port %d/%s is already published on %s", b.Port, b.Proto, b.Daemon)
			return
		}
	}
	d.PendingGateways = append(d.PendingGateways, Gateway{Daemon: b.Daemon, Port: b.Port, Proto: b.Proto, Target: b.Target})
	s.auditLocked("gateway.publish", fmt.Sprintf("daemon=%s port=%d proto=%s target=%s", b.Daemon, b.Port, b.Proto, b.Target))
	writeJSON(w, http.StatusCreated, map[string]string{"status": "pending"})
}

func protoOr(p string) string {
	if p == "" {
		return "tcp"
	}
	return p
}

func (s *Server) removeGateway(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	daemon, proto := q.Get("daemon"), protoOr(q.Get("proto"))
	port, err := strconv.ParseInt(q.Get("port"), 10, 64)
	if err != nil {
		errorf(w, http.StatusBadRequest, "bad port %q", q.Get("port"))
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	d := s.state.daemon(daemon)
	if d == nil {
		http.Error(w, "no such daemon", http.StatusNotFound)
		return
	}
	for i, g := range d.GatewayPorts {
		if g.Port == port && protoOr(g.Proto) == proto {
			d.GatewayPorts = append(d.GatewayPorts[:i], d.GatewayPorts[i+1:]...)
			s.auditLocked("gateway.unpublish", fmt.Sprintf("daemon=%s port=%d proto=%s", daemon, port, proto))
			noContent(w)
			return
		}
	}
	for i, g := range d.PendingGateways {
		if g.Port == port && protoOr(g.Proto) == proto {
			d.PendingGateways = append(d.PendingGateways[:i], d.PendingGateways[i+1:]...)
			s.auditLocked("gateway.unpublish", fmt.Sprintf("daemon=%s port=%d proto=%s", daemon, port, proto))
			noContent(w)
			return
		}
	}
	http.Error(w, "no such gateway publication", http.StatusNotFound)
}

// --- exports ---

func (s *Server) addExport(w http.ResponseWriter, r *http.Request) {
	var e Export
	if !decodeBody(w, r, &e) {
		return
	}
	if e.Name == "" {
		e.Name = e.Container
	}
	if e.Container == "" || e.Port <= 0 || e.Port > 65535 {
		http.Error(w, "container and a port of 1-65535 are required", http.StatusBadRequest)
		return
	}
	if !validProto(e.Proto, "http", "tcp", "udp") {
		errorf(w, http.StatusBadRequest, "proto must be http, tcp or udp, not %q", e.Proto)
		return
	}
	if e.Public && e.Proto != "http" {
		http.Error(w, "a public hostname needs proto http", http.StatusBadRequest)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	d := s.state.daemon(e.Daemon)
	if d == nil {
		http.Error(w, "no such daemon", http.StatusNotFound)
		return
	}
	for _, x := range s.state.Exports {
		if x.Daemon == e.Daemon && x.Name == e.Name {
			errorf(w, http.StatusConflict, "app %q already exists on %s", e.Name, e.Daemon)
			return
		}
	}
	s.state.Exports = append(s.state.Exports, e)
	d.PendingExports = append(d.PendingExports, e)
	s.auditLocked("export.add", fmt.Sprintf("daemon=%s name=%s container=%s port=%d proto=%s", e.Daemon, e.Name, e.Container, e.Port, e.Proto))
	writeJSON(w, http.StatusCreated, e)
}

func (s *Server) removeExport(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	daemon, name := q.Get("daemon"), q.Get("name")
	s.mu.Lock()
	defer s.mu.Unlock()
	for i, e := range s.state.Exports {
		if e.Daemon == daemon && e.Name == name {
			s.state.Exports = append(s.state.Exports[:i], s.state.Exports[i+1:]...)
			if d := s.state.daemon(daemon); d != nil {
				for j, p := range d.PendingExports {
					if p.Name == name {
						d.PendingExports = append(d.PendingExports[:j], d.PendingExports[j+1:]...)
						break
					}
				}
			}
			s.auditLocked("export.remove", fmt.Sprintf("daemon=%s name=%s", daemon, name))
			noContent(w)
			return
		}
	}
	http.Error(w, "no such export", http.StatusNotFound)
}

// --- grants ---

type grantBody struct {
	Grantee string `json:"grantee"`
	Target  string `json:"target"`
}

func (s *Server) addGrant(w http.ResponseWriter, r *http.Request) {
	var b grantBody
	if !decodeBody(w, r, &b) {
		return
	}
	if !validTarget(b.Target) || b.Grantee == "" {
		http.Error(w, "target (user/daemon/app) and grantee are required", http.StatusBadRequest)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	known := false
	for _, u := range s.state.Users {
		known = known || u.Username == b.Grantee
	}
	if !known {
		http.Error(w, "no such user", http.StatusNotFound)
		return
	}
	for _, g := range s.state.Grants {
		if g.Target == b.Target && g.Grantee == b.Grantee {
			errorf(w, http.StatusConflict, "%s is already shared with %s", b.Target, b.Grantee)
			return
		}
	}
	s.state.Grants = append(s.state.Grants, Grant{Target: b.Target, Grantee: b.Grantee})
	s.auditLocked("grant.add", fmt.Sprintf("target=%s grantee=%s", b.Target, b.Grantee))
	noContent(w)
}

func (s *Server) revokeGrant(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	target, grantee := q.Get("target"), q.Get("grantee")
	s.mu.Lock()
	defer s.mu.Unlock()
	for i, g := range s.state.Grants {
		if g.Target == target && g.Grantee == grantee {
			s.state.Grants = append(s.state.Grants[:i], s.state.Grants[i+1:]...)
			s.auditLocked("grant.revoke", fmt.Sprintf("target=%s grantee=%s", target, grantee))
			noContent(w)
			return
		}
	}
	http.Error(w, "no such share", http.StatusNotFound)
}

// --- exposures ---

type exposureBody struct {
	Port   int64  `json:"port"`
	Proto  string `json:"proto"`
	Target string `json:"target"`
}

// firstAutoPort is where automatic edge ports start.
const firstAutoPort = 20000

func (s *Server) addExposure(w http.ResponseWriter, r *http.Request) {
	var b exposureBody
	if !decodeBody(w, r, &b) {
		return
	}
	if b.Proto == "" {
		b.Proto = "tcp"
	}
	if !validProto(b.Proto, "tcp", "udp") {
		errorf(w, http.StatusBadRequest, "proto must be tcp or udp, not %q", b.Proto)
		return
	}
	if !validTarget(b.Target) {
		errorf(w, http.StatusBadRequest, "target must be user/daemon/app, not %q", b.Target)
		return
	}
	if b.Port < 0 || b.Port > 65535 {
		errorf(w, http.StatusBadRequest, "port must be 0-65535, not %d", b.Port)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	used := map[int64]bool{}
	for _, e := range s.state.Topology.Exposures {
		used[e.Port] = true
	}
	if b.Port == 0 {
		b.Port = firstAutoPort
		for used[b.Port] {
			b.Port++
		}
	} else if used[b.Port] {
		errorf(w, http.StatusConflict, "edge port %d is in use", b.Port)
		return
	}
	s.state.Topology.Exposures = append(s.state.Topology.Exposures, Exposure{Port: b.Port, Target: b.Target, Proto: b.Proto})
	s.auditLocked("exposure.add", fmt.Sprintf("port=%d proto=%s target=%s", b.Port, b.Proto, b.Target))
	writeJSON(w, http.StatusCreated, map[string]int64{"port": b.Port})
}

func (s *Server) removeExposure(w http.ResponseWriter, r *http.Request) {
	v := r.URL.Query().Get("port")
	port, err := strconv.ParseInt(v, 10, 64)
	if err != nil {
		errorf(w, http.StatusBadRequest, "bad port %q", v)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	ex := s.state.Topology.Exposures
	for i := range ex {
		if ex[i].Port == port {
			s.state.Topology.Exposures = append(ex[:i], ex[i+1:]...)
			s.auditLocked("exposure.remove", fmt.Sprintf("port=%d", port))
			noContent(w)
			return
		}
	}
	http.Error(w, "no such exposure", http.StatusNotFound)
}

// --- takedowns ---

type takedownBody struct {
	Host   string `json:"host"`
	Reason string `json:"reason"`
}

func (s *Server) addTakedown(w http.ResponseWriter, r *http.Request) {
	var b takedownBody
	if !decodeBody(w, r, &b) {
		return
	}
	if b.Host == "" {
		http.Error(w, "host is required", http.StatusBadRequest)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, t := range s.state.Takedowns {
		if t.Host == b.Host {
			errorf(w, http.StatusConflict, "%s is already taken down", b.Host)
			return
		}
	}
	s.state.Takedowns = append(s.state.Takedowns, Takedown{Host: b.Host, Reason: b.Reason, CreatedAt: s.now().Unix()})
	s.auditLocked("takedown.add", fmt.Sprintf("host=%s reason=%s", b.Host, b.Reason))
	noContent(w)
}

func (s *Server) removeTakedown(w http.ResponseWriter, r *http.Request) {
	host := r.URL.Query().Get("host")
	s.mu.Lock()
	defer s.mu.Unlock()
	for i, t := range s.state.Takedowns {
		if t.Host == host {
			s.state.Takedowns = append(s.state.Takedowns[:i], s.state.Takedowns[i+1:]...)
			s.auditLocked("takedown.remove", "host="+host)
			noContent(w)
			return
		}
	}
	http.Error(w, "no such takedown", http.StatusNotFound)
}

// --- updates ---

type updateTargetBody struct {
	Version           *string `json:"version"`
	AutoUpdateEnabled *bool   `json:"auto_update_enabled"`
}

func (s *Server) setUpdateTarget(w http.ResponseWriter, r *http.Request) {
	var b updateTargetBody
	if !decodeBody(w, r, &b) {
		return
	}
	if b.Version == nil && b.AutoUpdateEnabled == nil {
		http.Error(w, "nothing to change: give version or auto_update_enabled", http.StatusBadRequest)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	if b.Version != nil {
		s.state.Updates.UpdateTarget = *b.Version
		for i := range s.state.Topology.Daemons {
			d := &s.state.Topology.Daemons[i]
			if d.UpdatePin == "" {
				d.UpdateTarget = *b.Version
			}
		}
		s.auditLocked("update.target", "version="+*b.Version)
	}
	if b.AutoUpdateEnabled != nil {
		s.state.Updates.AutoUpdateEnabled = *b.AutoUpdateEnabled
		s.auditLocked("update.auto", fmt.Sprintf("enabled=%t", *b.AutoUpdateEnabled))
	}
	noContent(w)
}

type daemonUpdateBody struct {
	Daemon     string  `json:"daemon"`
	Pin        *string `json:"pin"`
	AutoUpdate *bool   `json:"auto_update"`
	Apply      bool    `json:"apply"`
	Force      bool    `json:"force"`
}

func (s *Server) daemonUpdate(w http.ResponseWriter, r *http.Request) {
	var b daemonUpdateBody
	if !decodeBody(w, r, &b) {
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	d := s.state.daemon(b.Daemon)
	if d == nil {
		http.Error(w, "no such daemon", http.StatusNotFound)
		return
	}
	if b.Apply {
		if !d.Online() {
			errorf(w, http.StatusConflict, "%s is offline", b.Daemon)
			return
		}
		if !d.UpdateCapable {
			errorf(w, http.StatusConflict, "%s cannot update itself", b.Daemon)
			return
		}
		if d.Update != nil && d.Update.Cindral != nil && d.Update.Cindral.BlockedBy > 0 && !b.Force {
			errorf(w, http.StatusConflict, "%d live session(s) block the swap; use -force", d.Update.Cindral.BlockedBy)
			return
		}
	}
	if b.Pin != nil {
		d.UpdatePin = *b.Pin
		if *b.Pin != "" {
			d.UpdateTarget = *b.Pin
		} else {
			d.UpdateTarget = s.state.Updates.UpdateTarget
		}
		s.auditLocked("update.pin", fmt.Sprintf("daemon=%s pin=%s", b.Daemon, *b.Pin))
	}
	if b.AutoUpdate != nil {
		d.AutoUpdate = *b.AutoUpdate
		s.auditLocked("update.host_auto", fmt.Sprintf("daemon=%s enabled=%t", b.Daemon, *b.AutoUpdate))
	}
	if b.Apply {
		if d.Update == nil {
			d.Update = &UpdateStatus{Meldrund: ComponentStatus{Version: d.Version}}
		}
		d.Update.Meldrund.Target = d.UpdateTarget
		d.Update.Meldrund.State = "applying"
		d.Update.Meldrund.Error = ""
		if c := d.Update.Cindral; c != nil {
			c.Target = d.UpdateTarget
			c.State = "applying"
			c.BlockedBy = 0
			c.Error = ""
		}
		s.auditLocked("update.apply", fmt.Sprintf("daemon=%s force=%t", b.Daemon, b.Force))
	}
	noContent(w)
}

func secondsOr(v, def int64) int64 {
	if v <= 0 {
		return def
	}
	return v
}
