package mesh

import (
	"bytes"
	"errors"
	"net"
	"sync"
	"time"
)

// ProbeMagic starts every hole-punching probe. Its first byte lacks the
// QUIC fixed bit (0x40), so a probe never reaches QUIC.
var ProbeMagic = []byte{0x00, 'q', 'v', 'p', '1'}

// EncodeProbe builds the probe datagram for nonce.
func EncodeProbe(nonce string) []byte {
	return append(append([]byte{}, ProbeMagic...), nonce...)
}

// DecodeProbe returns the nonce of a probe datagram.
func DecodeProbe(b []byte) (string, bool) {
	if len(b) < len(ProbeMagic) || !bytes.Equal(b[:len(ProbeMagic)], ProbeMagic) {
		return "", false
	}
	return string(b[len(ProbeMagic):]), true
}

// Datagram is one non-QUIC datagram received on a SplitConn.
type Datagram struct {
	Data []byte
	From *net.UDPAddr
}

// SplitConn shares one UDP socket between quic-go (datagrams whose first
// byte has bit 0x40) and the program (every other datagram, on Other).
// Drop, when set, decides per sender whether an incoming QUIC datagram is
// thrown away (the "drop UDP" switch).
//
// It deliberately hides the *net.UDPConn: quic-go would otherwise read the
// socket directly through its batch-read path and bypass the split.
type SplitConn struct {
	udp   *net.UDPConn
	Other chan Datagram
	Drop  func(from *net.UDPAddr) bool

	closeOnce sync.Once
}

// ListenSplit binds a UDP socket at addr.
func ListenSplit(addr string) (*SplitConn, error) {
	ua, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, err
	}
	c, err := net.ListenUDP("udp", ua)
	if err != nil {
		return nil, err
	}
	return &SplitConn{udp: c, Other: make(chan Datagram, 256)}, nil
}

// ReadFrom returns the next QUIC datagram; quic-go calls it from its reader.
func (s *SplitConn) ReadFrom(b []byte) (int, net.Addr, error) {
	for {
		n, from, err := s.udp.ReadFromUDP(b)
		if err != nil {
			return n, from, err
		}
		if n > 0 && b[0]&0x40 != 0 {
			if s.Drop != nil && s.Drop(from) {
				continue
			}
			return n, from, nil
		}
		d := Datagram{Data: append([]byte(nil), b[:n]...), From: from}
		select {
		case s.Other <- d:
		default: // nobody reads fast enough: drop, like a lossy network
		}
	}
}

// SendTo sends one raw datagram from the shared socket.
func (s *SplitConn) SendTo(addr string, b []byte) error {
	ua, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return err
	}
	_, err = s.udp.WriteToUDP(b, ua)
	return err
}

// Close closes the socket once.
func (s *SplitConn) Close() error {
	err := errors.New("already closed")
	s.closeOnce.Do(func() { err = s.udp.Close() })
	return err
}

// WriteTo sends a datagram (used by quic-go).
func (s *SplitConn) WriteTo(b []byte, addr net.Addr) (int, error) { return s.udp.WriteTo(b, addr) }

// LocalAddr is the socket's address.
func (s *SplitConn) LocalAddr() net.Addr { return s.udp.LocalAddr() }

// LocalUDPAddr is the socket's address as a UDP address.
func (s *SplitConn) LocalUDPAddr() *net.UDPAddr { return s.udp.LocalAddr().(*net.UDPAddr) }

func (s *SplitConn) SetDeadline(t time.Time) error      { return s.udp.SetDeadline(t) }
func (s *SplitConn) SetReadDeadline(t time.Time) error  { return s.udp.SetReadDeadline(t) }
func (s *SplitConn) SetWriteDeadline(t time.Time) error { return s.udp.SetWriteDeadline(t) }

// ReadOther waits up to d for the next non-QUIC datagram.
func (s *SplitConn) ReadOther(d time.Duration) (Datagram, bool) {
	t := time.NewTimer(d)
	defer t.Stop()
	select {
	case dg := <-s.Other:
		return dg, true
	case <-t.C:
		return Datagram{}, false
	}
}
