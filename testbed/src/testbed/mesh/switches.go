package mesh

import (
	"bytes"
	"encoding/json"
	"fmt"
	"sync"
)

// Switches are the fault switches. They can be changed at any time; each
// connection reads them when it reaches the point they govern.
type Switches struct {
	// Hello: "" or "ok" answers normally; "refuse" answers "error" (code
	// "refused"); "silent" never answers; "wrong" answers "heartbeat_ok";
	// "garbage" answers a line that is not JSON; "drop" closes the
	// connection; "no_cert" answers "hello_ok" without a certificate (an
	// enrolment then issues none and its token stays unused). Agents are
	// not affected.
	Hello string `json:"hello"`
	// IssuedCert spoils the certificate an enrolment gets in "hello_ok"
	// (the token is used up all the same): "" or "ok" sends the real one;
	// "garbage" a CERTIFICATE block that does not parse; "other_key" a
	// CA-issued certificate for another public key; "other_ca" a
	// certificate for the client's key signed by another CA.
	IssuedCert string `json:"issued_cert"`
	// SilentAfterHello: after "hello_ok" the control stream gets nothing
	// more (no replies, no heartbeat_ok, no punch).
	SilentAfterHello bool `json:"silent_after_hello"`
	// Requests: "" or "ok"; "error" answers every one-shot request with
	// "error" (code "testbed_error"); "wrong" answers with a reply of
	// another type.
	Requests string `json:"requests"`
	// DropUDP throws away every QUIC datagram from clients, so clients must
	// fall back to TLS over TCP. Agents started in-process are exempt.
	DropUDP bool `json:"drop_udp"`
	// PeerCert is what the agents present on direct connections: "" or
	// "ok"; "wrong-name" (a CA-issued certificate for another peer key);
	// "self-signed" (the right name, no CA).
	PeerCert string `json:"peer_cert"`
	// RefuseRelay ends every relayed data stream right after its header.
	RefuseRelay bool `json:"refuse_relay"`
	// NoPunch ignores "punch_req" (so clients use the relay).
	NoPunch bool `json:"no_punch"`
	// SessiondSilent makes the agents' session-daemon app swallow what it
	// gets and never answer.
	SessiondSilent bool `json:"sessiond_silent"`
	// HeartbeatSeconds is sent in "hello_ok" (0: the clients' default).
	HeartbeatSeconds int64 `json:"heartbeat_seconds"`
	// ServerHeartbeatSeconds, when positive, makes the listener send its own
	// "heartbeat" on long sessions at that period.
	ServerHeartbeatSeconds int64 `json:"server_heartbeat_seconds"`
	// NoHeartbeatOK stops answering client heartbeats (the session stays
	// otherwise normal), so clients time out after three intervals.
	NoHeartbeatOK bool `json:"no_heartbeat_ok"`
	// PunchExtraCandidates, when positive, appends that many loopback
	// candidates (127.0.0.1, ports from 20000 up, wrapping) that nothing
	// answers to the client's "punch", after the agent's own.
	PunchExtraCandidates int `json:"punch_extra_candidates"`
	// PunchFlood, when positive, follows the client's "punch" with that many
	// more, each for a peer of the user that does not exist
	// ("user/flood-N"), a fresh nonce and the one candidate 127.0.0.1:9.
	PunchFlood int `json:"punch_flood"`
}

// Validate checks the enumerated members.
func (s Switches) Validate() error {
	check := func(name, v string, allowed ...string) error {
		for _, a := range append([]string{"", "ok"}, allowed...) {
			if v == a {
				return nil
			}
		}
		return fmt.Errorf("switch %s: unknown value %q", name, v)
	}
	if err := check("hello", s.Hello, "refuse", "silent", "wrong", "garbage", "drop", "no_cert"); err != nil {
		return err
	}
	if err := check("issued_cert", s.IssuedCert, "garbage", "other_key", "other_ca"); err != nil {
		return err
	}
	if err := check("requests", s.Requests, "error", "wrong"); err != nil {
		return err
	}
	return check("peer_cert", s.PeerCert, "wrong-name", "self-signed")
}

// SwitchBoard holds the current switches. Safe for concurrent use.
type SwitchBoard struct {
	mu sync.Mutex
	s  Switches
}

// NewSwitchBoard starts with s.
func NewSwitchBoard(s Switches) *SwitchBoard { return &SwitchBoard{s: s} }

// Get returns a copy of the current switches.
func (b *SwitchBoard) Get() Switches {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.s
}

// Set replaces the switches.
func (b *SwitchBoard) Set(s Switches) error {
	if err := s.Validate(); err != nil {
		return err
	}
	b.mu.Lock()
	b.s = s
	b.mu.Unlock()
	return nil
}

// Patch applies a JSON object holding some of the members.
func (b *SwitchBoard) Patch(js []byte) (Switches, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	s := b.s
	dec := json.NewDecoder(bytes.NewReader(js))
	dec.DisallowUnknownFields()
	if err := dec.Decode(&s); err != nil {
		return b.s, err
	}
	if err := s.Validate(); err != nil {
		return b.s, err
	}
	b.s = s
	return s, nil
}
