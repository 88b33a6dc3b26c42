// Fuzz entry: Console answers through the same decoding the client runs on
// a success body, into every answer record, and status lines and times.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "http.h"
#include "wire.h"

namespace {

template <typename T>
void Decode(std::string_view body) {
  T out{};
  (void)client::internal::DecodeAnswer(body, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Decode<client::Topology>(in);
  Decode<client::Updates>(in);
  Decode<client::TokenReply>(in);
  Decode<client::ExposureReply>(in);
  Decode<client::Info>(in);
  Decode<std::vector<client::UserInfo>>(in);
  Decode<std::vector<client::Export>>(in);
  Decode<std::vector<client::Grant>>(in);
  Decode<std::vector<client::Exposure>>(in);
  Decode<std::vector<client::Takedown>>(in);
  Decode<std::vector<client::Report>>(in);
  Decode<std::vector<client::AuditEntry>>(in);
  Decode<std::vector<client::Usage>>(in);
  (void)client::internal::ParseTime(in);
  (void)client::internal::ParseStatusLine(in);
  (void)base::TrimSpace(in);
  return 0;
}
