// The cells of the update status table.
#pragma once

#include <string>

#include "client/records.h"
#include "handlers.h"

namespace meldrunctl {

// updateState is the STATE cell of a host: "-" without update record, the
// session daemon's state prefixed "cindral:" unless it is "current",
// otherwise the mesh daemon's state.
std::string updateState(const client::Daemon& d);
// updateNote is the NOTE cell: the first of the session daemon's error, the
// sessions blocking its swap, the mesh daemon's error, the pin, auto-update
// off, and a host that cannot replace itself; else empty.
std::string updateNote(const client::Daemon& d);

}  // namespace meldrunctl
