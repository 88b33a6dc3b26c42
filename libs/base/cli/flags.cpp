#include "base/cli/flags.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

#include "base/quote.h"

namespace base::cli {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char Lower(char c) {
  return static_cast<char>(c | 0x20);
}

// UnderscoreOK reports whether '_' appears only between digits or between a
// base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so 0x_1F passes while _1 fails.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { kNone, kSyntax, kRange };

// ParseUnsigned reads an unsigned 64-bit number without sign.
NumErr ParseUnsigned(std::string_view s, int base, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumErr::kSyntax;
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs a character after it. A bare 0x falls to the octal branch, where x counts
      // as digit 33 and is a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For a plain 0 nothing is left, the loop does not run and n stays 0; 017 becomes 17 in
        // base 8, that is 15.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return NumErr::kSyntax;
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, so any smaller n can be multiplied without overflow.
  const uint64_t cutoff = max / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    if (d >= static_cast<unsigned>(base)) return NumErr::kSyntax;
    // Overflow wins over a bad character further right: 99999999999999999999x returns here before
    // the x is read.
    if (n >= cutoff) {
      *out = max;
      return NumErr::kRange;
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap: 18446744073709551616 reaches
    // 18446744073709551610, and adding 6 gives 0.
    if (n1 < n) {
      *out = max;
      return NumErr::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return NumErr::kSyntax;
  *out = n;
  return NumErr::kNone;
}

std::string FormatBool(bool b) {
  return b ? "true" : "false";
}

}  // namespace

// Strips one sign, parses the magnitude as unsigned and then applies the signed limits. Base 0
// takes the base from the prefix and allows underscores; a fixed base from 2 to 36 does neither.
Result<int64_t> ParseInt(std::string_view s, int base) {
  if (s.empty()) return Error(std::string(kParseError), ErrorKind::kInvalid);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  const NumErr e = ParseUnsigned(s, base, &un);
  if (e == NumErr::kSyntax) return Error(std::string(kParseError), ErrorKind::kInvalid);
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // A negative number may reach 2^63 itself, one more than a positive one, so -9223372036854775808
  // is accepted and 9223372036854775808 is not.
  if (e == NumErr::kRange || (!neg && un >= kCutoff) || (neg && un > kCutoff)) {
    return Error(std::string(kRangeError), ErrorKind::kInvalid);
  }
  // Negating in unsigned arithmetic avoids the signed overflow that negating 2^63 would cause.
  if (neg) return static_cast<int64_t>(0 - un);
  return static_cast<int64_t>(un);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return Error(std::string(kParseError), ErrorKind::kInvalid);
}

// Entry is a declared flag and where its value lives.
struct FlagSet::Entry {
  Flag flag;
  std::string* s = nullptr;
  int64_t* i = nullptr;
  base::Duration* d = nullptr;
  bool* b = nullptr;

  // Parses v completely before it assigns, so a value that fails leaves the storage unchanged. The
  // pointer that matches flag.type must already be set.
  Status SetValue(std::string_view v) {
    switch (flag.type) {
      case Flag::Type::kString:
        *s = std::string(v);
        return Ok();
      case Flag::Type::kInt: {
        auto r = ParseInt(v, 0);
        if (!r.ok()) return std::move(r).error();
        *i = *r;
        return Ok();
      }
      case Flag::Type::kDuration: {
        // The duration parser's own text is not shown; flag errors say
        // "parse error" like the other kinds.
        auto r = ParseDuration(v);
        if (!r.ok()) return Error(std::string(kParseError), ErrorKind::kInvalid);
        *d = *r;
        return Ok();
      }
      case Flag::Type::kBool: {
        auto r = ParseBool(v);
        if (!r.ok()) return std::move(r).error();
        *b = *r;
        return Ok();
      }
    }
    return Ok();
  }
};

FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}

// Defaulted here, where Entry is complete, because the owning pointers in formal_ must be able to
// delete it.
FlagSet::~FlagSet() = default;

FlagSet::Entry& FlagSet::Declare(std::string_view name, std::string_view usage, Flag::Type type) {
  if (formal_.find(name) != formal_.end()) {
    Panic(__FILE__, __LINE__, fmt::format("{} flag redefined: {}", name_, name));
  }
  auto e = std::make_unique<Entry>();
  e->flag.name = std::string(name);
  e->flag.usage = std::string(usage);
  e->flag.type = type;
  Entry& ref = *e;
  formal_.emplace(std::string(name), std::move(e));
  return ref;
}

std::string& FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  // The entry and the caller both keep this address, so strings_ must not move its elements as it
  // grows. The same holds for the other typed stores below.
  std::string& v = strings_.emplace_back();
  StringVar(&v, name, def, usage);
  return v;
}

int64_t& FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  int64_t& v = ints_.emplace_back();
  IntVar(&v, name, def, usage);
  return v;
}

base::Duration& FlagSet::Duration(std::string_view name, base::Duration def,
                                  std::string_view usage) {
  base::Duration& v = durations_.emplace_back();
  DurationVar(&v, name, def, usage);
  return v;
}

