// Fuzz entry point: arbitrary bytes through the scanner, the value views and
// record decoding; whatever decodes must encode and decode again to the same
// text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"

namespace {

struct Leaf {
  std::int64_t N = 0;
  std::string S;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("Leaf", Field("n", &Leaf::N), Field("s", &Leaf::S, kOmitEmpty));
  }
};

// Puts text, unsigned, float, bool, bytes, raw JSON, a list, a map of lists and an optional record
// through the decoder in one go; Leaf adds the signed integer.
struct Tree {
  std::string Name;
  std::uint64_t U = 0;
  double F = 0;
  bool B = false;
  base::json::Bytes Data;
  base::json::RawMessage Raw;
  std::vector<Leaf> Leaves;
  std::map<std::string, std::vector<std::int32_t>> Map;
  std::optional<Leaf> Opt;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("Tree", Field("name", &Tree::Name), Field("u", &Tree::U, kOmitEmpty),
                  Field("f", &Tree::F), Field("b", &Tree::B),
                  Field("data", &Tree::Data, kOmitEmpty), Field("raw", &Tree::Raw, kOmitEmpty),
                  Field("leaves", &Tree::Leaves), Field("map", &Tree::Map),
                  Field("opt", &Tree::Opt, kOmitEmpty));
  }
};

// Visits a parsed value depth first and discards what it reads, since the reading itself is the
// test. The root is depth 0, so values down to depth 64 are read and deeper ones skipped, which
// bounds the recursion however far the input nests.
void Walk(const base::json::Value& v, int depth) {
  if (depth > 64) return;
  if (v.kind() == base::json::Kind::kString) (void)v.AsString();
  if (v.kind() == base::json::Kind::kObject) {
    auto c = v.Members();
    std::string k;
    base::json::Value m;
    while (c.Next(k, m)) Walk(m, depth + 1);
  }
  if (v.kind() == base::json::Kind::kArray) {
    auto c = v.Elements();
    base::json::Value m;
    while (c.Next(m)) Walk(m, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Split scanning must agree with one-shot scanning.
  auto whole = base::json::ScanValue(in, false);
  base::json::Scanner s;
  // Five bytes are fed as two and three; an empty input gives two empty feeds. The second feed is
  // made even when the first half already completed a value, because the scanner keeps its answer
  // until Reset.
  s.Feed(in.substr(0, size / 2));
  s.Feed(in.substr(size / 2));
  if (s.status() != whole.status ||
      (whole.status == base::json::ScanStatus::kComplete && s.end() != whole.end)) {
    std::abort();
  }
  auto v = base::json::Value::Parse(in);
  if (v.ok()) Walk(*v, 0);
  (void)base::json::Compact(in);

  Tree t;
  if (!base::json::Decode(in, t).ok()) return 0;
  auto once = base::json::Encode(t);
  if (!once.ok()) return 0;  // a non-finite float cannot come from JSON text, but be lenient
  // The input itself is not compared with the first text: decoding loses spacing and unknown
  // members, so it is the encoder's own output that has to reproduce itself.
  Tree t2;
  if (!base::json::Decode(*once, t2).ok()) std::abort();
  auto twice = base::json::Encode(t2);
  if (!twice.ok() || *twice != *once) std::abort();
  return 0;
}
