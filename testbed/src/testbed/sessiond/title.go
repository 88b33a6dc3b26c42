package sessiond

// titleScanner follows a program's output across reads and picks out window
// titles set with OSC 0 or OSC 2 (ESC ] 0 ; text BEL, or ending in ESC \).
type titleScanner struct {
	state int
	num   []byte
	text  []byte
}

const (
	tsGround = iota
	tsEsc
	tsNum
	tsText
	tsTextEsc
)

// titleMax bounds the text kept for one OSC; a longer one is cut.
const titleMax = 4096

// feed scans b and returns the last complete title in it, if any.
func (t *titleScanner) feed(b []byte) (title []byte, ok bool) {
	for _, c := range b {
		switch t.state {
		case tsGround:
			if c == 0x1b {
				t.state = tsEsc
			}
		case tsEsc:
			switch c {
			case ']':
				t.state = tsNum
				t.num = t.num[:0]
				t.text = t.text[:0]
			case 0x1b:
			default:
				t.state = tsGround
			}
		case tsNum:
			switch {
			case c >= '0' && c <= '9' && len(t.num) < 8:
				t.num = append(t.num, c)
			case c == ';':
				t.state = tsText
			case c == 0x1b:
				t.state = tsEsc
			default:
				t.state = tsGround
			}
		case tsText:
			switch c {
			case 0x07:
				if t.isTitle() {
					title, ok = append([]byte{}, t.text...), true
				}
				t.state = tsGround
			case 0x1b:
				t.state = tsTextEsc
			default:
				if len(t.text) < titleMax {
					t.text = append(t.text, c)
				}
			}
		case tsTextEsc:
			if c == '\\' {
				if t.isTitle() {
					title, ok = append([]byte{}, t.text...), true
				}
				t.state = tsGround
			} else if c == ']' {
				// ESC ] inside an OSC: the old one is abandoned, a new one starts.
				t.state = tsNum
				t.num = t.num[:0]
				t.text = t.text[:0]
			} else {
				t.state = tsGround
			}
		}
	}
	return title, ok
}

func (t *titleScanner) isTitle() bool {
	n := string(t.num)
	return n == "0" || n == "2"
}
