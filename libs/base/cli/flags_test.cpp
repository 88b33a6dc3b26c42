/*
 * Runs the flag parser, its usage printer and the two number readers against tables of expected
 * results. The parse table gives each row a fresh flag set and string stream, parses the row's
 * words, then compares the leftover words, the flags given, and either the typed values or the
 * error together with the exact bytes written. Other tests cover behaviour that needs several
 * calls on one set, such as Set after Parse, a second Parse, binding to caller variables, and
 * declaring a name twice. Error text is compared byte for byte, so a change of wording, spacing or
 * sort order in the parser fails here.
 */
#include "base/cli/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace base::cli {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Taken from numeric_limits because the minimum cannot be written as a plain literal: C++ reads
// -9223372036854775808 as a minus applied to 9223372036854775808, which does not fit in int64_t.
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

// The flag set of the parse cases: every kind of flag, zero and non-zero
// defaults, and a backquoted type word.
struct DemoFlags {
  // The stream is handed to the flag set, which writes errors and usage to it, so it must live as
  // long as this object. Each declaring call returns a reference to the value held by the set, and
  // the members below bind to those references.
  explicit DemoFlags(std::ostream& err)
      : fs("demo", err),
        daemon(fs.String("daemon", "", "owning daemon `user/daemon`")),
        n(fs.Int("n", 100, "max entries (newest first)")),
        ttl(fs.Duration("ttl", hours(1), "token lifetime")),
        force(fs.Bool("force", false, "apply despite live sessions")),
        v(fs.Bool("v", true, "verbose")),
        proto(fs.String("proto", "tcp", "protocol")) {}
  // Must stay the first member. Members are initialised in declaration order, and the references
  // below are bound by calling methods on this set, so moving it down would call into an object
  // not yet constructed.
  FlagSet fs;
  // Refers to the string inside fs, so a test reads what Parse stored without a lookup. The set
  // keeps values in deques, whose elements stay in place when more are appended, so this remains
  // valid after the later declarations.
  std::string& daemon;
  int64_t& n;
  base::Duration& ttl;
  bool& force;
  bool& v;
  std::string& proto;
};

// Produced by Go's flag package (FlagSet with ContinueOnError) on the same
// declarations, see testdata/golden.go.
constexpr char kDemoUsage[] =
    "Usage of demo:\n"
    "  -daemon user/daemon\n"
    "    \towning daemon user/daemon\n"
    "  -force\n"
    "    \tapply despite live sessions\n"
    "  -n int\n"
    "    \tmax entries (newest first) (default 100)\n"
    "  -proto string\n"
    "    \tprotocol (default \"tcp\")\n"
    "  -ttl duration\n"
    "    \ttoken lifetime (default 1h0m0s)\n"
    "  -v\tverbose (default true)\n";

// One row of the parse table: the words to parse and what must follow. The rows use designated
// initialisers, which C++20 requires in declaration order, so reordering the fields here means
// reordering them in each row.
struct ParseCase {
  // Words as Parse receives them, without the command name.
  std::vector<std::string> args;
  std::string err;         // "" when Parse succeeds
  // For a rejected word this is err plus a newline. For a help request it is empty although err is
  // not, because help prints the usage block with no line before it.
  std::string first_line;  // the error line written before the usage block
  // Looked at on the failure path only. A successful row instead requires the stream to be empty,
  // which rules out a usage block as well.
  bool usage;              // whether the usage block was written
  // Compared after success and failure alike. {"-h", "-nope"} stops at the help request and leaves
  // "-nope" unread. A word with bad syntax such as "---x" stays in the list, while an undefined
  // flag such as "-nope" has already been taken off it.
  std::vector<std::string> rest;
  // Names in lexical order without duplicates: "-n 5 -n 6" gives just {"n"}. A flag whose value
  // was rejected is not listed.
  std::vector<std::string> visited;
  // Values after a successful parse.
  std::string daemon;
  // The rows pin how prefixes choose the base: "0x1F" is 1*16+15 = 31, while "0o17" and "017" are
  // both 1*8+7 = 15. "08" is a parse error because the leading zero selects octal, which has no
  // digit 8.
  int64_t n;
  // Nanoseconds, compared with the raw count of the duration. The default of one hour is 3600 *
  // 10^9 = 3600000000000, "1h30m" is 5400 * 10^9, and "-1.5s" is -1500000000. A bare "90" has no
  // unit and is rejected, but a bare "0" is accepted.
  int64_t ttl;
  // A boolean never takes the next word as its value: {"-force", "false"} sets it to true and
  // leaves "false" in rest. Turning it off needs the form "-force=false".
  bool force;
  // Defaults to true, so the rows with "-v=0" and "-v=FALSE" show a real change, which
  // "-force=false" cannot.
  bool v;
  std::string proto;
};

