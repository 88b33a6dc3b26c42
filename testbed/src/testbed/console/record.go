package console

import (
	"bytes"
	"io"
	"net/http"
	"strings"
	"time"
	"unicode/utf8"
)

// maxRecordedBody bounds the body kept per request (and read from it).
const maxRecordedBody = 16 << 20

// Request is one recorded request, as GET /_testbed/requests shows it.
type Request struct {
	Seq              int                 `json:"seq"`
	Time             string              `json:"time"`
	Method           string              `json:"method"`
	URI              string              `json:"uri"`
	Path             string              `json:"path"`
	RawQuery         string              `json:"raw_query"`
	Query            map[string][]string `json:"query"`
	Proto            string              `json:"proto"`
	Host             string              `json:"host"`
	Headers          map[string][]string `json:"headers"`
	TransferEncoding []string            `json:"transfer_encoding,omitempty"`
	// Body is the exact body (Base64 in JSON); BodyText is the same bytes
	// as text, or null when they are not valid UTF-8.
	Body     []byte  `json:"body"`
	BodyText *string `json:"body_text"`
}

// record reads the body, keeps a copy of the request and gives the handler
// the body again.
func (s *Server) record(r *http.Request) (Request, error) {
	var body []byte
	var err error
	if r.Body != nil {
		body, err = io.ReadAll(io.LimitReader(r.Body, maxRecordedBody))
		r.Body.Close()
		r.Body = io.NopCloser(bytes.NewReader(body))
	}
	rec := Request{
		Time:             s.now().UTC().Format(time.RFC3339Nano),
		Method:           r.Method,
		URI:              r.RequestURI,
		Path:             r.URL.Path,
		RawQuery:         r.URL.RawQuery,
		Query:            r.URL.Query(),
		Proto:            r.Proto,
		Host:             r.Host,
		Headers:          r.Header.Clone(),
		TransferEncoding: r.TransferEncoding,
		Body:             body,
	}
	if rec.Body == nil {
		rec.Body = []byte{}
	}
	if utf8.Valid(body) {
		t := string(body)
		rec.BodyText = &t
	}
	s.mu.Lock()
	s.nextSeq++
	rec.Seq = s.nextSeq
	s.requests = append(s.requests, rec)
	s.mu.Unlock()
	return rec, err
}

// Requests returns the recorded requests with a sequence number above
// since, oldest first.
func (s *Server) Requests(since int) []Request {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := []Request{}
	for _, r := range s.requests {
		if r.Seq > since {
			out = append(out, r)
		}
	}
	return out
}

// ClearRequests forgets the recorded requests (sequence numbers go on).
func (s *Server) ClearRequests() {
	s.mu.Lock()
	s.requests = nil
	s.mu.Unlock()
}

// switches are the test switches.
type switches struct {
	delays []*DelayRule
	forces []*ForceRule
	health *HealthSwitch
}

// DelayRule holds answers to matching requests back for a while.
type DelayRule struct {
	Method string `json:"method,omitempty"` // empty: any method
	Path   string `json:"path,omitempty"`   // empty: any path; "/x/*": prefix
	MS     int64  `json:"ms"`
	Times  int    `json:"times,omitempty"` // 0: until cleared
}

// ForceRule answers matching requests with a fixed status and body instead
// of the handler (the token is not checked). Drop closes the connection
// without an answer instead.
type ForceRule struct {
	Method      string            `json:"method,omitempty"`
	Path        string            `json:"path,omitempty"`
	Status      int               `json:"status"`
	Body        string            `json:"body"`
	ContentType string            `json:"content_type,omitempty"`
	Headers     map[string]string `json:"headers,omitempty"`
	Drop        bool              `json:"drop,omitempty"`
	Times       int               `json:"times,omitempty"`
}

// HealthSwitch is what /healthz answers.
type HealthSwitch struct {
	Status int    `json:"status"`
	Body   string `json:"body"`
}

func matches(method, path string, r *http.Request) bool {
	if method != "" && !strings.EqualFold(method, r.Method) {
		return false
	}
	if path == "" {
		return true
	}
	if strings.HasSuffix(path, "*") {
		return strings.HasPrefix(r.URL.Path, strings.TrimSuffix(path, "*"))
	}
	return path == r.URL.Path
}

// AddDelay adds a delay rule.
func (s *Server) AddDelay(d DelayRule) {
	s.mu.Lock()
	s.sw.delays = append(s.sw.delays, &d)
	s.mu.Unlock()
}

// AddForce adds a forced answer; the newest matching rule wins.
func (s *Server) AddForce(f ForceRule) {
	s.mu.Lock()
	s.sw.forces = append(s.sw.forces, &f)
	s.mu.Unlock()
}

// SetHealth changes what /healthz answers; nil returns to "ok".
func (s *Server) SetHealth(h *HealthSwitch) {
	s.mu.Lock()
	s.sw.health = h
	s.mu.Unlock()
}

// ClearSwitches removes every delay, forced answer and health change.
func (s *Server) ClearSwitches() {
	s.mu.Lock()
	s.sw = switches{}
	s.mu.Unlock()
}

func (s *Server) takeDelay(r *http.Request) time.Duration {
	s.mu.Lock()
	defer s.mu.Unlock()
	for i := len(s.sw.delays) - 1; i >= 0; i-- {
		d := s.sw.delays[i]
		if !matches(d.Method, d.Path, r) {
			continue
		}
		if d.Times > 0 {
			d.Times--
			if d.Times == 0 {
				s.sw.delays = append(s.sw.delays[:i], s.sw.delays[i+1:]...)
			}
		}
		return time.Duration(d.MS) * time.Millisecond
	}
	return 0
}

func (s *Server) takeForce(r *http.Request) (ForceRule, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for i := len(s.sw.forces) - 1; i >= 0; i-- {
		f := s.sw.forces[i]
		if !matches(f.Method, f.Path, r) {
			continue
		}
		if f.Times > 0 {
			f.Times--
			if f.Times == 0 {
				s.sw.forces = append(s.sw.forces[:i], s.sw.forces[i+1:]...)
			}
		}
		return *f, true
	}
	return ForceRule{}, false
}

func (s *Server) writeForced(w http.ResponseWriter, f ForceRule) {
	if f.Drop {
		if hj, ok := w.(http.Hijacker); ok {
			if c, _, err := hj.Hijack(); err == nil {
				c.Close()
				return
			}
		}
		panic(http.ErrAbortHandler)
	}
	for k, v := range f.Headers {
		w.Header().Set(k, v)
	}
	ct := f.ContentType
	if ct == "" {
		ct = "text/plain; charset=utf-8"
	}
	w.Header().Set("Content-Type", ct)
	status := f.Status
	if status == 0 {
		status = http.StatusOK
	}
	w.WriteHeader(status)
	io.WriteString(w, f.Body)
}

func (s *Server) handleHealth(w http.ResponseWriter, r *http.Request) {
	s.mu.Lock()
	h := s.sw.health
	s.mu.Unlock()
	status, body := http.StatusOK, "ok\n"
	if h != nil {
		status, body = h.Status, h.Body
		if status == 0 {
			status = http.StatusOK
		}
	}
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.WriteHeader(status)
	io.WriteString(w, body)
}
