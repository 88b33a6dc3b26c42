// Package mesh is the testbed's Console control listener: a test CA, the
// control port (QUIC with ALPN "quorvel-mux" and TLS 1.3 over TCP carrying
// yamux), hello and enrolment, the one-shot requests, heartbeats, relaying of
// data streams to workstation agents, punch coordination, fault switches and
// an event log for tests to assert on.
package mesh

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"strings"
)

// Message types of the control envelope.
const (
	TypeHello               = "hello"
	TypeHelloOK             = "hello_ok"
	TypeError               = "error"
	TypeHeartbeat           = "heartbeat"
	TypeHeartbeatOK         = "heartbeat_ok"
	TypePunchReq            = "punch_req"
	TypePunch               = "punch"
	TypeListWorkstations    = "list_workstations"
	TypeWorkstationList     = "workstation_list"
	TypeMintJoinToken       = "mint_join_token"
	TypeJoinTokenOK         = "join_token_ok"
	TypeSetWorkstationColor = "set_workstation_color"
	TypeWorkstationColorOK  = "workstation_color_ok"
	TypeRevokeDaemon        = "revoke_daemon"
	TypeRevokeDaemonOK      = "revoke_daemon_ok"
	TypeOpenStream          = "open_stream"
)

// Kinds of hello.
const (
	KindClient = "client" // mesh client identity (enrolment or mesh session)
	KindCtl    = "ctl"    // port-forward session, authenticated by the API token
	KindDaemon = "daemon" // workstation agent
)

// ALPN is the protocol a QUIC connection to the control port or to a
// workstation must offer.
const ALPN = "quorvel-mux"

// maxHeaderLine bounds one "open_stream" header line.
const maxHeaderLine = 65536

// Envelope is one control message.
type Envelope struct {
	V       int64           `json:"v"`
	Type    string          `json:"type"`
	Payload json.RawMessage `json:"payload,omitempty"`
}

// Unmarshal decodes the payload into out.
func (e Envelope) Unmarshal(out interface{}) error {
	if len(e.Payload) == 0 {
		return fmt.Errorf("%s envelope has no payload", e.Type)
	}
	return json.Unmarshal(e.Payload, out)
}

type Hello struct {
	Token      string   `json:"token,omitempty"`
	Daemon     string   `json:"daemon"`
	Kind       string   `json:"kind,omitempty"`
	PubKey     []byte   `json:"pub_key,omitempty"`
	ProtoMin   int64    `json:"proto_min"`
	ProtoMax   int64    `json:"proto_max"`
	Candidates []string `json:"candidates,omitempty"`
	Version    string   `json:"version,omitempty"`
	OS         string   `json:"os,omitempty"`
	Arch       string   `json:"arch,omitempty"`
}

type HelloOK struct {
	Identity         string `json:"identity,omitempty"`
	DaemonID         string `json:"daemon_id"`
	HeartbeatSeconds int64  `json:"heartbeat_seconds"`
	CertPEM          string `json:"cert_pem,omitempty"`
	CAPEM            string `json:"ca_pem,omitempty"`
}

type Heartbeat struct{}

type Punch struct {
	Peer       string   `json:"peer"`
	Role       string   `json:"role"`
	Nonce      string   `json:"nonce"`
	Candidates []string `json:"candidates"`
}

type PunchReq struct {
	Peer string `json:"peer"`
}

type OpenStream struct {
	App    string `json:"app,omitempty"`
	Target string `json:"target,omitempty"`
}

type WorkstationList struct {
	Workstations []WorkstationRef `json:"workstations"`
}

type WorkstationRef struct {
	Target   string               `json:"target"`
	Daemon   string               `json:"daemon"`
	App      string               `json:"app"`
	Online   bool                 `json:"online"`
	State    string               `json:"state"`
	Error    string               `json:"error,omitempty"`
	Color    string               `json:"color,omitempty"`
	Sessions []WorkstationSession `json:"sessions,omitempty"`
}

type WorkstationSession struct {
	Name    string `json:"name"`
	PID     int64  `json:"pid"`
	Clients int64  `json:"clients"`
	Cols    int64  `json:"cols"`
	Rows    int64  `json:"rows"`
	Created int64  `json:"created"`
}

type MintJoinToken struct {
	Workstation string `json:"workstation"`
	TTLSeconds  int64  `json:"ttl_seconds,omitempty"`
}

type JoinTokenOK struct {
	Token  string `json:"token"`
	Daemon string `json:"daemon"`
}

type SetWorkstationColor struct {
	Daemon string `json:"daemon"`
	Color  string `json:"color"`
}

type RevokeDaemon struct {
	Daemon string `json:"daemon"`
}

type Error struct {
	Code    string `json:"code"`
	Message string `json:"message"`
}

