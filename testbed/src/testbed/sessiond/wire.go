// Package sessiond is the testbed's session daemon: it serves terminal
// sessions on a Unix socket with the framed session protocol (type byte,
// big-endian u32 length, payload), and carries switches that make it
// misbehave in the ways client tests need.
package sessiond

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"
)

// Frame types. Types the daemon sends are below 128; a client sends 128 and
// above, and the client hello (0).
const (
	MsgClientHello      = 0
	MsgInput            = 128
	MsgResize           = 130
	MsgDetach           = 135
	MsgListSessions     = 136
	MsgCreateSession    = 137
	MsgKillSession      = 138
	MsgAttach           = 139
	MsgKillOnDisconnect = 140
	MsgListSessionsV2   = 141

	MsgTitle         = 4
	MsgExit          = 8
	MsgError         = 9
	MsgSessionList   = 10
	MsgServerHello   = 11
	MsgOutput        = 12
	MsgSessionListV2 = 13
)

// Capability bits of the hello.
const (
	CapBasicScreen      = 0x1
	CapRawAttach        = 0x20
	CapSessionTitles    = 0x40
	CapVersion          = 0x80
	CapKillOnDisconnect = 0x200

	// DefaultCaps is what a current daemon offers.
	DefaultCaps = CapBasicScreen | CapRawAttach | CapSessionTitles | CapVersion | CapKillOnDisconnect
)

const (
	// MaxFrame is the largest payload either side may send.
	MaxFrame = 4 << 20
	// ProtocolVersion is the only version spoken.
	ProtocolVersion = 0
	// ClientHelloLen is the size of the client hello body.
	ClientHelloLen = 14
	// ServerHelloMin is the size of a server hello without version text.
	ServerHelloMin = 18
)

// Magic opens every hello body.
var Magic = [4]byte{'C', 'I', 'N', 'D'}

// ErrOversized is returned by ReadFrame for a header announcing more than
// MaxFrame bytes.
var ErrOversized = errors.New("sessiond: oversized frame")

// AppendFrame appends one frame to dst.
func AppendFrame(dst []byte, typ byte, payload []byte) []byte {
	var hdr [5]byte
	hdr[0] = typ
	binary.BigEndian.PutUint32(hdr[1:], uint32(len(payload)))
	dst = append(dst, hdr[:]...)
	return append(dst, payload...)
}

// ReadFrame reads one whole frame. A clean end of stream before the first
// header byte is io.EOF; one inside a frame is io.ErrUnexpectedEOF.
func ReadFrame(r io.Reader) (typ byte, payload []byte, err error) {
	var hdr [5]byte
	if _, err = io.ReadFull(r, hdr[:]); err != nil {
		return 0, nil, err
	}
	n := binary.BigEndian.Uint32(hdr[1:])
	if n > MaxFrame {
		return hdr[0], nil, fmt.Errorf("%w (%d bytes)", ErrOversized, n)
	}
	payload = make([]byte, n)
	if _, err = io.ReadFull(r, payload); err != nil {
		if err == io.EOF {
			err = io.ErrUnexpectedEOF
		}
		return hdr[0], nil, err
	}
	return hdr[0], payload, nil
}

// ClientHello builds the 14-byte client hello body.
func ClientHello(caps uint64) []byte {
	b := make([]byte, ClientHelloLen)
	copy(b, Magic[:])
	binary.BigEndian.PutUint16(b[4:], ProtocolVersion)
	binary.BigEndian.PutUint64(b[6:], caps)
	return b
}

// ServerHello builds a server hello body: magic, version, caps, four zero
// reserved bytes and, with CapVersion, the u8-prefixed version text.
// lenByte overrides the announced text length when it is 0..255.
func ServerHello(caps uint64, version []byte, lenByte int) []byte {
	b := make([]byte, ServerHelloMin, ServerHelloMin+1+len(version))
	copy(b, Magic[:])
	binary.BigEndian.PutUint16(b[4:], ProtocolVersion)
	binary.BigEndian.PutUint64(b[6:], caps)
	if caps&CapVersion != 0 {
		if len(version) > 255 {
			version = version[:255]
		}
		l := len(version)
		if lenByte >= 0 && lenByte <= 255 {
			l = lenByte
		}
		b = append(b, byte(l))
		b = append(b, version...)
	}
	return b
}

// SessionInfo is one record of a session list.
type SessionInfo struct {
	Name         []byte
	Created      uint64
	PID          uint32
	Clients      uint16
	Cols, Rows   uint16
	LastActivity uint64
	Title        []byte // sent only in version 2 lists
}

// EncodeSessionList builds a list payload of version 1 or, with v2, version 2.
// Names and titles longer than 255 bytes are cut to fit their u8 length.
func EncodeSessionList(list []SessionInfo, v2 bool) []byte {
	b := make([]byte, 2, 64*len(list)+2)
	binary.BigEndian.PutUint16(b, uint16(len(list)))
	for _, s := range list {
		name := cut255(s.Name)
		b = append(b, byte(len(name)))
		b = append(b, name...)
		b = binary.BigEndian.AppendUint64(b, s.Created)
		b = binary.BigEndian.AppendUint32(b, s.PID)
		b = binary.BigEndian.AppendUint16(b, s.Clients)
		b = binary.BigEndian.AppendUint16(b, s.Cols)
		b = binary.BigEndian.AppendUint16(b, s.Rows)
		b = binary.BigEndian.AppendUint64(b, s.LastActivity)
		if v2 {
			title := cut255(s.Title)
			b = append(b, byte(len(title)))
			b = append(b, title...)
		}
	}
	return b
}

func cut255(b []byte) []byte {
	if len(b) > 255 {
		return b[:255]
	}
	return b
}

// ParseSessionList decodes a list payload and returns the records and the
// bytes left after the last one.
func ParseSessionList(p []byte, v2 bool) ([]SessionInfo, []byte, error) {
	if len(p) < 2 {
		return nil, nil, fmt.Errorf("short session list (%d bytes)", len(p))
	}
	count := int(binary.BigEndian.Uint16(p))
	p = p[2:]
	list := make([]SessionInfo, 0, count)
	for i := 0; i < count; i++ {
		var s SessionInfo
		var ok bool
		if s.Name, p, ok = takePrefixed(p); !ok || len(p) < 26 {
			return nil, nil, fmt.Errorf("truncated session record %d", i)
		}
		s.Created = binary.BigEndian.Uint64(p)
		s.PID = binary.BigEndian.Uint32(p[8:])
		s.Clients = binary.BigEndian.Uint16(p[12:])
		s.Cols = binary.BigEndian.Uint16(p[14:])
		s.Rows = binary.BigEndian.Uint16(p[16:])
		s.LastActivity = binary.BigEndian.Uint64(p[18:])
		p = p[26:]
		if v2 {
			if s.Title, p, ok = takePrefixed(p); !ok {
				return nil, nil, fmt.Errorf("truncated session record %d", i)
			}
		}
		list = append(list, s)
	}
	return list, p, nil
}

func takePrefixed(p []byte) (field, rest []byte, ok bool) {
	if len(p) < 1 || len(p) < 1+int(p[0]) {
		return nil, p, false
	}
	n := int(p[0])
	return append([]byte{}, p[1:1+n]...), p[1+n:], true
}
