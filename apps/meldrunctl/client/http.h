// The HTTP exchange under Client: one request, one answer, over libcurl.
// Internal to the client library; no curl type leaves http.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace client::internal {

struct HttpRequest {
  std::string method;  // GET, POST, PATCH, DELETE
  std::string url;
  std::string authorization;        // the whole header value; empty: no header
  std::optional<std::string> body;  // present: sent as application/json
};

// How much of each answer body to keep. Bodies are read up to the limit
// that applies to the final status; reading stops there and the answer is
// marked truncated.
struct BodyLimits {
  size_t success = 0;  // status below 300
  size_t failure = 0;  // status 300 or above
};

struct HttpAnswer {
  int code = 0;
  // Code and reason phrase as the server sent them ("404 Not Found"), or
  // code and the standard phrase when the server sent none.
  std::string status;
  std::string body;
  bool truncated = false;  // the body went on past the limit
  // A transport failure that happened after the status line arrived (while
  // the body was read); the answer holds what came before it.
  std::optional<base::Error> body_error;
};

// Transport performs requests one at a time, reusing connections. Not safe
// for concurrent use; a copy of a Client gets its own Transport.
class Transport {
 public:
  // timeout is the total time-out of each request: connecting, sending,
  // redirects and reading the whole answer.
  explicit Transport(std::chrono::milliseconds timeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Do sends req and reads the answer within the total time-out. A failure
  // before a status line arrives (connect, resolve, TLS, time-out, a body
  // that cannot be sent) is an Error whose text starts with the method and
  // URL; a time-out has kind kTimeout.
  base::Result<HttpAnswer> Do(const HttpRequest& req, BodyLimits limits);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
