// Fuzz entry point: the certificate list a directly reached peer presents.
// Input: records of a 2-byte big-endian length and that many bytes; the
// first record is the trusted CA, the others the peer's chain, leaf first.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "peer.h"
#include "tlsutil/tlsutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tlsutil::Bytes> records;
  while (size >= 2) {
    size_t n = (size_t(data[0]) << 8) | data[1];
    data += 2;
    size -= 2;
    if (n > size) n = size;
    records.emplace_back(data, data + n);
    data += n;
    size -= n;
  }
  tlsutil::CertPool ca;
  if (!records.empty()) {
    (void)ca.AddCert(records.front());
    records.erase(records.begin());
  }
  (void)tlsutil::verifyPeerIdentity(ca, "alice/ws1")(records);
  return 0;
}
