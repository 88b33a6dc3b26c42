// Fuzz entry point: PEM text as found in key, certificate and CA files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tlsutil/tlsutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  while (auto block = tlsutil::DecodePEM(rest, &rest)) {
    if (rest.size() >= text.size()) __builtin_trap();  // every block must consume input
    auto again = tlsutil::DecodePEM(tlsutil::EncodePEM(block->Type, block->Bytes));
    if (block->Type.find('\n') == std::string_view::npos &&
        (!again || again->Bytes != block->Bytes)) {
      __builtin_trap();  // what we decode, we encode back
    }
  }
  (void)tlsutil::PoolFromPEM(text);
  return 0;
}
