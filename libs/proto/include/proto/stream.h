// The stream header: the one envelope line that starts every data stream.
#pragma once

#include <string_view>

#include "proto/proto.h"

namespace proto {

// WriteHeader writes one envelope of the given type (payload serialised, or
// none) and its newline as the header line of a data stream, in a single
// write call; it reads nothing back, so the bytes after the newline are the
// stream's data. Errors: "proto: marshal <type> header: <cause>", "proto:
// marshal <type> envelope: <cause>", "proto: write <type> header: <cause>".
base::Status WriteHeaderRaw(Writer& w, std::string_view type,
                            const base::json::RawMessage* payload);

namespace internal {
base::Error MarshalHeaderError(std::string_view type, const base::Error& cause);
}  // namespace internal

inline base::Status WriteHeader(Writer& w, std::string_view type) {
  return WriteHeaderRaw(w, type, nullptr);
}
template <typename P>
base::Status WriteHeader(Writer& w, std::string_view type, const P& payload) {
  auto text = base::json::Encode(payload);
  if (!text.ok()) return internal::MarshalHeaderError(type, text.error());
  base::json::RawMessage raw{std::move(*text)};
  return WriteHeaderRaw(w, type, &raw);
}

// The same for any type with a Write(std::span<const std::uint8_t>) that
// returns base::Result<std::size_t> (mux::Stream, for one).
template <typename S>
requires(!std::derived_from<S, Writer> && ByteWriter<S>) base::Status
    WriteHeader(S& s, std::string_view type) {
  internal::WriterRef<S> w(s);
  return WriteHeader(static_cast<Writer&>(w), type);
}
template <typename S, typename P>
requires(!std::derived_from<S, Writer> && ByteWriter<S>) base::Status
    WriteHeader(S& s, std::string_view type, const P& payload) {
  internal::WriterRef<S> w(s);
  return WriteHeader(static_cast<Writer&>(w), type, payload);
}

}  // namespace proto
