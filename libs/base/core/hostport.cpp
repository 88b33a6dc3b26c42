/*
 * Splits, joins and range-checks addresses purely as text, with no name lookup; splitting does not
 * look at what the port contains, so CheckPort is a separate call.
 */
#include "base/hostport.h"

namespace base {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return Error("missing ']' in address", ErrorKind::kInvalid);
    // The size test comes first, so a ']' that ends the text, as in "[::1]", never leads to an
    // index past the end.
    if (end + 1 >= addr.size() || addr[end + 1] != ':') {
      return Error("missing port in address", ErrorKind::kInvalid);
    }
    return std::make_pair(std::string(addr.substr(1, end - 1)), std::string(addr.substr(end + 2)));
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address", ErrorKind::kInvalid);
  // In "::1:9443" the first colon is at 0 and the last at 3, so an unbracketed IPv6 host is
  // refused.
  if (addr.find(':') != colon) return Error("too many colons in address", ErrorKind::kInvalid);
  return std::make_pair(std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Status CheckPort(std::string_view port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return Ok();
  }
  const size_t first = port.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "0" : port.substr(first);
  // With leading zeros gone, over five digits means over 65535; testing length first keeps
  // std::stoul from throwing on huge input.
  if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) {
    return Error("invalid port", ErrorKind::kInvalid);
  }
  return Ok();
}

}  // namespace base
