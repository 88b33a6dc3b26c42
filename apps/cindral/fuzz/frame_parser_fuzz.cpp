// Fuzz entry point for the raw attach loop's frame parser. The first byte
// picks how the rest is split into feeds; whatever the split, a stream that
// parses cleanly in one piece must give the same frames in pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_parser.h"

namespace {

struct Seen {
  std::vector<uint8_t> log;  // type, length, payload of each frame in turn
  bool refuse_type_ff = false;
};

bool Collect(void* user, uint8_t type, const uint8_t* payload, uint32_t length) {
  Seen* s = static_cast<Seen*>(user);
  if ((payload == nullptr) != (length == 0)) std::abort();
  s->log.push_back(type);
  for (int i = 3; i >= 0; i--) s->log.push_back(static_cast<uint8_t>(length >> (8 * i)));
  // Only a digest of big payloads, to keep the comparison cheap.
  size_t keep = length < 64 ? length : 64;
  if (keep > 0) s->log.insert(s->log.end(), payload, payload + keep);
  return !(s->refuse_type_ff && type == 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = (data[0] % 23) + 1;
  const uint8_t* in = data + 1;
  size_t n = size - 1;

  frame_parser whole;
  frame_parser_init(&whole);
  Seen a;
  int rc_whole = frame_parser_feed(&whole, in, n, Collect, &a);
  frame_parser_reset(&whole);

  frame_parser pieces;
  frame_parser_init(&pieces);
  Seen b;
  int rc_pieces = 0;
  for (size_t off = 0; off < n && rc_pieces == 0; off += step) {
    size_t take = n - off < step ? n - off : step;
    rc_pieces = frame_parser_feed(&pieces, in + off, take, Collect, &b);
  }
  frame_parser_reset(&pieces);
  if (rc_whole == 0 && (rc_pieces != 0 || a.log != b.log)) std::abort();

  // A refusing handler must leave the parser empty.
  frame_parser refusing;
  frame_parser_init(&refusing);
  Seen c;
  c.refuse_type_ff = true;
  int rc = frame_parser_feed(&refusing, in, n, Collect, &c);
  if (rc != 0 && (refusing.payload != nullptr || frame_parser_finish(&refusing))) std::abort();
  frame_parser_reset(&refusing);
  return 0;
}
