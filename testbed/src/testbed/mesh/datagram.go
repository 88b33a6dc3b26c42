package mesh

import (
	"encoding/binary"
	"fmt"
	"io"
)

// WriteDatagram writes one frame: a 2-byte big-endian length and the
// payload, in a single write so that frames from one writer stay whole.
func WriteDatagram(w io.Writer, p []byte) error {
	if len(p) > 65535 {
		return fmt.Errorf("datagram too large (%d)", len(p))
	}
	buf := make([]byte, 2+len(p))
	binary.BigEndian.PutUint16(buf, uint16(len(p)))
	copy(buf[2:], p)
	_, err := w.Write(buf)
	return err
}

// ReadDatagram reads one frame into buf and returns the payload length.
func ReadDatagram(r io.Reader, buf []byte) (int, error) {
	var h [2]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return 0, err
	}
	n := int(binary.BigEndian.Uint16(h[:]))
	if n > len(buf) {
		return 0, fmt.Errorf("datagram %d exceeds buffer %d", n, len(buf))
	}
	if _, err := io.ReadFull(r, buf[:n]); err != nil {
		if err == io.EOF {
			err = io.ErrUnexpectedEOF
		}
		return 0, err
	}
	return n, nil
}
