#include "text.h"

namespace client::internal {

std::string RedactURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t auth = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  // The user information ends at the authority's last "@"; its password
  // starts after its first ":".
  const size_t at = url.substr(auth, auth_end - auth).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = url.substr(auth, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth + colon + 1));
  out += "xxxxx";
  out += url.substr(auth + at);
  return out;
}

}  // namespace client::internal
