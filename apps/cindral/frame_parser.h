// frame_parser: incremental decoder of daemon frames for the raw attach
// loop. Bytes go in as they arrive, split anywhere; each complete frame is
// handed to a callback exactly once, in order. It does no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg.h"

// frame_parser is the parser state. A zeroed record is the empty state. The
// parser owns payload; a handler sees it only during the call that delivers
// it.
struct frame_parser {
  uint8_t header[kFrameHeaderLen];
  uint8_t header_count;  // header bytes gathered, 0 to 5
  uint8_t* payload;      // grows with the bytes received, never past size
  uint32_t size;         // announced payload length
  uint32_t received;     // payload bytes gathered so far
  uint32_t capacity;     // bytes allocated at payload
};

// Results of frame_parser_feed.
enum {
  FRAME_PARSER_OK = 0,         // all input consumed
  FRAME_PARSER_BAD_ARGS = 1,   // bytes null with n > 0, or handler null
  FRAME_PARSER_TOO_LARGE = 2,  // a header announced more than MaxFrame
  FRAME_PARSER_NO_MEMORY = 3,  // the payload buffer could not be grown
  FRAME_PARSER_REFUSED = 4,    // the handler returned false
};

// frame_parser_handler receives one frame. payload is null when length is
// 0. Returning false stops the feed with FRAME_PARSER_REFUSED.
typedef bool (*frame_parser_handler)(void* user, uint8_t type, const uint8_t* payload,
                                     uint32_t length);

// frame_parser_init zeroes the record.
void frame_parser_init(frame_parser* p);
// frame_parser_reset frees the payload buffer and zeroes the record.
void frame_parser_reset(frame_parser* p);
// frame_parser_feed consumes n bytes, calling handler once per complete
// frame. Returns one of the FRAME_PARSER_ codes. After TOO_LARGE, NO_MEMORY
// or REFUSED the parser is empty again and the rest of this call's bytes
// are dropped; after BAD_ARGS it is untouched.
int frame_parser_feed(frame_parser* p, const uint8_t* bytes, size_t n, frame_parser_handler handler,
                      void* user);
// frame_parser_header decodes the five gathered header bytes: sets size.
// Nothing is allocated yet: the payload buffer grows as bytes arrive, so a
// header announcing a large frame costs nothing until its payload comes.
// Returns FRAME_PARSER_OK or TOO_LARGE; it does not reset on failure.
int frame_parser_header(frame_parser* p);
// frame_parser_finish reports whether a frame is partly received.
bool frame_parser_finish(const frame_parser* p);