bool& FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  bool& v = bools_.emplace_back();
  BoolVar(&v, name, def, usage);
  return v;
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                        std::string_view usage) {
  Entry& e = Declare(name, usage, Flag::Type::kString);
  *p = std::string(def);
  e.s = p;
  e.flag.def_value = std::string(def);
}

void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  Entry& e = Declare(name, usage, Flag::Type::kInt);
  *p = def;
  e.i = p;
  e.flag.def_value = std::to_string(def);
}

void FlagSet::DurationVar(base::Duration* p, std::string_view name, base::Duration def,
                          std::string_view usage) {
  Entry& e = Declare(name, usage, Flag::Type::kDuration);
  *p = def;
  e.d = p;
  e.flag.def_value = FormatDuration(def);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  Entry& e = Declare(name, usage, Flag::Type::kBool);
  *p = def;
  e.b = p;
  e.flag.def_value = FormatBool(def);
}

Error FlagSet::Fail(std::string text) {
  err_ << text << '\n';
  Usage();
  return Error(std::move(text), ErrorKind::kInvalid);
}

// Works on a copy of args; what is left in args_ at the end are the positional words. Neither the
// values nor actual_ are reset, so a second Parse adds to the first.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    bool seen = false;
    BASE_RETURN_IF_ERROR(ParseOne(&seen));
    if (!seen) return Ok();
  }
}

Status FlagSet::ParseOne(bool* seen) {
  *seen = false;
  if (args_.empty()) return Ok();
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return Ok();
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return Ok();
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + s);
  }
  // Removed only after the syntax check, so a malformed word stays in args_ while an undefined
  // flag is consumed.
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // An '=' cannot be the first character of a name.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  // Declared flags are looked up first, so a set may use h or help for itself.
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return Error("flag: help requested", ErrorKind::kHelpRequested);
    }
    return Fail("flag provided but not defined: -" + name);
  }
  Entry& e = *it->second;
  // A boolean never takes the next word: -force false sets it to true and leaves false as a
  // positional word.
  if (e.flag.type == Flag::Type::kBool) {
    if (has_value) {
      if (auto st = e.SetValue(value); !st.ok()) {
        return Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                st.error().message()));
      }
    } else {
      *e.b = true;
    }
  } else {
    // The next word is taken even when it starts with a dash, which is what makes -n -5 work.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (auto st = e.SetValue(value); !st.ok()) {
      return Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                              st.error().message()));
    }
  }
  actual_.insert(name);
  *seen = true;
  return Ok();
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    return Error(fmt::format("no such flag -{}", name), ErrorKind::kInvalid);
  }
  BASE_RETURN_IF_ERROR(it->second->SetValue(value));
  actual_.insert(std::string(name));
  return Ok();
}

// Walks formal_ and filters by actual_, so the order is not that of the command line and a
// repeated flag is visited once.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, e] : formal_) {
    if (actual_.count(name) != 0) fn(e->flag);
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, e] : formal_) fn(e->flag);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second->flag;
}

UnquotedUsage UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  if (const size_t i = usage.find('`'); i != std::string::npos) {
    if (const size_t j = usage.find('`', i + 1); j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      std::string text = usage.substr(0, i) + name + usage.substr(j + 1);
      return {std::move(name), std::move(text)};
    }
  }
  switch (flag.type) {
    case Flag::Type::kString:
      return {"string", usage};
    case Flag::Type::kInt:
      return {"int", usage};
    case Flag::Type::kDuration:
      return {"duration", usage};
    case Flag::Type::kBool:
      return {"", usage};
  }
  return {"value", usage};
}

namespace {

bool IsZeroValue(const Flag& flag) {
  switch (flag.type) {
    case Flag::Type::kString:
      return flag.def_value.empty();
    case Flag::Type::kInt:
      return flag.def_value == "0";
    case Flag::Type::kDuration:
      return flag.def_value == "0s";
    case Flag::Type::kBool:
      return flag.def_value == "false";
  }
  return false;
}

}  // namespace

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, e] : formal_) {
    const Flag& flag = e->flag;
    std::string line = "  -" + flag.name;
    UnquotedUsage u = UnquoteUsage(flag);
    if (!u.type_word.empty()) {
      line += ' ';
      line += u.type_word;
    }
    // A one-letter flag without type word keeps its help on the same line.
    if (line.size() <= 4) {
      line += '\t';
    } else {
      // Four blanks before the tab align for both 4- and 8-column tab stops.
      line += "\n    \t";
    }
    for (char c : u.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!IsZeroValue(flag)) {
      if (flag.type == Flag::Type::kString) {
        line += " (default " + Quote(flag.def_value) + ")";
      } else {
        line += " (default " + flag.def_value + ")";
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string FlagSet::UsageText() const {
  const std::string header = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return header + DefaultsText();
}

void FlagSet::PrintDefaults() const {
  err_ << DefaultsText() << std::flush;
}

void FlagSet::Usage() const {
  err_ << UsageText() << std::flush;
}

}  // namespace base::cli
