#include <vector>

#include "base/thread.h"
#include "netutil/netutil.h"

namespace netutil {

namespace {

// Big enough that a bulk transfer costs few calls per MiB, small enough
// that two per splice (one per direction) stay cheap with many splices.
constexpr size_t kCopyBuffer = 64 * 1024;

// Copies src to dst until src ends or either side fails, then ends dst's
// sending direction: a half-close where dst has one, else a full Close.
void copyThenCloseWrite(mux::Stream& dst, mux::Stream& src) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = src.Read(buf);
    if (!n.ok()) break;
    if (!dst.Write(std::span<const uint8_t>(buf).first(*n)).ok()) break;
  }
  if (dst.CanCloseWrite()) {
    (void)dst.CloseWrite();
  } else {
    (void)dst.Close();
  }
}

}  // namespace

void Splice(mux::Stream& a, mux::Stream& b) {
  auto to_a = base::Thread::Start([&] { copyThenCloseWrite(a, b); });
  if (to_a.ok()) {
    copyThenCloseWrite(b, a);
    to_a->Join();
  }
  // Without a second thread nothing can be copied safely (one direction
  // could wait forever for the other): the streams are just closed.
  (void)a.Close();
  (void)b.Close();
}

}  // namespace netutil
