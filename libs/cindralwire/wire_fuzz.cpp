// Fuzz entry point for the server hello and session list parsers and the
// exchange around them. The first byte picks what the rest is:
//   0: a server hello frame body (the second byte is the frame type);
//   1: a version 1 session list payload;  2: a version 2 one;
//   3: the daemon's side of a whole exchange (hello, then a list reply),
//      with titles asked for.
// Whatever the bytes, the parsers return a value or an error, never read
// outside the input, and keep their limits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cindralwire/cindralwire.h"
#include "wire.h"

namespace {

class Bytes : public cindralwire::ReadWriter {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ >= size_) return base::EndOfFile();
    std::size_t n = std::min(buf.size(), size_ - pos_);
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return data.size();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void CheckList(const base::Result<std::vector<cindralwire::Session>>& l, bool v2) {
  if (!l.ok()) {
    if (l.error().message().rfind("cindral: ", 0) != 0) std::abort();
    return;
  }
  if (l->size() > cindralwire::maxSessions) std::abort();
  for (const auto& s : *l) {
    if (s.HasTitle != v2 || s.Name.size() > 255 || s.Title.size() > 255) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0: {
      if (rest.empty()) return 0;
      auto h = cindralwire::parseServerHello(rest[0], rest.subspan(1));
      if (h.ok()) {
        if (h->Version.size() > cindralwire::VersionMax) std::abort();
        if (!(h->Caps & cindralwire::CapVersion) && !h->Version.empty()) std::abort();
      }
      break;
    }
    case 1:
    case 2: {
      bool v2 = (data[0] & 3) == 2;
      CheckList(cindralwire::parseSessionList(rest, v2), v2);
      break;
    }
    case 3: {
      Bytes stream(rest.data(), rest.size());
      auto c = cindralwire::Handshake(stream);
      if (!c.ok()) break;
      bool v2 = (c->Caps() & cindralwire::CapSessionTitles) != 0;
      CheckList(c->ListSessions(true), v2);
      break;
    }
  }
  return 0;
}
