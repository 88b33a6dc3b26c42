// The -json documents of the listings, built from the Console's answers as
// it sent them (Client::GetJSON): members, their order, members this client
// does not know, time zones and number texts all kept; only white space is
// dropped.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace client {

// DaemonLists picks from a topology answer one object per daemon, in the
// answer's order: its "name", then each of the named members as sent
// (absent or null as []).
base::Result<std::string> DaemonLists(std::string_view topology,
                                      std::span<const std::string_view> members);

// Member is one member of an object answer as sent; "null" when absent.
base::Result<std::string> Member(std::string_view object, std::string_view name);

// Document is the object of the given members, each a name and a JSON text.
base::Result<std::string> Document(
    std::span<const std::pair<std::string_view, std::string_view>> members);

// JsonString is s as a JSON string.
std::string JsonString(std::string_view s);

}  // namespace client
