package sessiond

import (
	"encoding/hex"
	"encoding/json"
	"io"
	"sync"
)

// frameLog writes one JSON object per line; safe for concurrent use.
type frameLog struct {
	mu sync.Mutex
	w  io.Writer
}

type logLine struct {
	Conn    int     `json:"conn,omitempty"`
	Session string  `json:"session,omitempty"`
	Event   string  `json:"event,omitempty"`
	Dir     string  `json:"dir,omitempty"`
	Type    *int    `json:"type,omitempty"`
	Payload *string `json:"payload,omitempty"`
	Status  *int    `json:"status,omitempty"`
	Reason  string  `json:"reason,omitempty"`
	GraceMs *int64  `json:"grace_ms,omitempty"`
}

func (l *frameLog) write(v logLine) {
	if l == nil || l.w == nil {
		return
	}
	b, err := json.Marshal(v)
	if err != nil {
		return
	}
	b = append(b, '\n')
	l.mu.Lock()
	defer l.mu.Unlock()
	l.w.Write(b) //nolint:errcheck // a log that cannot be written is not the test's subject
}

func (l *frameLog) frame(conn int, dir string, typ byte, payload []byte) {
	if l == nil || l.w == nil {
		return
	}
	t := int(typ)
	h := hex.EncodeToString(payload)
	l.write(logLine{Conn: conn, Dir: dir, Type: &t, Payload: &h})
}

func (l *frameLog) connEvent(conn int, event string) {
	l.write(logLine{Conn: conn, Event: event})
}

func (l *frameLog) sessionEvent(name []byte, event string, status *int, reason string, graceMs *int64) {
	l.write(logLine{Session: string(name), Event: event, Status: status, Reason: reason, GraceMs: graceMs})
}
