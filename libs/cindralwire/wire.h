// The byte-level pieces of cindralwire, exposed to its tests and fuzzers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cindralwire/cindralwire.h"

namespace cindralwire {

// ServerHello is what a valid server hello says.
struct ServerHello {
  std::uint64_t Caps = 0;
  std::string Version;
};

// writeFrame sends type, length and payload in a single write.
base::Status writeFrame(ReadWriter& rw, std::uint8_t type, std::span<const std::uint8_t> payload);

struct Frame {
  std::uint8_t Type = 0;
  std::vector<std::uint8_t> Payload;
};
// readFrame reads one whole frame. Errors: the stream's (end of stream as
// kEndOfFile before the first byte, kUnexpectedEndOfFile inside a frame),
// "oversized frame (N bytes)".
base::Result<Frame> readFrame(ReadWriter& rw);

// parseServerHello checks one frame received as the server hello. Errors:
// "cindral: expected server hello, got frame 0xNN", "cindral: short server
// hello (N bytes)", "cindral: bad magic 0xNNNNNNNN", "cindral: protocol vN,
// want v0", "cindral: version capability set but no version tail",
// "cindral: malformed version tail (len N, M bytes left)".
base::Result<ServerHello> parseServerHello(std::uint8_t type, std::span<const std::uint8_t> p);

// parseSessionList reads a list payload, version 2 with titles. Errors:
// "cindral: short session list (N bytes)", "cindral: implausible session
// count N", and truncated(i) for the first record that runs past the end.
// Bytes after the last record are ignored.
base::Result<std::vector<Session>> parseSessionList(std::span<const std::uint8_t> p, bool v2);

// truncated is "cindral: truncated session record I", I counted from 0.
base::Error truncated(std::size_t index);

}  // namespace cindralwire