// Labels a row in failure output. The brackets keep empty words and spaces visible: {"-n", ""}
// becomes "args: [-n] []".
std::string Describe(const std::vector<std::string>& args) {
  std::string s = "args:";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

// Expected results were produced by Go's flag package (Go 1.19) with the
// same flag set, see testdata/golden.go.
TEST(FlagSetTest, ParseMatchesReference) {
  // Several rows fix which rule wins when two could apply. "99999999999999999999x" reports "value
  // out of range" because the overflow is met before the bad last character. {"-n", "--"} takes
  // "--" as the value of n, so it is a parse error and not the end of the flags. {"-h", "-nope"}
  // asks for help before the undefined flag is reached. A lone "-" stays in rest, whereas a
  // leading "--" is consumed.
  const ParseCase cases[] = {
      {.args = {},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-daemon", "alice/ws1", "rest"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {"rest"},
       .visited = {"daemon"},
       .daemon = "alice/ws1",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"--daemon=alice/ws1", "-n=5", "x", "-force"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {"x", "-force"},
       .visited = {"daemon", "n"},
       .daemon = "alice/ws1",
       .n = 5,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "0x1F", "-ttl", "1h30m"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n", "ttl"},
       .daemon = "",
       .n = 31,
       .ttl = 5400000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "0o17"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = 15,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "0b101"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = 5,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "017"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = 15,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "-0x10"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = -16,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "1_000"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = 1000,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "_1"},
       .err = "invalid value \"_1\" for flag -n: parse error",
       .first_line = "invalid value \"_1\" for flag -n: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 0,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "0x_1F"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = 31,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "9223372036854775807"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = kMaxInt,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "9223372036854775808"},
       .err = "invalid value \"9223372036854775808\" for flag -n: value out of range",
       .first_line = "invalid value \"9223372036854775808\" for flag -n: value out of range\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = kMaxInt,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "-9223372036854775808"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = kMinInt,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "-9223372036854775809"},
       .err = "invalid value \"-9223372036854775809\" for flag -n: value out of range",
       .first_line = "invalid value \"-9223372036854775809\" for flag -n: value out of range\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = kMinInt,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "99999999999999999999x"},
       .err = "invalid value \"99999999999999999999x\" for flag -n: value out of range",
       .first_line = "invalid value \"99999999999999999999x\" for flag -n: value out of range\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = kMaxInt,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "12a"},
       .err = "invalid value \"12a\" for flag -n: parse error",
       .first_line = "invalid value \"12a\" for flag -n: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 0,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", ""},
       .err = "invalid value \"\" for flag -n: parse error",
       .first_line = "invalid value \"\" for flag -n: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 0,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "08"},
       .err = "invalid value \"08\" for flag -n: parse error",
       .first_line = "invalid value \"08\" for flag -n: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 0,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "+5"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = 5,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "1__0"},
       .err = "invalid value \"1__0\" for flag -n: parse error",
       .first_line = "invalid value \"1__0\" for flag -n: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 0,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n"},
       .err = "flag needs an argument: -n",
       .first_line = "flag needs an argument: -n\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "-5"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = -5,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "--"},
       .err = "invalid value \"--\" for flag -n: parse error",
       .first_line = "invalid value \"--\" for flag -n: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 0,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-ttl", "90"},
       .err = "invalid value \"90\" for flag -ttl: parse error",
       .first_line = "invalid value \"90\" for flag -ttl: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 0,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-ttl", "-1.5s"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"ttl"},
       .daemon = "",
       .n = 100,
       .ttl = -1500000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-ttl", "0"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"ttl"},
       .daemon = "",
       .n = 100,
       .ttl = 0,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-force=false"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"force"},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-force=T"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"force"},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = true,
       .v = true,
       .proto = "tcp"},
      {.args = {"-force=yes"},
       .err = "invalid boolean value \"yes\" for -force: parse error",
       .first_line = "invalid boolean value \"yes\" for -force: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-force="},
       .err = "invalid boolean value \"\" for -force: parse error",
       .first_line = "invalid boolean value \"\" for -force: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-force", "false"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {"false"},
       .visited = {"force"},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = true,
       .v = true,
       .proto = "tcp"},
      {.args = {"-v=0"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"v"},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = false,
       .proto = "tcp"},
      {.args = {"-v=FALSE"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"v"},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = false,
       .proto = "tcp"},
      {.args = {"-v=True"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"v"},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-v=tRUE"},
       .err = "invalid boolean value \"tRUE\" for -v: parse error",
       .first_line = "invalid boolean value \"tRUE\" for -v: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = false,
       .proto = "tcp"},
      {.args = {"-nope"},
       .err = "flag provided but not defined: -nope",
       .first_line = "flag provided but not defined: -nope\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"--nope=1"},
       .err = "flag provided but not defined: -nope",
       .first_line = "flag provided but not defined: -nope\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"---x"},
       .err = "bad flag syntax: ---x",
       .first_line = "bad flag syntax: ---x\n",
       .usage = true,
       .rest = {"---x"},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-=x"},
       .err = "bad flag syntax: -=x",
       .first_line = "bad flag syntax: -=x\n",
       .usage = true,
       .rest = {"-=x"},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"--=x"},
       .err = "bad flag syntax: --=x",
       .first_line = "bad flag syntax: --=x\n",
       .usage = true,
       .rest = {"--=x"},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-h"},
       .err = "flag: help requested",
       .first_line = "",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"--help"},
       .err = "flag: help requested",
       .first_line = "",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-help=1"},
       .err = "flag: help requested",
       .first_line = "",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-h", "-nope"},
       .err = "flag: help requested",
       .first_line = "",
       .usage = true,
       .rest = {"-nope"},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-", "-n", "5"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {"-", "-n", "5"},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"--", "-n", "5"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {"-n", "5"},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"word", "-n", "5"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {"word", "-n", "5"},
       .visited = {},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "5", "-n", "6"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"n"},
       .daemon = "",
       .n = 6,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-proto", ""},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"proto"},
       .daemon = "",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = ""},
      {.args = {"-daemon", "a b\"c\x1b"},
       .err = "",
       .first_line = "",
       .usage = false,
       .rest = {},
       .visited = {"daemon"},
       .daemon = "a b\"c\x1b",
       .n = 100,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
      {.args = {"-n", "\xff"},
       .err = "invalid value \"\\xff\" for flag -n: parse error",
       .first_line = "invalid value \"\\xff\" for flag -n: parse error\n",
       .usage = true,
       .rest = {},
       .visited = {},
       .daemon = "",
       .n = 0,
       .ttl = 3600000000000,
       .force = false,
       .v = true,
       .proto = "tcp"},
  };
  // Each row builds its own stream and flag set, so no value, visited name or output carries over
  // to the next one.
  for (const ParseCase& c : cases) {
    // Names the row in any failure below. That matters because a failed ASSERT returns from the
    // whole test, and the rows after it do not run.
    SCOPED_TRACE(Describe(c.args));
    std::ostringstream err;
    DemoFlags f(err);
    Status st = f.fs.Parse(c.args);
    // Checked before the branch on err, since the leftover words are defined for failed parses
    // too.
    EXPECT_EQ(f.fs.Args(), c.rest);
    std::vector<std::string> visited;
    // Visit walks the names in lexical order and not in the order they were given, so the expected
    // lists have to be written sorted, as in {"daemon", "n"}.
    f.fs.Visit([&](const Flag& flag) { visited.push_back(flag.name); });
    // An empty err marks a row that must succeed. Failing rows also carry values, such as .n = 0
    // for "_1", but those are not compared: this parser keeps the previous value when one is
    // rejected, which VisitedAndSet checks through Set.
    if (c.err.empty()) {
      // The streamed message is evaluated only if the assertion fails, so error() is not called on
      // a status that is ok.
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(visited, c.visited);
      EXPECT_EQ(f.daemon, c.daemon);
      EXPECT_EQ(f.n, c.n);
      EXPECT_EQ(f.ttl.count(), c.ttl);
      EXPECT_EQ(f.force, c.force);
      EXPECT_EQ(f.v, c.v);
      EXPECT_EQ(f.proto, c.proto);
      continue;
    }
    // Must be an ASSERT, because the lines below read st.error(), which needs a failed status.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.err);
    // Help comes back as an error so that callers stop, but with its own kind so that they can
    // tell it from bad input. The message text is what marks those rows in the table.
    const bool help = c.err == "flag: help requested";
    EXPECT_EQ(st.error().kind(), help ? ErrorKind::kHelpRequested : ErrorKind::kInvalid);
    // The error line, then the usage block; help writes only the usage.
    ASSERT_TRUE(c.usage);
    // Compares the whole stream, so an error line written twice, or anything after the usage
    // block, fails as well.
    EXPECT_EQ(err.str(), c.first_line + kDemoUsage);
    EXPECT_EQ(visited, c.visited);
  }
}

