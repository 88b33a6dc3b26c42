// Fuzz entry point for the text parsers people feed with their own words:
// the flag parser, durations, quoting and the tab writer. The input is split
// at NUL bytes into command-line words.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/cli/flags.h"
#include "base/cli/tabwriter.h"
#include "base/duration.h"
#include "base/quote.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// A quoted text is valid UTF-8 with no control bytes, wrapped in quotes.
void CheckQuoted(const std::string& q) {
  Require(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  std::string_view s(q);
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    Require(!(d.rune == 0xFFFD && d.size == 1));
    Require(d.rune >= 0x20 && d.rune != 0x7F);
    s.remove_prefix(d.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      words.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }

  std::ostringstream err;
  base::cli::FlagSet fs("fuzz", err);
  fs.String("s", "", "a string `word`");
  fs.Int("n", 7, "an int");
  fs.Duration("d", std::chrono::seconds(1), "a duration");
  fs.Bool("b", false, "a bool");
  base::Status st = fs.Parse(words);
  Require(fs.Args().size() <= words.size());
  if (!st.ok()) Require(!err.str().empty());

  for (const std::string& w : words) {
    CheckQuoted(base::Quote(w));
    auto d = base::ParseDuration(w);
    if (d.ok()) {
      auto back = base::ParseDuration(base::FormatDuration(*d));
      Require(back.ok() && *back == *d);
    }
    (void)base::cli::ParseInt(w, 0);
  }

  std::string out;
  base::cli::TabWriter tw([&](std::string_view s) -> base::Status {
    out += s;
    return base::Ok();
  });
  tw.Write(input);
  Require(tw.Flush().ok());
  return 0;
}
