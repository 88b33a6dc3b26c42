package console

import (
	"encoding/json"
	"io"
	"net/http"
	"strconv"
)

// handleControl serves the test control endpoints under /_testbed/.
func (s *Server) handleControl(w http.ResponseWriter, r *http.Request) {
	path := r.URL.Path[len(ControlPrefix):]
	switch r.Method + " " + path {
	case "GET requests":
		since := 0
		if v := r.URL.Query().Get("since"); v != "" {
			n, err := strconv.Atoi(v)
			if err != nil {
				http.Error(w, "bad since", http.StatusBadRequest)
				return
			}
			since = n
		}
		writeJSON(w, http.StatusOK, s.Requests(since))
	case "DELETE requests":
		s.ClearRequests()
		noContent(w)
	case "POST reset":
		s.Reset()
		noContent(w)
	case "GET state":
		writeJSON(w, http.StatusOK, s.Snapshot())
	case "PUT state":
		b, err := io.ReadAll(r.Body)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		st, err := ParseFixture(b)
		if err != nil {
			http.Error(w, "bad state: "+err.Error(), http.StatusBadRequest)
			return
		}
		s.ReplaceState(st)
		noContent(w)
	case "POST delay":
		var d DelayRule
		if !decodeStrict(w, r, &d) {
			return
		}
		s.AddDelay(d)
		noContent(w)
	case "DELETE delay":
		s.mu.Lock()
		s.sw.delays = nil
		s.mu.Unlock()
		noContent(w)
	case "POST force":
		var f ForceRule
		if !decodeStrict(w, r, &f) {
			return
		}
		s.AddForce(f)
		noContent(w)
	case "DELETE force":
		s.mu.Lock()
		s.sw.forces = nil
		s.mu.Unlock()
		noContent(w)
	case "PUT health":
		var h HealthSwitch
		if !decodeStrict(w, r, &h) {
			return
		}
		s.SetHealth(&h)
		noContent(w)
	case "DELETE health":
		s.SetHealth(nil)
		noContent(w)
	case "DELETE switches":
		s.ClearSwitches()
		noContent(w)
	case "GET logins":
		writeJSON(w, http.StatusOK, s.Logins())
	case "GET join-tokens":
		writeJSON(w, http.StatusOK, s.JoinTokens())
	default:
		http.Error(w, "unknown control request", http.StatusNotFound)
	}
}

// decodeStrict reads a control body, refusing unknown members so a typo in
// a test shows at once.
func decodeStrict(w http.ResponseWriter, r *http.Request, into interface{}) bool {
	dec := json.NewDecoder(r.Body)
	dec.DisallowUnknownFields()
	if err := dec.Decode(into); err != nil {
		http.Error(w, "bad control request: "+err.Error(), http.StatusBadRequest)
		return false
	}
	return true
}