TEST(FlagSetTest, VisitedAndSet) {
  std::ostringstream err;
  DemoFlags f(err);
  // "-n" takes "100" as its value, and parsing stops at "pos1", which leaves two positional words.
  ASSERT_TRUE(f.fs.Parse({"-n", "100", "pos1", "pos2"}).ok());
  // Given explicitly, even with the default value.
  EXPECT_TRUE(f.fs.Visited("n"));
  // Still holds its default here, and a default alone does not count as given.
  EXPECT_FALSE(f.fs.Visited("ttl"));
  EXPECT_EQ(f.fs.NArg(), 2u);
  EXPECT_EQ(f.fs.Arg(1), "pos2");
  // Index 2 is one past the last word. Arg returns an empty string there, so a caller that must
  // tell a missing word from an empty one has to look at NArg().
  EXPECT_EQ(f.fs.Arg(2), "");
  EXPECT_TRUE(f.fs.Parsed());

  // Set after Parse changes the value seen through the reference and marks the flag as given, just
  // as the command line would.
  ASSERT_TRUE(f.fs.Set("ttl", "90s").ok());
  EXPECT_EQ(f.ttl, std::chrono::seconds(90));
  EXPECT_TRUE(f.fs.Visited("ttl"));
  // A prefix with no digits after it is bad syntax. Set returns the bare reason, without the
  // "invalid value ... for flag" wording that Parse puts around it.
  Status bad = f.fs.Set("n", "0x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse error");
  EXPECT_EQ(f.n, 100);  // a failed value leaves the flag as it was
  Status missing = f.fs.Set("nope", "1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no such flag -nope");
  EXPECT_EQ(err.str(), "");  // Set writes nothing

  const Flag* flag = f.fs.Lookup("ttl");
  ASSERT_NE(flag, nullptr);
  // The stored default text is fixed at declaration. It still reads one hour although Set has just
  // changed the value to 90 seconds.
  EXPECT_EQ(flag->def_value, "1h0m0s");
  EXPECT_EQ(f.fs.Lookup("nope"), nullptr);
}

