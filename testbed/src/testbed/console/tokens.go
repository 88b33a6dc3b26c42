package console

import (
	"crypto/rand"
	"encoding/hex"
	"errors"
	"fmt"
	"math/big"
	"strings"
	"time"
)

// JoinToken is a single-use token that lets a daemon or a client enrol.
type JoinToken struct {
	Token     string    `json:"token"`
	Username  string    `json:"username"`
	Daemon    string    `json:"daemon"` // bound name, without the user
	Kind      string    `json:"kind"`   // "daemon" or "client"
	ExpiresAt time.Time `json:"expires_at"`
	Used      bool      `json:"used"`
}

// Errors of RedeemJoinToken.
var (
	ErrUnknownToken = errors.New("unknown join token")
	ErrTokenUsed    = errors.New("join token already used")
	ErrTokenExpired = errors.New("join token expired")
)

// JoinTokenPrefix starts every join token.
const JoinTokenPrefix = "qjt_"

// BoundName derives the name a token binds from the requested one: lower
// case, every run of characters other than letters, digits and "-" turned
// into one "-", no "-" at either end ("host" when nothing is left).
func BoundName(name string) string {
	var b strings.Builder
	dash := false
	for _, r := range strings.ToLower(name) {
		if (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' {
			if dash && b.Len() > 0 {
				b.WriteByte('-')
			}
			dash = false
			b.WriteRune(r)
			continue
		}
		dash = true
	}
	out := strings.Trim(b.String(), "-")
	if out == "" {
		return "host"
	}
	return out
}

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	return hex.EncodeToString(b)
}

func randomDigits(n int) string {
	var b strings.Builder
	for i := 0; i < n; i++ {
		v, err := rand.Int(rand.Reader, big.NewInt(10))
		if err != nil {
			panic(err)
		}
		fmt.Fprintf(&b, "%d", v.Int64())
	}
	return b.String()
}

// IssueJoinToken mints a join token for username and the name derived from
// daemon (see BoundName), valid for ttlSeconds. It returns the token and
// the bound name.
func (s *Server) IssueJoinToken(username, daemon, kind string, ttlSeconds int64) (string, string) {
	bound := BoundName(daemon)
	tok := JoinTokenPrefix + randomHex(16)
	s.mu.Lock()
	defer s.mu.Unlock()
	s.joinTokens[tok] = &JoinToken{
		Token: tok, Username: username, Daemon: bound, Kind: kind,
		ExpiresAt: s.now().Add(time.Duration(ttlSeconds) * time.Second),
	}
	return tok, bound
}

// RedeemJoinToken uses up a join token and returns what it was issued for.
func (s *Server) RedeemJoinToken(tok string) (JoinToken, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	jt, ok := s.joinTokens[tok]
	if !ok {
		return JoinToken{}, ErrUnknownToken
	}
	if jt.Used {
		return *jt, ErrTokenUsed
	}
	if !s.now().Before(jt.ExpiresAt) {
		return *jt, ErrTokenExpired
	}
	jt.Used = true
	return *jt, nil
}

// JoinTokens lists the issued join tokens.
func (s *Server) JoinTokens() []JoinToken {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := []JoinToken{}
	for _, jt := range s.joinTokens {
		out = append(out, *jt)
	}
	return out
}
