package sessiond

import (
	"io"
	"time"
)

// Config holds the daemon's behaviour, including the fault switches tests
// flip. Zero values are not all defaults: start from DefaultConfig.
type Config struct {
	Caps        uint64
	VersionText []byte
	VersionLen  int    // announced version text length; -1 = the real one
	HelloLen    int    // hello body cut or zero-padded to this size; -1 = natural
	HelloRaw    []byte // exact hello body; nil = built from the fields above
	HelloType   int    // frame type of the hello

	Errors       map[string][]byte // request kind ("list", "create", ..., "all", "hello") → error text
	ListTrailing []byte            // appended after the last list record
	ListType     int               // frame type of list replies; -1 = as asked
	ListRaw      []byte            // exact list payload; nil = the real list

	DropAfterHello  bool
	DropAfterAttach bool
	Silent          bool
	ReplyDelay      time.Duration // wait before the hello and before each request's reply
	KillGrace       time.Duration // replaces every client's grace; -1 = use the client's

	Cols, Rows uint16 // size of new sessions
	Scrollback int    // bytes replayed on attach
	Shell      string // program for sessions without a command; "" = $SHELL or /bin/sh

	FrameLog io.Writer // JSON lines of frames and events; nil = none
}

// DefaultConfig is a well-behaved current daemon.
func DefaultConfig() Config {
	return Config{
		Caps:        DefaultCaps,
		VersionText: []byte("sessiond-testbed 0.1"),
		VersionLen:  -1,
		HelloLen:    -1,
		HelloType:   MsgServerHello,
		ListType:    -1,
		KillGrace:   -1,
		Cols:        80,
		Rows:        24,
		Scrollback:  64 << 10,
	}
}

// requestKinds names the client requests that -error can refuse.
var requestKinds = map[byte]string{
	MsgListSessions:     "list",
	MsgListSessionsV2:   "list2",
	MsgCreateSession:    "create",
	MsgKillSession:      "kill",
	MsgAttach:           "attach",
	MsgKillOnDisconnect: "kod",
}

// ValidErrorKind reports whether kind can be given to Config.Errors.
func ValidErrorKind(kind string) bool {
	if kind == "all" || kind == "hello" {
		return true
	}
	for _, k := range requestKinds {
		if k == kind {
			return true
		}
	}
	return false
}
