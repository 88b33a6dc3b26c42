// Command golden prints the reference results that the tests of base/core
// (durations, quoting) and base/cli (flags, tab writer) compare against,
// computed by the Go standard library. Run: go run golden.go
package main

import (
	"bytes"
	"flag"
	"fmt"
	"strconv"
	"strings"
	"text/tabwriter"
	"time"
)

func main() {
	durations()
	quoting()
	flagParse()
	flagUsage()
	tabWriter()
	parseInt()
}

func durations() {
	ins := []string{"0", "+0", "-0", "", "1h", "90s", "1h30m", "1.5s", "-1.5h", "300ms", "1us", "1µs", "1μs", "2ns", ".5s", "5.s", ".s", "-.s", "1", "1x", "1h ", " 1h", "1e3s", "1.0000000001s", "1.9999999999ns",
		"9223372036854775807ns", "9223372036854775808ns", "-9223372036854775808ns", "-9223372036854775809ns", "2562047h47m16.854775807s", "2562047h47m16.854775808s", "2562048h", "99999999999999999999ns", "0.3333333333333333333h", "1h1h", "3m3m", "1.5.5s", "1_000s", "+-1s", "--1s", "s", "1S", "0x10s", "1\xffs", "\"1\"", "1ms2", "0.000000001s", "1.00000000049s", "-0s", "00s", "0.0", "123456789012345678901234567890.5ns"}
	for _, s := range ins {
		d, err := time.ParseDuration(s)
		if err != nil {
			fmt.Printf("{%s, false, 0, %s},\n", strconv.Quote(s), strconv.Quote(err.Error()))
		} else {
			fmt.Printf("{%s, true, %d, \"\"},\n", strconv.Quote(s), int64(d))
		}
	}
	fmt.Println("---")
	ds := []int64{0, 1, 999, 1000, 1001, 1500, 999999, 1000000, 850000000, 999999999, 1000000000, 1000000001, 1500000000, 125000000000, 3600000000000, 5400000000000, 3601000000000, 3661500000000, 86400000000000, -1, -1500000000, -3600000000000, 9223372036854775807, -9223372036854775808, 59000000000, 60000000000, 100 * 3600000000000}
	for _, d := range ds {
		fmt.Printf("{%d, %s},\n", d, strconv.Quote(time.Duration(d).String()))
	}
}

