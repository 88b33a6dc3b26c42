/*
 * Converts bytes to padded standard base64 and back. Both directions work on groups of four
 * characters and three bytes, packed into one 24-bit number. The decoder skips line breaks
 * anywhere, requires full padding, and reports bad input with a byte offset.
 */
#include "base/base64.h"

#include <optional>

namespace base {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet table; -1 covers line breaks and '=', which the decoder sorts out
// itself.
int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error CorruptBase64(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at), ErrorKind::kInvalid);
}
}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out;
  // Exact output size: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One or two bytes remain. A lone 0x4D becomes 0x4D0000, whose top two sextets are 19 and 16,
  // giving "TQ==".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Follows Go's encoding/base64 StdEncoding.Decode quantum by quantum, so the
// same inputs fail at the same offsets.
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view src) {
  std::vector<std::uint8_t> out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  auto nl = [&](std::size_t k) { return src[k] == '\n' || src[k] == '\r'; };
  while (si < src.size()) {
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool done = false;
    std::optional<Error> err;
    for (int j = 0; j < 4; j++) {
      if (si == src.size()) {
        // Input ended between groups, possibly after trailing line breaks, so it is complete.
        if (j == 0) return out;
        return CorruptBase64(si - static_cast<std::size_t>(j));
      }
      auto in = static_cast<unsigned char>(src[si]);
      si++;
      int v = B64Value(in);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's increment, so a line break uses up no slot of the group.
        j--;
        continue;
      }
      if (in != '=') return CorruptBase64(si - 1);
      // Padding: the end of the data.
      if (j == 0 || j == 1) return CorruptBase64(si - 1);
      if (j == 2) {
        while (si < src.size() && nl(si)) si++;
        // "TQ=" lacks its second '=' and fails at offset 3, the end of the input.
        if (si == src.size()) return CorruptBase64(src.size());
        if (src[si] != '=') return CorruptBase64(si - 1);
        si++;
      }
      while (si < src.size() && nl(si)) si++;
      // Only line breaks may follow the padding: "TQ==TQ==" fails at offset 4.
      if (si < src.size()) err = CorruptBase64(si);
      // Two characters carry one byte and three carry two. Bits that do not fill a byte are
      // dropped, so "TR==" also gives 0x4D.
      dlen = j;
      done = true;
      break;
    }
    std::uint32_t val =
        (static_cast<std::uint32_t>(dbuf[0]) << 18) | (static_cast<std::uint32_t>(dbuf[1]) << 12) |
        (static_cast<std::uint32_t>(dbuf[2]) << 6) | static_cast<std::uint32_t>(dbuf[3]);
    if (dlen >= 2) out.push_back(static_cast<std::uint8_t>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<std::uint8_t>(val >> 8));
    if (dlen >= 4) out.push_back(static_cast<std::uint8_t>(val));
    if (err) return *err;
    if (done) break;
  }
  return out;
}

}  // namespace base
