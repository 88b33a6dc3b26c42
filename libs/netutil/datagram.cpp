#include <cstdint>

#include "netutil/netutil.h"

namespace netutil {

namespace {

// Reads exactly buf.size() bytes. A stream that ends before the first byte
// gives EOF when at_boundary (between frames) and unexpected EOF otherwise;
// one that ends after some bytes always gives unexpected EOF.
base::Status readExactly(mux::Stream& r, std::span<uint8_t> buf, bool at_boundary) {
  size_t off = 0;
  while (off < buf.size()) {
    auto n = r.Read(buf.subspan(off));
    if (!n.ok()) {
      if (!n.error().Is(base::ErrorKind::kEndOfFile)) return n.error();
      if (off == 0 && at_boundary) return base::EndOfFile();
      return base::UnexpectedEndOfFile();
    }
    off += *n;
  }
  return base::Ok();
}

}  // namespace

base::Status WriteDatagram(mux::Stream& w, std::span<const uint8_t> p) {
  if (p.size() > kMaxDatagram) {
    return base::Errorf(base::ErrorKind::kInvalid, "netutil: datagram too large ({})", p.size());
  }
  const uint8_t header[2] = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
  if (auto n = w.Write(header); !n.ok()) return n.error();
  if (auto n = w.Write(p); !n.ok()) return n.error();
  return base::Ok();
}

base::Result<size_t> ReadDatagram(mux::Stream& r, std::span<uint8_t> buf) {
  uint8_t header[2];
  BASE_RETURN_IF_ERROR(readExactly(r, header, /*at_boundary=*/true));
  const size_t len = size_t{header[0]} << 8 | header[1];
  if (len > buf.size()) {
    return base::Errorf(base::ErrorKind::kInvalid, "netutil: datagram {} exceeds buffer {}", len,
                        buf.size());
  }
  // The length has been consumed, so an end here is inside the frame even
  // before the first payload byte.
  BASE_RETURN_IF_ERROR(readExactly(r, buf.first(len), /*at_boundary=*/false));
  return len;
}

}  // namespace netutil
