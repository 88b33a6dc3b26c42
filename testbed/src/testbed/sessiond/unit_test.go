package sessiond

import (
	"bytes"
	"testing"
)

func TestTitleScanner(t *testing.T) {
	cases := []struct {
		name   string
		chunks []string
		want   string
		ok     bool
	}{
		{"osc 2 bel", []string{"a\x1b]2;hello\x07b"}, "hello", true},
		{"osc 0 st", []string{"\x1b]0;x y\x1b\\"}, "x y", true},
		{"split everywhere", []string{"\x1b", "]", "2", ";he", "llo", "\x07"}, "hello", true},
		{"osc 1 is not a title", []string{"\x1b]1;icon\x07"}, "", false},
		{"empty title", []string{"\x1b]2;\x07"}, "", true},
		{"unterminated", []string{"\x1b]2;abc"}, "", false},
		{"last of two", []string{"\x1b]2;one\x07\x1b]2;two\x07"}, "two", true},
		{"csi is not osc", []string{"\x1b[2;5H"}, "", false},
		{"restarted osc", []string{"\x1b]2;old\x1b]2;new\x07"}, "new", true},
		{"high bytes kept", []string{"\x1b]2;\x80\xc2\x85\x07"}, "\x80\xc2\x85", true},
	}
	for _, tc := range cases {
		var ts titleScanner
		var got []byte
		ok := false
		for _, c := range tc.chunks {
			if title, changed := ts.feed([]byte(c)); changed {
				got, ok = title, true
			}
		}
		if ok != tc.ok || string(got) != tc.want {
			t.Errorf("%s: got %q %v, want %q %v", tc.name, got, ok, tc.want, tc.ok)
		}
	}
}

func TestUnescape(t *testing.T) {
	good := []struct{ in, want string }{
		{`plain`, "plain"},
		{`\x1b[31m`, "\x1b[31m"},
		{`\e\a\0\n\r\t`, "\x1b\x07\x00\n\r\t"},
		{`\"q\" \'s\' \\`, `"q" 's' \`},
		{`\x80\xc2\x85\xFF`, "\x80\xc2\x85\xff"},
		{`a\x2cb`, "a,b"},
	}
	for _, g := range good {
		got, err := Unescape(g.in)
		if err != nil || !bytes.Equal(got, []byte(g.want)) {
			t.Errorf("Unescape(%q) = %q, %v; want %q", g.in, got, err, g.want)
		}
	}
	for _, bad := range []string{`\`, `\x1`, `\xzz`, `\q`} {
		if _, err := Unescape(bad); err == nil {
			t.Errorf("Unescape(%q) accepted", bad)
		}
	}
}

func TestReadFrameLimits(t *testing.T) {
	cases := []struct {
		name string
		in   []byte
		ok   bool
	}{
		{"empty frame", []byte{135, 0, 0, 0, 0}, true},
		{"max header", []byte{12, 0, 0x40, 0, 0}, false}, // header fine, payload missing
		{"over max", []byte{12, 0, 0x40, 0, 1}, false},
	}
	for _, tc := range cases {
		_, _, err := ReadFrame(bytes.NewReader(tc.in))
		if (err == nil) != tc.ok {
			t.Errorf("%s: err %v", tc.name, err)
		}
	}
	_, _, err := ReadFrame(bytes.NewReader([]byte{12, 0, 0x40, 0, 1}))
	if err == nil || !bytes.Contains([]byte(err.Error()), []byte("oversized")) {
		t.Errorf("over max: %v", err)
	}
	p := make([]byte, MaxFrame)
	typ, got, err := ReadFrame(bytes.NewReader(AppendFrame(nil, 12, p)))
	if err != nil || typ != 12 || len(got) != MaxFrame {
		t.Errorf("max frame: %d %d %v", typ, len(got), err)
	}
}
