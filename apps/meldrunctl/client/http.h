// The parts of the HTTP transport (client/http.h) that its fuzz targets
// and tests reach: libcurl's callbacks and the status line. Internal to the
// client library; no curl type leaves http.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/http.h"

namespace client::internal {

// Exchange is the state libcurl's callbacks share during one transfer.
struct Exchange {
  BodyLimits limits;
  HttpAnswer answer;
  bool stopped = false;  // we ended the transfer at the body limit
};

// OnHeader and OnBody are the transfer's header and body callbacks
// (libcurl's signature; user is the Exchange). OnHeader takes one header
// line: a status line starts a new answer. OnBody keeps the body up to the
// limit of the answer's status and ends the transfer (returns 0, marks the
// answer truncated) at the first byte beyond it.
size_t OnHeader(char* data, size_t size, size_t n, void* user);
size_t OnBody(char* data, size_t size, size_t n, void* user);

// StatusText is the standard reason phrase of code, or "" when it has none.
std::string_view StatusText(int code);

// ParseStatusLine reads "HTTP/1.1 404 Not Found" into its code and status
// text ("404 Not Found"); a line without reason phrase gets the standard
// one. nullopt when the line is not a status line.
std::optional<std::pair<int, std::string>> ParseStatusLine(std::string_view line);

}  // namespace client::internal
