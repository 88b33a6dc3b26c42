// Query strings of the Console API.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client::internal {

// QueryEscape escapes s as one query component: letters, digits and "-_.~"
// stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// EncodeQuery joins name=value pairs with "&", names in lexical (byte) order
// (pairs of one name keep their order), names and values escaped.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace client::internal
