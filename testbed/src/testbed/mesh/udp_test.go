package mesh_test

import (
	"bytes"
	"net"
	"testing"
	"time"

	"testbed/mesh"
)

func TestProbeEncoding(t *testing.T) {
	if got := mesh.EncodeProbe("abc"); !bytes.Equal(got, []byte{0x00, 0x71, 0x76, 0x70, 0x31, 0x61, 0x62, 0x63}) {
		t.Errorf("probe for abc: % x", got)
	}
	cases := []struct {
		in    []byte
		nonce string
		ok    bool
	}{
		{[]byte{0, 'q', 'v', 'p', '1'}, "", true},
		{[]byte{0, 'q', 'v', 'p', '1', 'n'}, "n", true},
		{[]byte{0, 'q', 'v', 'p'}, "", false},
		{[]byte{0x40, 'q', 'v', 'p', '1'}, "", false},
	}
	for _, c := range cases {
		n, ok := mesh.DecodeProbe(c.in)
		if n != c.nonce || ok != c.ok {
			t.Errorf("DecodeProbe(% x) = %q, %v", c.in, n, ok)
		}
	}
}

// A datagram is QUIC exactly when bit 0x40 of its first byte is set.
func TestSplitConnRouting(t *testing.T) {
	sc, err := mesh.ListenSplit("127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer sc.Close()
	snd, err := net.Dial("udp", sc.LocalAddr().String())
	if err != nil {
		t.Fatal(err)
	}
	defer snd.Close()
	quicLike := append([]byte{0x40}, []byte("qvp1nonce")...)
	// ReadFrom (quic-go's reader) is what drives the split.
	got := make(chan []byte, 1)
	go func() {
		buf := make([]byte, 100)
		sc.SetReadDeadline(time.Now().Add(5 * time.Second))
		n, _, err := sc.ReadFrom(buf)
		if err != nil {
			n = 0
		}
		got <- buf[:n]
	}()
	snd.Write(mesh.EncodeProbe("n1"))
	snd.Write(quicLike)
	d, ok := sc.ReadOther(2 * time.Second)
	if !ok || !bytes.Equal(d.Data, mesh.EncodeProbe("n1")) {
		t.Fatalf("other datagram %q, %v", d.Data, ok)
	}
	if q := <-got; !bytes.Equal(q, quicLike) {
		t.Fatalf("QUIC datagram %q", q)
	}
	if _, ok := sc.ReadOther(100 * time.Millisecond); ok {
		t.Error("the QUIC datagram also reached the probe side")
	}
}
