// What the mesh library shares with its tests only.
#pragma once

#include "base/error.h"
#include "proto/proto.h"

namespace mesh {

// CheckHelloReply interprets the envelope that answers a hello. Errors:
// "console rejected session: <code>: <message>", "unexpected reply <type>
// to hello".
base::Result<proto::HelloOK> CheckHelloReply(const proto::Envelope& env);

}  // namespace mesh
