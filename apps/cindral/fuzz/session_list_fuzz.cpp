// Fuzz entry point for the session list printer. The first byte picks the
// reply type (bit 0: with titles) and the mode (bit 1: JSON). Whatever the
// daemon sends, no control character, DEL or C1 control may reach the
// output, except the line ends the printer writes itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool titles = (data[0] & 1) != 0;
  bool json = (data[0] & 2) != 0;
  uint8_t* payload = nullptr;
  if (size > 1) {
    payload = static_cast<uint8_t*>(std::malloc(size - 1));
    std::memcpy(payload, data + 1, size - 1);
  }
  control_reply reply = {titles ? msgSessionListV2 : msgSessionList, payload,
                         static_cast<uint32_t>(size - 1)};

  char* out = nullptr;
  size_t out_len = 0;
  FILE* f = open_memstream(&out, &out_len);
  if (f == nullptr) std::abort();
  int status = print_session_list(f, &reply, json);
  std::fclose(f);
  if (status != 0 && status != 1) std::abort();

  const uint8_t* o = reinterpret_cast<const uint8_t*>(out);
  for (size_t i = 0; i < out_len; i++) {
    if ((o[i] < 0x20 && o[i] != '\n') || o[i] == 0x7F) std::abort();
    if (o[i] == 0xC2 && i + 1 < out_len && o[i + 1] >= 0x80 && o[i + 1] <= 0x9F) std::abort();
    // JSON is one line.
    if (json && o[i] == '\n' && i + 1 != out_len) std::abort();
  }
  std::free(out);
  std::free(payload);
  return 0;
}
