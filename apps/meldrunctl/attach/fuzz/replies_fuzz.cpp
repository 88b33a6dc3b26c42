// Fuzz entry: the mesh client's reading of the Console's replies on the
// control stream: every envelope of the input (as the stream's codec reads
// it) goes through the hello reply's check, a request's reply check (a
// mint_join_token asked for, its reply decoded), and the workstation list's.
// Every error must be fit for a terminal whatever the Console wrote.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attach/control.h"
#include "internal.h"
#include "mesh/internal.h"
#include "base/termtext.h"
#include "proto/proto.h"

namespace {

class Bytes : public proto::ReadWriter {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == n_) return base::EndOfFile();
    size_t k = std::min({buf.size(), n_ - off_, size_t{97}});
    std::memcpy(buf.data(), d_ + off_, k);
    off_ += k;
    return k;
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }

 private:
  const uint8_t* d_;
  size_t n_, off_ = 0;
};

void CheckMessage(const base::Error& e) {
  if (base::HasControl(e.message())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  proto::Codec codec(in);
  for (int i = 0; i < 64; i++) {
    auto env = codec.Recv();
    if (!env.ok()) break;
    auto hello = mesh::CheckHelloReply(*env);
    if (!hello.ok()) CheckMessage(hello.error());
    proto::JoinTokenOK token;
    base::Status st = attach::checkReply(*env, proto::kTypeMintJoinToken, proto::kTypeJoinTokenOK,
                                         [&](const proto::Envelope& e) { return e.Unmarshal(token); });
    if (!st.ok()) CheckMessage(st.error());
    auto list = attach::checkListReply(*env);
    if (!list.ok()) CheckMessage(list.error());
  }
  return 0;
}