func quoting() {
	ins := []string{"", "plain", "a b", "say \"hi\"", `back\slash`, "\a\b\f\n\r\t\v", "\x00\x01\x1b[0m\x7f", "café ☃ 日本", "\xff", "a\xc3", "\xc3\x28", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xef\xbf\xbd", "\u00a0", "\u00ad", "\u200b", "\u2028", "\ufeff", "\u0085", "\u3000", "\ue000", "\U000f0000", "\U0001f600", "\U0001d11e", "\u0378", "\U000e0001", "\u0301", "e\u0301", "\u2026\u2014→", "\U00010000", "\U0010ffff", "\u061c", "\u0600", "~"}
	for _, s := range ins {
		fmt.Printf("{%s, %s},\n", cq(s), cq(strconv.Quote(s)))
	}
}

// cq gives a C++ literal: only ASCII printable kept, everything else \x escaped, split to avoid hex run-on.
func cq(s string) string {
	out := "\""
	prevHex := false
	for i := 0; i < len(s); i++ {
		b := s[i]
		isHexDigit := (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')
		if b >= 0x20 && b < 0x7f && b != '"' && b != '\\' {
			if prevHex && isHexDigit {
				out += "\" \""
			}
			out += string(b)
			prevHex = false
		} else if b == '"' || b == '\\' {
			out += "\\" + string(b)
			prevHex = false
		} else {
			out += fmt.Sprintf("\\x%02x", b)
			prevHex = true
		}
	}
	return out + "\""
}

func newSet(out *bytes.Buffer) (*flag.FlagSet, *string, *int, *time.Duration, *bool, *bool, *string) {
	fs := flag.NewFlagSet("demo", flag.ContinueOnError)
	fs.SetOutput(out)
	s := fs.String("daemon", "", "owning daemon `user/daemon`")
	n := fs.Int("n", 100, "max entries (newest first)")
	d := fs.Duration("ttl", time.Hour, "token lifetime")
	b := fs.Bool("force", false, "apply despite live sessions")
	v := fs.Bool("v", true, "verbose")
	p := fs.String("proto", "tcp", "protocol")
	return fs, s, n, d, b, v, p
}

func flagParse() {
	cases := [][]string{
		{},
		{"-daemon", "alice/ws1", "rest"},
		{"--daemon=alice/ws1", "-n=5", "x", "-force"},
		{"-n", "0x1F", "-ttl", "1h30m"},
		{"-n", "0o17"}, {"-n", "0b101"}, {"-n", "017"}, {"-n", "-0x10"}, {"-n", "1_000"}, {"-n", "_1"}, {"-n", "0x_1F"},
		{"-n", "9223372036854775807"}, {"-n", "9223372036854775808"}, {"-n", "-9223372036854775808"}, {"-n", "-9223372036854775809"},
		{"-n", "99999999999999999999x"}, {"-n", "12a"}, {"-n", ""}, {"-n", "08"}, {"-n", "+5"}, {"-n", "1__0"},
		{"-n"}, {"-n", "-5"}, {"-n", "--"},
		{"-ttl", "90"}, {"-ttl", "-1.5s"}, {"-ttl", "0"},
		{"-force=false"}, {"-force=T"}, {"-force=yes"}, {"-force="}, {"-force", "false"},
		{"-v=0"}, {"-v=FALSE"}, {"-v=True"}, {"-v=tRUE"},
		{"-nope"}, {"--nope=1"}, {"---x"}, {"-=x"}, {"--=x"},
		{"-h"}, {"--help"}, {"-help=1"}, {"-h", "-nope"},
		{"-", "-n", "5"}, {"--", "-n", "5"}, {"word", "-n", "5"},
		{"-n", "5", "-n", "6"}, {"-proto", ""}, {"-daemon", "a b\"c\x1b"},
		{"-n", "\xff"},
	}
	for _, args := range cases {
		var out bytes.Buffer
		fs, s, n, d, b, v, p := newSet(&out)
		err := fs.Parse(args)
		var set []string
		fs.Visit(func(f *flag.Flag) { set = append(set, f.Name) })
		es := ""
		if err != nil {
			es = err.Error()
		}
		var qa []string
		for _, a := range args {
			qa = append(qa, strconv.Quote(a))
		}
		var rest []string
		for _, a := range fs.Args() {
			rest = append(rest, strconv.Quote(a))
		}
		var vis []string
		for _, a := range set {
			vis = append(vis, strconv.Quote(a))
		}
		out2 := out.String()
		firstLine := ""
		if i := strings.Index(out2, "\n"); i >= 0 && !strings.HasPrefix(out2, "Usage") {
			firstLine = out2[:i+1]
		}
		fmt.Printf("{.args = {%s}, .err = %s, .first_line = %s, .usage = %v, .rest = {%s}, .visited = {%s},\n .daemon = %s, .n = %d, .ttl = %d, .force = %v, .v = %v, .proto = %s},\n",
			strings.Join(qa, ", "), strconv.Quote(es), strconv.Quote(firstLine), strings.Contains(out2, "Usage of demo:"), strings.Join(rest, ", "), strings.Join(vis, ", "), strconv.Quote(*s), *n, int64(*d), *b, *v, strconv.Quote(*p))
	}
	var out bytes.Buffer
	fs, _, _, _, _, _, _ := newSet(&out)
	fs.Parse([]string{"-h"})
	fmt.Printf("USAGE:\n%s", out.String())
	fmt.Println(strconv.Quote(out.String()))
}

func flagUsage() {
	var out bytes.Buffer
	fs := flag.NewFlagSet("export add", flag.ContinueOnError)
	fs.SetOutput(&out)
	fs.String("container", "", "container name as listed by `meldrunctl containers`")
	fs.String("daemon", "", "user/daemon")
	fs.Int("port", 0, "container port")
	fs.Duration("wait", 0, "zero duration default")
	fs.Duration("back", -1500*time.Millisecond, "negative default")
	fs.Bool("public", false, "make it public")
	fs.Bool("x", false, "one letter bool")
	fs.Bool("xy", true, "two letter bool")
	fs.Int("k", -3, "one letter int")
	fs.String("q", "say \"hi\"\t", "quoted `default`")
	fs.String("multi", "", "first line\nsecond line")
	fs.Bool("b", false, "a `` empty pair")
	fs.String("one", "", "only `one backquote")
	fs.String("Z", "", "upper case sorts first")
	fs.String("é", "", "non-ascii name")
	fs.Parse([]string{"-nope"})
	fmt.Println(strconv.Quote(out.String()))
	fmt.Print(out.String())
}

type tc struct {
	name          string
	writes        []string
	min, tab, pad int
	padchar       byte
	flags         uint
}

func tabWriter() {
	cases := []tc{
		{name: "table", writes: []string{"NAME\tSTATE\tVERSION\n", "alice/laptop\tonline\t1.2.3\n", "bob/ws\toffline\tunknown\n"}},
		{name: "header wider than cells", writes: []string{"DAEMON/APP\tPROTO\tLOCAL\tPUBLIC HOST\n", "a/b/c\ttcp\t127.0.0.1:80\t-\n"}},
		{name: "runes count once", writes: []string{"A\tB\n", "→…\tx\n", "caf\u00e9\ty\n"}},
		{name: "trailing cell not aligned", writes: []string{"a\tlong trailing text\n", "bbbbbb\tc\n"}},
		{name: "empty cells and min width", writes: []string{"\t\tx\n", "a\t\ty\n"}},
		{name: "ragged lines make blocks", writes: []string{"a\tb\tc\n", "aaaa\tbbbbbbbb\n", "x\ty\tz\n", "no tabs here\n", "p\tq\n"}},
		{name: "unterminated last line", writes: []string{"a\tb\n", "cc\tdd"}},
		{name: "split writes", writes: []string{"ab", "c\td", "e\n", "f", "\tg\n"}},
		{name: "escape", writes: []string{"\xffa\tb\xff\tc\n", "dd\te\n"}},
		{name: "vertical tab and formfeed", writes: []string{"a\vb\n", "ccc\vd\f", "e\tf\n", "gggg\th\n"}},
		{name: "invalid utf8 counts per byte", writes: []string{"\xe2\x86\tx\n", "ab\ty\n"}},
		{name: "cells ending in tab", writes: []string{"a\tb\t\n", "cc\td\t\n"}},
		{name: "tab padding", writes: []string{"a\tb\n", "aaaaaaaaa\tc\n"}, min: 0, tab: 8, pad: 1, padchar: '\t'},
		{name: "align right", writes: []string{"a\tbbb\t\n", "cccc\td\t\n"}, min: 0, tab: 4, pad: 1, padchar: '.', flags: tabwriter.AlignRight},
		{name: "debug", writes: []string{"a\tb\tc\n", "dd\te\tf\n"}, min: 2, tab: 4, pad: 2, padchar: ' ', flags: tabwriter.Debug},
		{name: "discard empty", writes: []string{"a\v\vb\n", "c\v\vd\n"}, min: 2, tab: 4, pad: 2, padchar: ' ', flags: tabwriter.DiscardEmptyColumns},
	}
	for _, c := range cases {
		var out bytes.Buffer
		if c.padchar == 0 {
			c.min, c.tab, c.pad, c.padchar = 2, 4, 2, ' '
		}
		w := tabwriter.NewWriter(&out, c.min, c.tab, c.pad, c.padchar, c.flags)
		var before []string
		for _, s := range c.writes {
			w.Write([]byte(s))
			before = append(before, strconv.Quote(out.String()))
		}
		w.Flush()
		fmt.Printf("%s\n  %q\n  after writes: %v\n  final: %s\n", c.name, c.writes, before, strconv.Quote(out.String()))
	}
}

func parseInt() {
	for _, c := range []struct {
		s string
		b int
	}{{"0", 0}, {"-0", 0}, {"0x7fffffffffffffff", 0}, {"-0x8000000000000000", 0}, {"0x8000000000000000", 0}, {"0B11", 0}, {"0O17", 0}, {"0X1f", 0}, {"0x", 0}, {"0b2", 0}, {"0_7", 0}, {"1_", 0}, {"0x_", 0}, {"1_0", 10}, {"010", 10}, {"ff", 16}, {"-", 0}, {"+", 0}, {" 1", 0}, {"18446744073709551616", 0}} {
		v, err := strconv.ParseInt(c.s, c.b, 64)
		fmt.Println(c.s, v, err)
	}
}
