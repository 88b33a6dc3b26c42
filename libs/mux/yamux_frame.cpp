/*
 * Writes a Header as its 12 wire bytes and reads it back, shifting byte by byte so the host's byte
 * order plays no part; decoding checks only version and type.
 */
#include "yamux_frame.h"

namespace mux::yamux {

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = kVersion;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; i++) {
    // Most significant byte first: length 0x40000 becomes 0, 4, 0, 0.
    out[4 + i] = static_cast<uint8_t>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
}

base::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  if (in[0] != kVersion) {
    return base::Errorf(base::ErrorKind::kInvalid, "yamux: invalid protocol version {}", in[0]);
  }
  // kGoAway is the highest type, so this bound keeps the cast below on a named value.
  if (in[1] > static_cast<uint8_t>(Type::kGoAway)) {
    return base::Errorf(base::ErrorKind::kInvalid, "yamux: invalid message type {}", in[1]);
  }
  Header h;
  h.type = static_cast<Type>(in[1]);
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = (uint32_t{in[4]} << 24) | (uint32_t{in[5]} << 16) | (uint32_t{in[6]} << 8) | in[7];
  h.length = (uint32_t{in[8]} << 24) | (uint32_t{in[9]} << 16) | (uint32_t{in[10]} << 8) | in[11];
  return h;
}

}  // namespace mux::yamux
