package console

import (
	"crypto/subtle"
	"fmt"
	"html"
	"net/http"
	"sort"
	"strings"
	"time"
)

// loginPagePrefix is where the approval pages live; a start answer's url is
// this prefix followed by the login id.
const loginPagePrefix = "/client-login/"

// maxCodeAttempts is how many wrong codes end a login.
const maxCodeAttempts = 5

type login struct {
	ID          string    `json:"id"`
	ClientName  string    `json:"client_name"`
	DeviceLabel string    `json:"device_label"`
	Code        string    `json:"code"`
	ExpiresAt   time.Time `json:"expires_at"`
	Attempts    int       `json:"attempts"`
	Viewed      bool      `json:"viewed"`
}

// Login is a pending client login as GET /_testbed/logins shows it.
type Login = login

type loginStartBody struct {
	ClientName  string `json:"client_name"`
	DeviceLabel string `json:"device_label"`
}

func (s *Server) loginStart(w http.ResponseWriter, r *http.Request) {
	var b loginStartBody
	if !decodeBody(w, r, &b) {
		return
	}
	l := &login{
		ID:          randomHex(12),
		ClientName:  b.ClientName,
		DeviceLabel: b.DeviceLabel,
		Code:        randomDigits(8),
		ExpiresAt:   s.now().Add(s.opts.LoginTTL),
	}
	s.mu.Lock()
	s.logins[l.ID] = l
	s.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]string{
		"id":         l.ID,
		"url":        loginPagePrefix + l.ID,
		"expires_at": l.ExpiresAt.UTC().Format(time.RFC3339),
	})
}

// handleLoginPage is the approval page: opening it approves the login and
// shows the code to type back.
func (s *Server) handleLoginPage(w http.ResponseWriter, r *http.Request) {
	id := strings.TrimPrefix(r.URL.Path, loginPagePrefix)
	s.mu.Lock()
	l, ok := s.logins[id]
	if ok && !s.now().Before(l.ExpiresAt) {
		delete(s.logins, id)
		ok = false
	}
	var c login
	if ok {
		l.Viewed = true
		c = *l
	}
	s.mu.Unlock()
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	if !ok {
		w.WriteHeader(http.StatusNotFound)
		fmt.Fprint(w, "<!doctype html><title>Console</title><p>This login request is unknown or has expired.</p>\n")
		return
	}
	fmt.Fprintf(w, `<!doctype html>
<title>Approve client login</title>
<h1>Approve client login</h1>
<p>Client <b>%s</b> on device <b>%s</b> asks to sign in as <b>%s</b>.</p>
<p>Enter this code in the terminal:</p>
<p id="code" style="font-size:2em;font-family:monospace">%s</p>
<p>The code expires at %s.</p>
`, html.EscapeString(c.ClientName), html.EscapeString(c.DeviceLabel), html.EscapeString(s.opts.LoginUser),
		c.Code, c.ExpiresAt.UTC().Format(time.RFC3339))
}

type loginRedeemBody struct {
	Code string `json:"code"`
	ID   string `json:"id"`
}

type loginRedeemReply struct {
	Token       string `json:"token"`
	Username    string `json:"username"`
	ClientName  string `json:"client_name"`
	ControlPort string `json:"control_port,omitempty"`
	CAPEM       string `json:"ca_pem"`
}

func (s *Server) loginRedeem(w http.ResponseWriter, r *http.Request) {
	var b loginRedeemBody
	if !decodeBody(w, r, &b) {
		return
	}
	s.mu.Lock()
	l, ok := s.logins[b.ID]
	if ok && !s.now().Before(l.ExpiresAt) {
		delete(s.logins, b.ID)
		s.mu.Unlock()
		http.Error(w, "login request expired", http.StatusGone)
		return
	}
	if !ok {
		s.mu.Unlock()
		http.Error(w, "unknown login request", http.StatusNotFound)
		return
	}
	if subtle.ConstantTimeCompare([]byte(b.Code), []byte(l.Code)) != 1 {
		l.Attempts++
		if l.Attempts >= maxCodeAttempts {
			delete(s.logins, b.ID)
		}
		s.mu.Unlock()
		http.Error(w, "wrong code", http.StatusForbidden)
		return
	}
	delete(s.logins, b.ID)
	ca, port := string(s.caPEM), s.controlPort
	s.mu.Unlock()

	name := l.ClientName
	if name == "" {
		name = "term"
	}
	tok, bound := s.IssueJoinToken(s.opts.LoginUser, name, "client", int64(s.opts.LoginTTL/time.Second))
	s.mu.Lock()
	s.auditLocked("client.login", fmt.Sprintf("username=%s client=%s device=%s", s.opts.LoginUser, bound, l.DeviceLabel))
	s.mu.Unlock()
	writeJSON(w, http.StatusOK, loginRedeemReply{
		Token: tok, Username: s.opts.LoginUser, ClientName: bound, ControlPort: port, CAPEM: ca,
	})
}

// Logins lists the pending client logins with their codes.
func (s *Server) Logins() []Login {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := []Login{}
	for _, l := range s.logins {
		out = append(out, *l)
	}
	sort.Slice(out, func(i, j int) bool { return out[i].ExpiresAt.Before(out[j].ExpiresAt) })
	return out
}
