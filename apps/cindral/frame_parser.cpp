// frame_parser: incremental decoder of daemon frames.
#include "frame_parser.h"

#include <cstdlib>
#include <cstring>

// deliver hands the gathered frame to the handler, then empties the parser.
static int deliver(frame_parser* p, frame_parser_handler handler, void* user);

// Overwrites any payload pointer without freeing it, so a parser that may hold a buffer must go
// through frame_parser_reset instead.
void frame_parser_init(frame_parser* p) {
  std::memset(p, 0, sizeof *p);
}

// free accepts null, so resetting an empty parser is harmless; the record must have been
// initialised, or a stray pointer would be freed.
void frame_parser_reset(frame_parser* p) {
  std::free(p->payload);
  frame_parser_init(p);
}

int frame_parser_header(frame_parser* p) {
  // The length is big-endian after the type byte: 12 00 40 00 00 gives 0x00400000, or 4194304.
  // Widening before the shift keeps a high byte of 0x80 or more out of the sign bit of an int.
  uint32_t size = (static_cast<uint32_t>(p->header[1]) << 24) |
                  (static_cast<uint32_t>(p->header[2]) << 16) |
                  (static_cast<uint32_t>(p->header[3]) << 8) | static_cast<uint32_t>(p->header[4]);
  if (size > MaxFrame) return FRAME_PARSER_TOO_LARGE;
  p->size = size;
  p->received = 0;
  return FRAME_PARSER_OK;
}

// reserve makes room for need payload bytes (need <= size). The buffer at
// least doubles when it grows, so a frame arriving in small pieces is
// copied O(size) times in all, and it never outgrows the announced size.
static int reserve(frame_parser* p, uint32_t need) {
  if (need <= p->capacity) return FRAME_PARSER_OK;
  constexpr uint32_t kMinCapacity = 256;
  // Comparing with half of size also keeps the doubling from overflowing. With size 1000, needs of
  // 10, 300 and 600 give capacities of 256, 512 and 1000.
  uint32_t cap = p->capacity > p->size / 2 ? p->size : p->capacity * 2;
  if (cap < kMinCapacity) cap = kMinCapacity;
  if (cap < need) cap = need;
  // This clamp comes last so that it also trims the minimum: a 5-byte frame gets 5 bytes, not 256.
  if (cap > p->size) cap = p->size;
  void* grown = std::realloc(p->payload, cap);
  // A failed realloc leaves the old block allocated and still owned by p->payload; the reset in
  // frame_parser_feed frees it.
  if (grown == nullptr) return FRAME_PARSER_NO_MEMORY;
  p->payload = static_cast<uint8_t*>(grown);
  p->capacity = cap;
  return FRAME_PARSER_OK;
}

static int deliver(frame_parser* p, frame_parser_handler handler, void* user) {
  bool keep_going = handler(user, p->header[0], p->payload, p->size);
  frame_parser_reset(p);
  return keep_going ? FRAME_PARSER_OK : FRAME_PARSER_REFUSED;
}

int frame_parser_feed(frame_parser* p, const uint8_t* bytes, size_t n, frame_parser_handler handler,
                      void* user) {
  if (p == nullptr || (bytes == nullptr && n > 0) || handler == nullptr)
    return FRAME_PARSER_BAD_ARGS;
  size_t off = 0;
  while (off < n) {
    if (p->header_count < kFrameHeaderLen) {
      size_t want = kFrameHeaderLen - p->header_count;
      size_t take = n - off < want ? n - off : want;
      std::memcpy(p->header + p->header_count, bytes + off, take);
      p->header_count = static_cast<uint8_t>(p->header_count + take);
      off += take;
      if (p->header_count < kFrameHeaderLen) break;
      int rc = frame_parser_header(p);
      if (rc != FRAME_PARSER_OK) {
        frame_parser_reset(p);
        return rc;
      }
      if (p->size == 0) {
        int d = deliver(p, handler, user);
        if (d != FRAME_PARSER_OK) return d;
        continue;
      }
    }
    size_t want = p->size - p->received;
    size_t take = n - off < want ? n - off : want;
    if (take == 0) break;  // the read ended right after the header
    if (int rc = reserve(p, p->received + static_cast<uint32_t>(take)); rc != FRAME_PARSER_OK) {
      frame_parser_reset(p);
      return rc;
    }
    std::memcpy(p->payload + p->received, bytes + off, take);
    p->received += static_cast<uint32_t>(take);
    off += take;
    if (p->received == p->size) {
      int d = deliver(p, handler, user);
      if (d != FRAME_PARSER_OK) return d;
    }
  }
  return FRAME_PARSER_OK;
}

bool frame_parser_finish(const frame_parser* p) {
  // header_count stays at 5 while the payload arrives and drops to 0 on reset, so this covers both
  // phases.
  return p->header_count > 0;
}
