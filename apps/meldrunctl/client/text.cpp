#include "text.h"

#include "base/urltext.h"

namespace client::internal {

std::string RedactURL(std::string_view url) {
  return base::RedactURL(url);
}

}  // namespace client::internal