// Declaring one of the two help words takes over that word alone. The same set is parsed twice,
// and the second call shows that the other word still asks for help.
TEST(FlagSetTest, HelpWordsAreFlagsWhenDeclared) {
  std::ostringstream err;
  FlagSet fs("x", err);
  bool& h = fs.Bool("h", false, "host mode");
  ASSERT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(h);
  // -help is still the help request.
  Status st = fs.Parse({"--help"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kHelpRequested);
  // Exactly one usage block, so the first Parse wrote nothing. "  -h" is 4 bytes long, so the help
  // text follows after a tab on the same line, and the false default is not shown.
  EXPECT_EQ(err.str(), "Usage of x:\n  -h\thost mode\n");
}

TEST(FlagSetTest, PointerBinding) {
  std::ostringstream err;
  FlagSet fs("proxy-port add", err);
  // The starting values of listen, port, wait and udp all differ from the defaults declared below,
  // so the checks after binding can pass only if binding itself assigned them.
  std::string listen = "stale";
  int64_t port = 9;
  base::Duration wait{};
  bool udp = true;
  fs.StringVar(&listen, "listen", ":8080", "listen address");
  fs.IntVar(&port, "port", 0, "port");
  fs.DurationVar(&wait, "wait", milliseconds(250), "wait");
  fs.BoolVar(&udp, "udp", false, "UDP");
  // Binding sets the defaults at once.
  EXPECT_EQ(listen, ":8080");
  EXPECT_EQ(port, 0);
  EXPECT_EQ(wait, milliseconds(250));
  EXPECT_FALSE(udp);
  // Mixes the accepted forms: one or two dashes, a value after "=" or as the next word, and a
  // boolean by name alone. The port 0x50 is 5*16 = 80, and 1.5s is 1500 milliseconds.
  ASSERT_TRUE(fs.Parse({"--udp", "-port=0x50", "-listen", "127.0.0.1:9", "-wait=1.5s"}).ok());
  EXPECT_EQ(listen, "127.0.0.1:9");
  EXPECT_EQ(port, 80);
  EXPECT_EQ(wait, milliseconds(1500));
  EXPECT_TRUE(udp);
}

// Produced by Go's flag package on the same declarations, see
// testdata/golden.go: lexical order (upper case first, bytes), type words,
// the four-byte rule, backquotes, multi-line help, hidden zero defaults,
// quoted string defaults.
TEST(FlagSetTest, UsageBlockMatchesReference) {
  // The flags are declared out of order on purpose for the comparison below, which expects them
  // sorted by name.
  std::ostringstream err;
  FlagSet fs("export add", err);
  // The backquoted words become the type word, even with a space inside, and also stay in the help
  // text without their backquotes.
  fs.String("container", "", "container name as listed by `meldrunctl containers`");
  fs.String("daemon", "", "user/daemon");
  fs.Int("port", 0, "container port");
  fs.Duration("wait", base::Duration(0), "zero duration default");
  // The default is printed in short duration form, so -1500 milliseconds appears as -1.5s.
  fs.Duration("back", milliseconds(-1500), "negative default");
  // Booleans have no type word, but "  -public" is longer than 4 bytes, so the help moves to the
  // next line.
  fs.Bool("public", false, "make it public");
  fs.Bool("x", false, "one letter bool");
  // "  -xy" is 5 bytes, one over the limit for keeping the help on the same line, while "  -x"
  // above is exactly 4.
  fs.Bool("xy", true, "two letter bool");
  // The limit counts the type word too: "  -k int" is 8 bytes, so a one-letter name is not enough
  // to keep the help on the line.
  fs.Int("k", -3, "one letter int");
  // String defaults are printed quoted, with the inner quotes and the tab written as escapes. The
  // backquoted word happens to be "default", which therefore becomes the type word.
  fs.String("q", "say \"hi\"\t", "quoted `default`");
  // The line break inside the help is followed by the same indent as the first line, so both lines
  // align.
  fs.String("multi", "", "first line\nsecond line");
  // An empty pair gives an empty type word. Removing both backquotes leaves two spaces in "a
  // empty pair".
  fs.Bool("b", false, "a `` empty pair");
  // A backquote without a partner is ordinary text: it is printed as it stands, and the type word
  // falls back to "string".
  fs.String("one", "", "only `one backquote");
  fs.String("Z", "", "upper case sorts first");
  // Names sort by unsigned byte value, so this one, starting with 0xC3 (195), comes after "xy",
  // whose "x" is 120.
  fs.String("\xc3\xa9", "", "non-ascii name");
  Status st = fs.Parse({"-nope"});
  ASSERT_FALSE(st.ok());
  // An undefined flag is used to trigger the output, so the block is checked as a user sees it,
  // directly after the error line.
  EXPECT_EQ(err.str(),
            "flag provided but not defined: -nope\n"
            "Usage of export add:\n"
            "  -Z string\n"
            "    \tupper case sorts first\n"
            "  -b\ta  empty pair\n"
            "  -back duration\n"
            "    \tnegative default (default -1.5s)\n"
            "  -container meldrunctl containers\n"
            "    \tcontainer name as listed by meldrunctl containers\n"
            "  -daemon string\n"
            "    \tuser/daemon\n"
            "  -k int\n"
            "    \tone letter int (default -3)\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -one string\n"
            "    \tonly `one backquote\n"
            "  -port int\n"
            "    \tcontainer port\n"
            "  -public\n"
            "    \tmake it public\n"
            "  -q default\n"
            "    \tquoted default (default \"say \\\"hi\\\"\\t\")\n"
            "  -wait duration\n"
            "    \tzero duration default\n"
            "  -x\tone letter bool\n"
            "  -xy\n"
            "    \ttwo letter bool (default true)\n"
            "  -\xc3\xa9 string\n"
            "    \tnon-ascii name\n");
  // The same block on request, and as text.
  std::ostringstream err2;
  DemoFlags f(err2);
  // Returns the text without writing it. The check on err2 after Usage() would find two blocks if
  // this call had printed as well.
  EXPECT_EQ(f.fs.UsageText(), kDemoUsage);
  f.fs.Usage();
  EXPECT_EQ(err2.str(), kDemoUsage);
  // sizeof counts the terminating NUL, so it gives 14 + 1 = 15, which equals the 14 characters of
  // the header plus its newline. What remains is the block without its first line.
  EXPECT_EQ(f.fs.DefaultsText(), std::string(kDemoUsage).substr(sizeof("Usage of demo:")));
}

// A set with no name gets the header "Usage:" in place of "Usage of NAME:".
TEST(FlagSetTest, UnnamedSetHeader) {
  std::ostringstream err;
  FlagSet fs("", err);
  fs.Bool("q", false, "quiet");
  EXPECT_EQ(fs.UsageText(), "Usage:\n  -q\tquiet\n");
}

// The death test runs the statement in a child process, so the abort does not end the test
// program, and matches the message against the child's stderr.
TEST(FlagSetDeathTest, RedefinitionAborts) {
  std::ostringstream err;
  FlagSet fs("x", err);
  fs.Int("n", 0, "");
  // The second declaration has another type, which shows that names are shared across all flag
  // types in a set.
  EXPECT_DEATH(fs.String("n", "", ""), "flag redefined: n");
}

// Expected results from Go's strconv.ParseInt and ParseBool.
TEST(ParseIntTest, BasesAndErrors) {
  const struct {
    const char* in;
    // Base 0 lets the prefix choose the base and permits underscores between digits. A fixed base
    // does neither: "010" in base 10 is 10, and "1_0" in base 10 is a parse error.
    int base;
    bool ok;
    // Compared only when ok is true; failing rows put 0 here as filler. The negative limit reaches
    // one further than the positive one, so "-0x8000000000000000" is accepted while the same
    // digits without the sign are out of range.
    int64_t want;
    // Tells bad syntax from overflow. The last row is 2^64, one more than even an unsigned 64-bit
    // value can hold, and must still be reported as out of range.
    const char* err;
  } cases[] = {
      {"0", 0, true, 0, ""},
      {"-0", 0, true, 0, ""},
      {"0x7fffffffffffffff", 0, true, kMaxInt, ""},
      {"-0x8000000000000000", 0, true, kMinInt, ""},
      {"0x8000000000000000", 0, false, 0, "value out of range"},
      {"0B11", 0, true, 3, ""},
      {"0O17", 0, true, 15, ""},
      {"0X1f", 0, true, 31, ""},
      {"0x", 0, false, 0, "parse error"},
      {"0b2", 0, false, 0, "parse error"},
      {"0_7", 0, true, 7, ""},
      {"1_", 0, false, 0, "parse error"},
      {"0x_", 0, false, 0, "parse error"},
      {"1_0", 10, false, 0, "parse error"},
      {"010", 10, true, 10, ""},
      {"ff", 16, true, 255, ""},
      {"-", 0, false, 0, "parse error"},
      {"+", 0, false, 0, "parse error"},
      {" 1", 0, false, 0, "parse error"},
      {"18446744073709551616", 0, false, 0, "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base);
    if (c.ok) {
      // Stops the test before *r is read, since a failed result holds no value.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
  // These lists cover the accepted spellings one by one. Matching is exact and not
  // case-insensitive.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Mixed case, other numbers and words like "yes" are refused, and a leading space is not
  // trimmed.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"})
    EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

}  // namespace
}  // namespace base::cli
