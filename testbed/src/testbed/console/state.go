package console

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"time"
)

// State is everything the Console API serves. It is what a fixture file
// holds, and what GET /_testbed/state shows.
type State struct {
	Topology  Topology     `json:"topology"`
	Users     []UserInfo   `json:"users"`
	Exports   []Export     `json:"exports"`
	Grants    []Grant      `json:"grants"`
	Takedowns []Takedown   `json:"takedowns"`
	Reports   []Report     `json:"reports"`
	Audit     []AuditEntry `json:"audit"`
	Usage     []Usage      `json:"usage"`
	Updates   Updates      `json:"updates"`
}

// Time is a time member as the fixture writes it: an RFC 3339 text that is
// served unchanged (fraction and offset included), the empty text for the
// zero time, or a time relative to the moment of the answer: "now",
// "now-1h2m3s", "now+90s" (any Go duration after the sign), optionally
// followed by "@" and a zone offset ("now-5m@+05:30"). Relative times make
// durations such as a daemon's uptime predictable in tests.
type Time string

const zeroTime = "0001-01-01T00:00:00Z"

// MarshalJSON writes the text as is; the zero time is written the way a Go
// server writes an unset time.
func (t Time) MarshalJSON() ([]byte, error) {
	if t == "" {
		return json.Marshal(zeroTime)
	}
	return json.Marshal(string(t))
}

// UnmarshalJSON reads a JSON string (null leaves the zero time).
func (t *Time) UnmarshalJSON(b []byte) error {
	if bytes.Equal(b, []byte("null")) {
		*t = ""
		return nil
	}
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return err
	}
	if s == zeroTime {
		s = ""
	}
	*t = Time(s)
	return nil
}

// Resolve turns a relative time into an absolute RFC 3339 text (UTC unless
// a zone is given, with the fraction of seconds when there is one). Absolute texts are returned
// unchanged.
func (t Time) Resolve(now time.Time) (Time, error) {
	s := string(t)
	if !strings.HasPrefix(s, "now") {
		return t, nil
	}
	rest := s[3:]
	loc := time.UTC
	if at := strings.IndexByte(rest, '@'); at >= 0 {
		zone := rest[at+1:]
		rest = rest[:at]
		z, err := time.Parse("Z07:00", zone)
		if err != nil {
			return t, fmt.Errorf("bad zone in relative time %q", s)
		}
		loc = z.Location()
	}
	var d time.Duration
	if rest != "" {
		var err error
		if rest[0] != '-' && rest[0] != '+' {
			return t, fmt.Errorf("bad relative time %q", s)
		}
		d, err = time.ParseDuration(rest)
		if err != nil {
			return t, fmt.Errorf("bad relative time %q: %v", s, err)
		}
	}
	return Time(now.Add(d).In(loc).Format(time.RFC3339Nano)), nil
}

func (t Time) validate() error {
	if t == "" {
		return nil
	}
	if strings.HasPrefix(string(t), "now") {
		_, err := t.Resolve(time.Now())
		return err
	}
	if _, err := time.Parse(time.RFC3339Nano, string(t)); err != nil {
		return fmt.Errorf("bad time %q: %v", string(t), err)
	}
	return nil
}

// LoadFixture reads a state file.
func LoadFixture(path string) (*State, error) {
	b, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	st, err := ParseFixture(b)
	if err != nil {
		return nil, fmt.Errorf("%s: %v", path, err)
	}
	return st, nil
}

// ParseFixture decodes a state from JSON. Unknown members are refused so a
// typo in a fixture does not go unnoticed.
func ParseFixture(b []byte) (*State, error) {
	dec := json.NewDecoder(bytes.NewReader(b))
	dec.DisallowUnknownFields()
	var st State
	if err := dec.Decode(&st); err != nil {
		return nil, err
	}
	if err := st.validate(); err != nil {
		return nil, err
	}
	return &st, nil
}

func (st *State) validate() error {
	if err := st.Topology.GeneratedAt.validate(); err != nil {
		return fmt.Errorf("topology.generated_at: %v", err)
	}
	for i := range st.Topology.Daemons {
		d := &st.Topology.Daemons[i]
		if err := d.ConnectedAt.validate(); err != nil {
			return fmt.Errorf("daemon %q connected_at: %v", d.Name, err)
		}
		if err := d.LastSeen.validate(); err != nil {
			return fmt.Errorf("daemon %q last_seen: %v", d.Name, err)
		}
	}
	return nil
}

// Clone returns a deep copy.
func (st *State) Clone() *State {
	b, err := json.Marshal(st)
	if err != nil {
		panic(err)
	}
	var c State
	if err := json.Unmarshal(b, &c); err != nil {
		panic(err)
	}
	return &c
}

// resolvedTopology returns a deep copy of the topology with relative times
// made absolute.
func (st *State) resolvedTopology(now time.Time) Topology {
	c := st.Clone().Topology
	c.GeneratedAt, _ = c.GeneratedAt.Resolve(now)
	for i := range c.Daemons {
		d := &c.Daemons[i]
		d.ConnectedAt, _ = d.ConnectedAt.Resolve(now)
		d.LastSeen, _ = d.LastSeen.Resolve(now)
	}
	return c
}

func (st *State) daemon(name string) *Daemon {
	for i := range st.Topology.Daemons {
		if st.Topology.Daemons[i].Name == name {
			return &st.Topology.Daemons[i]
		}
	}
	return nil
}
