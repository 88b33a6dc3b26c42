// Name lookups for the dialers and the peer transport.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace mux {

// NameLookup turns a host name into IP address texts ("192.0.2.7",
// "2001:db8::1"), blocking as long as the resolver takes. It never sees an
// IP address: those are parsed without it. It runs on a thread of its own
// that a caller whose context ends leaves behind, so it must own (or share)
// everything it uses.
using NameLookup = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver. Fails with "lookup <host>: <reason>".
base::Result<std::vector<std::string>> SystemNameLookup(const std::string& host);

}  // namespace mux
