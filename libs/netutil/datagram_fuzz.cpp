// Fuzz entry point for ReadDatagram: the first byte picks the reader's
// buffer size class and how the stream chops its bytes, the rest is the
// stream. Frames are read until an error; every result must be consistent
// with the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_stream.h"
#include "netutil/netutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const size_t kBufSizes[] = {0, 1, 3, 16, 255, 256, 4096, 65535};
  const size_t buf_size = kBufSizes[data[0] & 7];
  const size_t max_read = (data[0] >> 3) + 1;  // 1 to 32 bytes per read
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  netutil::testing::FakeStream r({.max_read = max_read});
  r.Feed(input);
  r.End();
  std::vector<uint8_t> buf(buf_size);
  size_t off = 0;  // start of the next frame in input
  for (;;) {
    auto n = netutil::ReadDatagram(r, buf);
    const size_t left = input.size() - off;
    if (!n.ok()) {
      const auto& e = n.error();
      if (left == 0) {
        if (!e.Is(base::ErrorKind::kEndOfFile) || e.Is(base::ErrorKind::kUnexpectedEndOfFile))
          abort();
      } else if (left < 2) {
        if (!e.Is(base::ErrorKind::kUnexpectedEndOfFile)) abort();
      } else {
        const size_t len =
            size_t{static_cast<uint8_t>(input[off])} << 8 | static_cast<uint8_t>(input[off + 1]);
        if (len > buf_size) {
          // Only the length was consumed.
          if (!e.Is(base::ErrorKind::kInvalid) || r.Unread() != input.substr(off + 2)) abort();
        } else if (left - 2 >= len || !e.Is(base::ErrorKind::kUnexpectedEndOfFile)) {
          abort();
        }
      }
      return 0;
    }
    if (left < 2) abort();
    const size_t len =
        size_t{static_cast<uint8_t>(input[off])} << 8 | static_cast<uint8_t>(input[off + 1]);
    if (*n != len || len > buf_size || left - 2 < len) abort();
    if (input.compare(off + 2, len, reinterpret_cast<const char*>(buf.data()), len) != 0) abort();
    off += 2 + len;
  }
}
