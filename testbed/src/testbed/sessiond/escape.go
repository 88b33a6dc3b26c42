package sessiond

import (
	"encoding/hex"
	"fmt"
	"strings"
)

// Unescape turns a command-line escaped string into bytes: text as written,
// plus \\ \" \' \n \r \t \a \e \0 and \xHH for any byte, so tests can hand
// the daemon titles and names with ESC, C1 or invalid UTF-8 bytes.
func Unescape(s string) ([]byte, error) {
	out := make([]byte, 0, len(s))
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c != '\\' {
			out = append(out, c)
			continue
		}
		i++
		if i >= len(s) {
			return nil, fmt.Errorf("escape at end of %q", s)
		}
		switch s[i] {
		case '\\', '"', '\'':
			out = append(out, s[i])
		case 'n':
			out = append(out, '\n')
		case 'r':
			out = append(out, '\r')
		case 't':
			out = append(out, '\t')
		case 'a':
			out = append(out, 0x07)
		case 'e':
			out = append(out, 0x1b)
		case '0':
			out = append(out, 0)
		case 'x':
			if i+3 > len(s) {
				return nil, fmt.Errorf("short \\x escape in %q", s)
			}
			b, err := hex.DecodeString(s[i+1 : i+3])
			if err != nil {
				return nil, fmt.Errorf("bad \\x escape in %q", s)
			}
			out = append(out, b[0])
			i += 2
		default:
			return nil, fmt.Errorf("unknown escape \\%c in %q", s[i], s)
		}
	}
	return out, nil
}

// ParseHex decodes hex text, ignoring spaces and colons between bytes.
func ParseHex(s string) ([]byte, error) {
	s = strings.NewReplacer(" ", "", ":", "").Replace(s)
	return hex.DecodeString(s)
}
