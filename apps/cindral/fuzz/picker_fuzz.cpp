// Fuzz entry point for the workstation picker's readers: one row of
// `meldrunctl workstations` output and the answer typed at the prompt. A
// row's target must be its first word (no blank inside, within the buffer);
// a choice is 0 or within 1..count. No target begins with "-".
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t count = data[0] % (kPickerMax + 1);
  char line[512];
  size_t n = size - 1 < sizeof line - 1 ? size - 1 : sizeof line - 1;
  std::memcpy(line, data + 1, n);
  line[n] = '\0';
  char target[kRemoteTargetBuf];
  if (picker_parse_line(line, target, sizeof target)) {
    size_t len = std::strlen(target);
    if (len == 0 || len >= sizeof target || target[0] == '-') std::abort();
    if (std::strpbrk(target, " \t\r\n") != nullptr) std::abort();
    if (std::strstr(line, target) == nullptr) std::abort();
  }
  size_t choice = picker_parse_choice(line, count);
  if (choice > count) std::abort();
  return 0;
}
