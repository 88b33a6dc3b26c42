package mesh

import (
	"encoding/json"
	"io"
	"net/http"
	"strconv"
	"strings"
)

// AdminHandler serves the testbed's own endpoints:
//
//	GET  /events?since=N   the events with seq > N, one JSON object a line
//	GET  /switches         the current switches as JSON
//	POST /switches         a JSON object with some switches; answers the result
//	GET  /state            connected agents and switches
//	POST /revoke           {"identity":"user/name"}: revoke a client
//	POST /drop             {"identity":"user/name"}: end that client's open sessions
func (s *Server) AdminHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/events", func(w http.ResponseWriter, r *http.Request) {
		since, _ := strconv.ParseInt(r.URL.Query().Get("since"), 10, 64)
		w.Header().Set("Content-Type", "application/x-ndjson")
		if s.log == nil {
			return
		}
		enc := json.NewEncoder(w)
		for _, e := range s.log.Since(since) {
			enc.Encode(e)
		}
	})
	mux.HandleFunc("/switches", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
		case http.MethodPost, http.MethodPut, http.MethodPatch:
			body, err := io.ReadAll(io.LimitReader(r.Body, 1<<16))
			if err != nil {
				http.Error(w, err.Error(), http.StatusBadRequest)
				return
			}
			if _, err := s.sw.Patch(body); err != nil {
				http.Error(w, err.Error(), http.StatusBadRequest)
				return
			}
		default:
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(s.sw.Get())
	})
	mux.HandleFunc("/revoke", func(w http.ResponseWriter, r *http.Request) {
		req, ok := identityRequest(w, r)
		if !ok {
			return
		}
		if i := strings.IndexByte(req.Identity, '/'); i <= 0 || i == len(req.Identity)-1 || strings.Count(req.Identity, "/") != 1 {
			http.Error(w, "identity must be user/name", http.StatusBadRequest)
			return
		}
		s.RevokeClient(req.Identity)
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(req)
	})
	mux.HandleFunc("/drop", func(w http.ResponseWriter, r *http.Request) {
		req, ok := identityRequest(w, r)
		if !ok {
			return
		}
		n := s.DropClient(req.Identity)
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(map[string]int{"dropped": n})
	})
	mux.HandleFunc("/state", func(w http.ResponseWriter, r *http.Request) {
		b, err := s.MarshalState()
		if err != nil {
			http.Error(w, err.Error(), http.StatusInternalServerError)
			return
		}
		w.Header().Set("Content-Type", "application/json")
		w.Write(append(b, '\n'))
	})
	return mux
}

// identityRequest reads the body of a POST that names one client identity,
// answering the request itself when it is not one.
func identityRequest(w http.ResponseWriter, r *http.Request) (req struct {
	Identity string `json:"identity"`
}, ok bool) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return req, false
	}
	dec := json.NewDecoder(io.LimitReader(r.Body, 1<<16))
	dec.DisallowUnknownFields()
	if err := dec.Decode(&req); err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return req, false
	}
	return req, true
}
