#include "base/urltext.h"

namespace base {

namespace {

// userinfo finds the user information of url: [start, at) with url[at] its
// closing "@". False when url has no authority or none in it.
bool userinfo(std::string_view url, size_t* start, size_t* at) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const size_t auth = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  // The user information ends at the authority's last "@".
  const size_t last = url.substr(auth, auth_end - auth).rfind('@');
  if (last == std::string_view::npos) return false;
  *start = auth;
  *at = auth + last;
  return true;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  size_t start = 0, at = 0;
  if (!userinfo(url, &start, &at)) return std::string(url);
  // The password starts after the user information's first ":".
  const size_t colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

std::string WithoutUserinfo(std::string_view url) {
  size_t start = 0, at = 0;
  if (!userinfo(url, &start, &at)) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(at + 1);
  return out;
}

}  // namespace base
