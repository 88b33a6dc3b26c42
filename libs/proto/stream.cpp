/*
 * Builds one envelope from a type and an optional JSON payload and hands it to a Writer. The
 * payload is validated first and the envelope marshalled next, so a failure in either leaves the
 * Writer untouched.
 */
#include "proto/stream.h"

#include <fmt/format.h>

namespace proto {

namespace internal {
base::Error MarshalHeaderError(std::string_view type, const base::Error& cause) {
  return base::Wrapf(cause, "proto: marshal {} header: {}", type, cause);
}
}  // namespace internal

base::Status WriteHeaderRaw(Writer& w, std::string_view type,
                            const base::json::RawMessage* payload) {
  if (payload != nullptr && !payload->empty()) {
    base::Status valid = base::json::Valid(payload->text);
    if (!valid.ok()) return internal::MarshalHeaderError(type, valid.error());
  }
  auto line = MarshalEnvelope(type, payload);
  if (!line.ok()) {
    return base::Wrapf(line.error(), "proto: marshal {} envelope: {}", type, line.error());
  }
  auto n = w.Write(std::span(reinterpret_cast<const std::uint8_t*>(line->data()), line->size()));
  if (!n.ok()) return base::Wrapf(n.error(), "proto: write {} header: {}", type, n.error());
  // One Write must take the whole envelope; the rest is not retried, so fewer bytes count as a
  // failure.
  if (*n < line->size()) {
    base::Error e("short write");
    return base::Wrapf(e, "proto: write {} header: {}", type, e);
  }
  return base::Ok();
}

}  // namespace proto
