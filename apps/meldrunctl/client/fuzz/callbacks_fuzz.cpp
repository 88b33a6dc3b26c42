// Fuzz entry: the transfer callbacks as libcurl drives them, header lines
// and body pieces in any order, with any body limits. The body must never
// pass the limit of the answer's status, must hold exactly the bytes taken,
// and a piece that passes the limit must stop the transfer.
//
// Input: success and failure limits (u16 big-endian each), then records of
// a kind byte, a length byte and that many bytes: an odd kind is a header
// line, an even one a body piece; bit 1 picks how libcurl splits the length
// into size and count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http.h"

using client::internal::Exchange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Exchange ex;
  ex.limits.success = (size_t(data[0]) << 8) | data[1];
  ex.limits.failure = (size_t(data[2]) << 8) | data[3];
  data += 4;
  size -= 4;
  while (size >= 2 && !ex.stopped) {
    uint8_t kind = data[0];
    size_t len = data[1];
    data += 2;
    size -= 2;
    if (len > size) len = size;
    std::string piece(reinterpret_cast<const char*>(data), len);
    data += len;
    size -= len;
    // libcurl passes size 1; a caller passing the length as the size must
    // be handled the same.
    size_t sz = (kind & 2) && len > 0 ? len : 1;
    size_t count = (kind & 2) && len > 0 ? 1 : len;

    if (kind & 1) {
      std::string body_before = ex.answer.body;
      int code_before = ex.answer.code;
      if (client::internal::OnHeader(piece.data(), sz, count, &ex) != len) std::abort();
      // Only a status line changes the answer, and it starts a new body.
      if (ex.answer.code == code_before && ex.answer.body != body_before &&
          !ex.answer.body.empty()) {
        std::abort();
      }
      continue;
    }

    std::string before = ex.answer.body;
    size_t limit = ex.answer.code >= 300 ? ex.limits.failure : ex.limits.success;
    size_t got = client::internal::OnBody(piece.data(), sz, count, &ex);
    const std::string& body = ex.answer.body;
    if (body.size() > limit) std::abort();
    if (body.compare(0, before.size(), before) != 0) std::abort();  // kept bytes stay
    if (got == len) {
      if (ex.stopped || body != before + piece) std::abort();
    } else if (got == 0) {
      if (!ex.stopped || !ex.answer.truncated || body.size() != limit) std::abort();
      if (before.size() + len <= limit) std::abort();  // stopped below the limit
      if (body != before + piece.substr(0, limit - before.size())) std::abort();
    } else {
      std::abort();
    }
  }
  return 0;
}
