// Fuzz entry point: targets, names and e-mail addresses as users and the
// Console send them. Whatever is accepted must check again as valid, and
// normalising is idempotent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "names/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto t = names::ParseTarget(s); t.ok()) {
    const names::Target& target = t.value();
    if (!names::ValidateDaemonName(target.Daemon).ok()) __builtin_trap();
    if (!names::ValidateName(target.App).ok()) __builtin_trap();
    std::string joined = target.DaemonKey() + "/" + target.App;
    if (joined != s) __builtin_trap();  // a target is its own text
    auto again = names::ParseTarget(joined);
    if (!again.ok() || again.value().Username != target.Username ||
        again.value().Daemon != target.Daemon || again.value().App != target.App) {
      __builtin_trap();
    }
  }

  bool name = names::ValidateName(s).ok();
  bool daemon = names::ValidateDaemonName(s).ok();
  bool host = names::ValidateHostName(s).ok();
  if (name && !daemon) __builtin_trap();  // every name is a valid daemon name
  if (host && !daemon) __builtin_trap();  // and so is every host name

  if (auto e = names::NormalizeEmail(s); e.ok()) {
    const std::string& norm = e.value();
    if (norm.empty() || norm.size() > names::kMaxEmailLen) __builtin_trap();
    auto again = names::NormalizeEmail(norm);
    if (!again.ok() || again.value() != norm) __builtin_trap();
  }

  if (auto c = names::NormalizeWorkstationColor(s); c.ok()) {
    auto again = names::NormalizeWorkstationColor(c.value());
    if (!again.ok() || again.value() != c.value()) __builtin_trap();
  }
  return 0;
}
