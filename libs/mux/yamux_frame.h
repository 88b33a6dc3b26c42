// yamux frames: a 12-byte header (version, type, flags, stream ID, length,
// all big-endian) and, for data frames, `length` payload bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace mux::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flags : uint16_t {
  kSYN = 0x1,
  kACK = 0x2,
  kFIN = 0x4,
  kRST = 0x8,
};

enum GoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtocolError = 1,
  kGoAwayInternalError = 2,
};

// The initial (and, with our settings, maximum) receive window of a stream.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Header {
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);

// Decodes a header; a bad version or an unknown type is a protocol error
// that ends the session.
base::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in);

}  // namespace mux::yamux
