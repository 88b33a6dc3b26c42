// HttpTransport: meldrunctl's one HTTP exchange over libcurl, used by the
// Console client and by the browser login. One request, one answer; no curl
// type leaves the client library.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace client {

struct HttpRequest {
  std::string method;  // GET, POST, PATCH, DELETE
  std::string url;
  std::string authorization;        // the whole header value; empty: no header
  std::optional<std::string> body;  // present: sent as application/json
  bool http1 = false;               // speak HTTP/1.1 only (no HTTP/2 over TLS)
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
  // the body was read); the answer holds what came before it. Its text is
  // the cause alone, as for Do's errors.
  std::optional<base::Error> body_error;
};

// HttpTransport performs requests one at a time, reusing connections. Not
// safe for concurrent use.
class HttpTransport {
 public:
  // timeout is the total time-out of each request: connecting, sending,
  // redirects and reading the whole answer; zero: none (the request waits
  // until the server answers or the context ends).
  explicit HttpTransport(std::chrono::milliseconds timeout);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Do sends req and reads the answer within the total time-out, or until
  // ctx ends: then the request is abandoned at once and ctx's error (kind
  // kCanceled or kDeadlineExceeded) returned. The background context never
  // ends, so a request under it is ended only by its time-out (or by a
  // signal's default action).
  //
  // A failure before a status line arrives (connect, resolve, TLS,
  // time-out, a body that cannot be sent) is an Error holding the cause
  // alone ("timeout after 10s", "connect: connection refused"); callers
  // name the request themselves. A time-out has kind kTimeout.
  base::Result<HttpAnswer> Do(const base::Context& ctx, const HttpRequest& req, BodyLimits limits);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
