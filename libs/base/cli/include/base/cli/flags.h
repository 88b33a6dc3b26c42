// Command-line flags of one command, with the usage block generated from
// their declarations.
//
// Syntax, for every flag set:
//   -name value, -name=value, with one or two leading dashes;
//   booleans by name alone (-force) or -force=VALUE with VALUE one of
//   1 0 t f T F true false TRUE FALSE True False ("-force false" sets the
//   flag and leaves "false" as a positional word);
//   integers as ParseInt(s, 0) reads them (decimal, 0x, 0o, 0b, leading 0 for
//   octal, '_' between digits); durations as base::ParseDuration reads them.
// Parsing stops at the first word that does not start with a dash, at a
// lone "-", or after "--" (which is consumed). A later occurrence of a flag
// overrides an earlier one. "-h" and "-help" (one or two dashes) ask for
// help unless the set defines a flag of that name.
//
//   base::cli::FlagSet fs("gateway add", err);
//   auto& daemon = fs.String("daemon", "", "owning daemon `user/daemon`");
//   auto& port = fs.Int("port", 0, "host port to publish");
//   auto& ttl = fs.Duration("ttl", std::chrono::hours(1), "token lifetime");
//   BASE_RETURN_IF_ERROR(fs.Parse(args));
//   if (!fs.Visited("port")) ...;
//   for (const std::string& word : fs.Args()) ...;
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace base::cli {

// Flag describes one declared flag.
struct Flag {
  enum class Type { kString, kInt, kDuration, kBool };
  std::string name;
  std::string usage;      // help text as declared (backquotes included)
  std::string def_value;  // the default as text: "", "0", "0s", "false", ...
  Type type;
};

// FlagSet holds the flags of one command.
//
// Parse errors are written to the error stream as one line followed by the
// usage block, then returned with kind kInvalid and the same text:
//   flag provided but not defined: -NAME
//   bad flag syntax: WORD                       ("---x", "-=x")
//   flag needs an argument: -NAME
//   invalid value "VALUE" for flag -NAME: parse error
//   invalid value "VALUE" for flag -NAME: value out of range
//   invalid boolean value "VALUE" for -NAME: parse error
// (VALUE quoted as base::Quote does). Help writes only the usage block and
// returns "flag: help requested" with kind kHelpRequested.
//
// Not thread-safe; one FlagSet per command run. The references returned by
// the declaring methods stay valid as long as the FlagSet.
class FlagSet {
 public:
  // name is shown only in the usage header "Usage of NAME:".
  FlagSet(std::string name, std::ostream& err);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declaring a flag: the value starts as def and is owned by the set. A name
  // declared twice is a programming error (abort). A name in backquotes in
  // usage becomes the flag's type word in the usage block, the backquotes are
  // dropped there.
  std::string& String(std::string_view name, std::string_view def, std::string_view usage);
  int64_t& Int(std::string_view name, int64_t def, std::string_view usage);
  base::Duration& Duration(std::string_view name, base::Duration def, std::string_view usage);
  bool& Bool(std::string_view name, bool def, std::string_view usage);

  // The same, binding a caller-owned variable (which must outlive the set);
  // *p is set to def at once.
  void StringVar(std::string* p, std::string_view name, std::string_view def,
                 std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void DurationVar(base::Duration* p, std::string_view name, base::Duration def,
                   std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);

  // Parse reads the words after the command (or sub-command) words. On
  // success Args() holds the positional words. On error, values already
  // set stay set, the flag whose value was rejected keeps its previous value,
  // and Args() holds the words not yet read.
  Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th positional word, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // Visited reports whether the flag was given on the command line (by
  // Parse or Set), even when given its default value.
  bool Visited(std::string_view name) const { return actual_.count(std::string(name)) != 0; }
  // Visit calls fn for each flag that was given, in lexical order of names.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // VisitAll calls fn for every declared flag, in lexical order of names.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // The declared flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;

  // Set assigns a value as if "-name=value" had been parsed, without writing
  // anything. Errors: "no such flag -NAME", or the value's parse error
  // ("parse error" / "value out of range"), kind kInvalid.
  Status Set(std::string_view name, std::string_view value);

  // PrintDefaults writes one entry per flag, in lexical order:
  //   "  -NAME TYPEWORD\n    \tHELP (default VALUE)\n"
  // The type word is the backquoted name of the help text, else "string",
  // "int", "duration" or none for booleans. When "  -NAME TYPEWORD" is at
  // most 4 bytes the help follows after a single tab on the same line.
  // Newlines in the help are followed by "    \t". The default is shown
  // unless it is the type's zero value: strings quoted, others as text
  // (durations in short form).
  void PrintDefaults() const;
  // Usage writes "Usage of NAME:\n" and then PrintDefaults().
  void Usage() const;
  // The same texts as strings.
  std::string DefaultsText() const;
  std::string UsageText() const;

  const std::string& name() const { return name_; }

 private:
  struct Entry;
  Entry& Declare(std::string_view name, std::string_view usage, Flag::Type type);
  Status ParseOne(bool* seen);
  Error Fail(std::string text);

  std::string name_;
  std::ostream& err_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<base::Duration> durations_;
  std::deque<bool> bools_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// UnquoteUsage splits a flag's help text into the usage block's type word and
// the printed help: the first backquoted name, else the type's word.
struct UnquotedUsage {
  std::string type_word;
  std::string usage;
};
UnquotedUsage UnquoteUsage(const Flag& flag);

// ParseInt reads a signed 64-bit integer as the flag parser does, for
// handlers that read numbers from positional words. base is 0 (prefixes
// 0x/0o/0b/0 and '_' separators allowed) or 2..36 (digits only). Optional
// sign. Errors (kind kInvalid): "parse error" for bad syntax, "value out of
// range" beyond int64.
Result<int64_t> ParseInt(std::string_view s, int base);

// ParseBool reads 1 0 t f T F true false TRUE FALSE True False; anything
// else is "parse error" (kind kInvalid).
Result<bool> ParseBool(std::string_view s);

}  // namespace base::cli
