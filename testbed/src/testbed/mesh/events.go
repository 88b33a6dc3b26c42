package mesh

import (
	"encoding/json"
	"io"
	"sync"
	"time"
)

// Event is one line of the event log. Only the members that apply are
// written.
type Event struct {
	Seq  int64  `json:"seq"`
	Time string `json:"time"`    // RFC 3339 with nanoseconds
	Ms   int64  `json:"unix_ms"` // the same time in Unix milliseconds
	// Event names what happened: "connect", "hello", "enrol", "heartbeat",
	// "request", "punch_req", "punch", "probe_sent", "probe_received",
	// "stream", "session_end", "agent_online", "agent_offline".
	Event     string `json:"event"`
	Transport string `json:"transport,omitempty"` // "quic" or "tcp"
	Remote    string `json:"remote,omitempty"`    // the peer's address
	Identity  string `json:"identity,omitempty"`  // who sent it ("user/name")
	Kind      string `json:"kind,omitempty"`      // hello kind
	// Type is the message type of a request, or the reply type sent.
	Type    string          `json:"type,omitempty"`
	Payload json.RawMessage `json:"payload,omitempty"` // what the peer sent
	Target  string          `json:"target,omitempty"`
	// Path of a data stream: "relay" (through the control listener) or
	// "direct" (a QUIC connection straight to the agent).
	Path       string   `json:"path,omitempty"`
	Peer       string   `json:"peer,omitempty"`
	Nonce      string   `json:"nonce,omitempty"`
	Candidates []string `json:"candidates,omitempty"`
	// Result: "ok" or why not ("refused", "silent", "no_such_target", ...).
	Result string `json:"result,omitempty"`
	Detail string `json:"detail,omitempty"`
}

// EventLog keeps every event in memory and, when given a writer, appends
// each as one JSON line. Safe for concurrent use.
type EventLog struct {
	mu     sync.Mutex
	cond   *sync.Cond
	events []Event
	w      io.Writer
}

// NewEventLog returns a log that also writes JSON lines to w (may be nil).
func NewEventLog(w io.Writer) *EventLog {
	l := &EventLog{w: w}
	l.cond = sync.NewCond(&l.mu)
	return l
}

// Add stamps and records e.
func (l *EventLog) Add(e Event) {
	if l == nil {
		return
	}
	now := time.Now()
	l.mu.Lock()
	defer l.mu.Unlock()
	e.Seq = int64(len(l.events) + 1)
	e.Time = now.UTC().Format(time.RFC3339Nano)
	e.Ms = now.UnixMilli()
	l.events = append(l.events, e)
	if l.w != nil {
		b, err := json.Marshal(e)
		if err == nil {
			l.w.Write(append(b, '\n'))
		}
	}
	l.cond.Broadcast()
}

// Since returns the events with Seq > seq.
func (l *EventLog) Since(seq int64) []Event {
	l.mu.Lock()
	defer l.mu.Unlock()
	if seq < 0 {
		seq = 0
	}
	if seq >= int64(len(l.events)) {
		return nil
	}
	return append([]Event(nil), l.events[seq:]...)
}

// WaitFor waits up to d for an event with Seq > since that match accepts
// and returns it.
func (l *EventLog) WaitFor(since int64, d time.Duration, match func(Event) bool) (Event, bool) {
	deadline := time.Now().Add(d)
	t := time.AfterFunc(d, func() {
		l.mu.Lock()
		l.cond.Broadcast()
		l.mu.Unlock()
	})
	defer t.Stop()
	l.mu.Lock()
	defer l.mu.Unlock()
	next := since
	for {
		for ; next < int64(len(l.events)); next++ {
			if match(l.events[next]) {
				return l.events[next], true
			}
		}
		if !time.Now().Before(deadline) {
			return Event{}, false
		}
		l.cond.Wait()
	}
}