// Codec reads and writes envelopes on one stream. Send may be called from
// several goroutines; Recv from one at a time.
type Codec struct {
	sendMu chan struct{}
	w      io.Writer
	dec    *json.Decoder
}

// NewCodec wraps a bidirectional stream. The decoder reads ahead, so nothing
// else may read the stream afterwards.
func NewCodec(rw io.ReadWriter) *Codec {
	c := &Codec{sendMu: make(chan struct{}, 1), w: rw, dec: json.NewDecoder(bufio.NewReader(rw))}
	return c
}

// Send writes one envelope (payload nil for none) as one line in one write.
func (c *Codec) Send(typ string, payload interface{}) error {
	line, err := encodeEnvelope(typ, payload)
	if err != nil {
		return err
	}
	c.sendMu <- struct{}{}
	defer func() { <-c.sendMu }()
	_, err = c.w.Write(line)
	return err
}

// SendRaw writes raw bytes under the send lock (for the garbage switches).
func (c *Codec) SendRaw(b []byte) error {
	c.sendMu <- struct{}{}
	defer func() { <-c.sendMu }()
	_, err := c.w.Write(b)
	return err
}

// Recv reads the next envelope.
func (c *Codec) Recv() (Envelope, error) {
	var e Envelope
	if err := c.dec.Decode(&e); err != nil {
		return Envelope{}, err
	}
	if e.Type == "" {
		return Envelope{}, errors.New("envelope missing type")
	}
	return e, nil
}

func encodeEnvelope(typ string, payload interface{}) ([]byte, error) {
	e := Envelope{Type: typ}
	if payload != nil {
		b, err := json.Marshal(payload)
		if err != nil {
			return nil, fmt.Errorf("marshal %s payload: %w", typ, err)
		}
		e.Payload = b
	}
	b, err := json.Marshal(e)
	if err != nil {
		return nil, err
	}
	return append(b, '\n'), nil
}

// WriteHeader writes one envelope as the header line of a data stream, in a
// single write.
func WriteHeader(w io.Writer, typ string, payload interface{}) error {
	line, err := encodeEnvelope(typ, payload)
	if err != nil {
		return err
	}
	_, err = w.Write(line)
	return err
}

// ReadHeader reads the header line of a data stream byte by byte, so that
// nothing after the newline is consumed, and decodes it.
func ReadHeader(r io.Reader) (Envelope, error) {
	var line []byte
	var b [1]byte
	for {
		n, err := r.Read(b[:])
		if n == 1 {
			if b[0] == '\n' {
				break
			}
			line = append(line, b[0])
			if len(line) > maxHeaderLine {
				return Envelope{}, errors.New("header line too long")
			}
			continue
		}
		if err != nil {
			if err == io.EOF && len(line) > 0 {
				err = io.ErrUnexpectedEOF
			}
			return Envelope{}, err
		}
	}
	var e Envelope
	if err := json.Unmarshal(line, &e); err != nil {
		return Envelope{}, fmt.Errorf("bad header line: %w", err)
	}
	if e.Type == "" {
		return Envelope{}, errors.New("envelope missing type")
	}
	return e, nil
}

// SplitTarget splits "user/daemon/app" into its parts; two-part targets
// ("daemon/app") give an empty user.
func SplitTarget(t string) (user, daemon, app string, ok bool) {
	parts := strings.Split(t, "/")
	switch len(parts) {
	case 3:
		user, daemon, app = parts[0], parts[1], parts[2]
	case 2:
		daemon, app = parts[0], parts[1]
	default:
		return "", "", "", false
	}
	if daemon == "" || app == "" || (len(parts) == 3 && user == "") {
		return "", "", "", false
	}
	return user, daemon, app, true
}

// redactToken returns a JSON object with the value of its "token" member
// replaced, keeping the members in their order, so that the event log
// never holds a join or API token. Text that is not an object is dropped.
func redactToken(raw json.RawMessage) json.RawMessage {
	if len(raw) == 0 {
		return raw
	}
	dec := json.NewDecoder(bytes.NewReader(raw))
	if t, err := dec.Token(); err != nil || t != json.Delim('{') {
		return nil
	}
	var out bytes.Buffer
	out.WriteByte('{')
	for i := 0; dec.More(); i++ {
		t, err := dec.Token()
		if err != nil {
			return nil
		}
		key, _ := t.(string)
		var val json.RawMessage
		if err := dec.Decode(&val); err != nil {
			return nil
		}
		if i > 0 {
			out.WriteByte(',')
		}
		kb, _ := json.Marshal(key)
		out.Write(kb)
		out.WriteByte(':')
		if key == "token" && string(val) != `""` {
			val = json.RawMessage(`"[redacted]"`)
		}
		out.Write(val)
	}
	out.WriteByte('}')
	return out.Bytes()
}
