// Fuzz entry point: the name a peer's leaf certificate claims, decoded the
// way the identity check does once the signature has been verified. The
// input is one DER certificate; no signature is checked here, so every
// subject the decoder may meet is reachable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto crt = tlsutil::internal::parseCert(tlsutil::Bytes(data, data + size));
  if (!crt.ok()) return 0;
  std::string cn = tlsutil::internal::commonName(crt.value().get());
  // A decoded name never outgrows its certificate by more than the widest
  // conversion (one UTF-16 unit to three bytes of UTF-8).
  if (cn.size() > 2 * size) __builtin_trap();
  return 0;
}
