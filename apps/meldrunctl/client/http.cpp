/*
 * Runs HTTP requests through libcurl, one at a time per transport, and turns each outcome into an
 * answer or an error. Do checks the URL and context, loads the library, sets up the easy handle
 * and hands it to Drive, which pumps the multi handle until the transfer or the context ends.
 * Meanwhile libcurl calls OnHeader and OnBody, which fill the Exchange on Do's stack. Do then
 * detaches the handle from everything that lives only for the call, and decides from the result
 * code and the Exchange what to return.
 */
#include "http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "curlload/curlload.h"
#include "text.h"

namespace client::internal {

namespace {

// The Console answers in well under a second; ten seconds covers a slow
// link and a busy Console without leaving a script hanging on a dead one.

// The Console is reached over plain HTTP on a trusted host or over HTTPS;
// nothing else (files, other protocols) may be reached, not even through a
// redirect.
constexpr const char* kProtocols = "http,https";

// Do calls this after LoadError has succeeded and before it makes a handle. The once flag is
// shared by the whole process, so transports on several threads initialise libcurl a single time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whole seconds print as "10s", less than a second as "250ms", and the rest as a decimal fraction
// without trailing zeros, so 1500 gives "1.5s".
std::string FormatTimeout(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  // Padding keeps the place value: 1050 leaves a remainder of 50, which becomes "050" and then
  // "05", giving "1.05s" and not "1.5s".
  frac.insert(0, 3 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

// Only the URL's side is lowered, so the prefixes passed to starts must be lower case. The cast
// matters because tolower is undefined for negative char values.
bool HasHttpScheme(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); i++) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

// Returns the full length for every line, status line or not, since libcurl takes any other count
// as a failure and ends the transfer. The data has no terminating zero, hence the view with a
// length.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // Each response (interim, redirect, proxy CONNECT, final) starts with its
  // status line; the last one seen is the final answer's.
  if (auto st = ParseStatusLine(line)) {
    ex->answer.code = st->first;
    ex->answer.status = std::move(st->second);
    // Without this, the body of an earlier response would stay in front of the final one and count
    // against its limit.
    ex->answer.body.clear();
    ex->answer.truncated = false;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Redirects count as failures here. A code of 0, before any status line, falls under the success
  // limit.
  size_t limit = ex->answer.code >= 300 ? ex->limits.failure : ex->limits.success;
  std::string& body = ex->answer.body;
  // The body never exceeds the limit, so the subtraction below cannot wrap; OnHeader keeps this
  // true by emptying the body whenever the code, and with it the limit, changes. With a limit of
  // 10 and 8 bytes held, a piece of 5 adds 2 and stops the transfer, while a piece of 2 fills the
  // body exactly and is not truncated.
  if (body.size() + len > limit) {
    body.append(data, limit - body.size());
    ex->answer.truncated = true;
    ex->stopped = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body.append(data, len);
  return len;
}

// The views point at string literals, so they stay valid for good.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// "HTTP/2 404" has no reason phrase and yields 404 with "404 Not Found"; a phrase the server did
// send is kept as it is. The text is copied, so the result does not depend on the caller's buffer.
std::optional<std::pair<int, std::string>> ParseStatusLine(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3) return std::nullopt;
  int code = 0;
  for (int i = 0; i < 3; i++) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    code = code * 10 + (rest[i] - '0');
  }
  // Refuses a code that runs on past three digits, such as "2000".
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  std::string_view reason = rest.size() > 3 ? rest.substr(4) : std::string_view();
  std::string status(rest.substr(0, 3));
  if (!reason.empty()) {
    status += ' ';
    status += reason;
  } else if (std::string_view std_text = StatusText(code); !std_text.empty()) {
    status += ' ';
    status += std_text;
  }
  return std::make_pair(code, std::move(status));
}

}  // namespace client::internal

namespace client {

using internal::Exchange;

// Both handles stay null until the first Do, so creating a transport does not load libcurl. The
// null checks in the destructor keep an unused transport from calling into the library at all.
struct HttpTransport::Impl {
  std::chrono::milliseconds timeout;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;  // holds the open connections between requests
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpTransport::HttpTransport(std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(Impl{.timeout = timeout})) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
HttpTransport::~HttpTransport() = default;

namespace {

// Drives the one transfer on m until it ends or ctx does. Returns the
// transfer's result, or nullopt when ctx ended first (the transfer is then
// abandoned). errbuf receives a multi-interface failure's text.
std::optional<CURLcode> Drive(const base::Context& ctx, CURLM* m, char* errbuf) {
  // Without a wake-up descriptor (the background context has none; or
  // none to spare) the one-second poll still notices the context's end.
  curl_waitfd wake{};
  unsigned nextra = 0;
  if (auto fd = ctx.WakeFd(); fd.ok() && *fd >= 0) {
    wake.fd = *fd;
    wake.events = CURL_WAIT_POLLIN;
    nextra = 1;
  }
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    // The multi handle carries a single transfer, so no running transfers means that one has
    // ended, and the finished message read below is its own.
    if (mc == CURLM_OK && running == 0) {
      CURLcode rc = CURLE_OK;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      return rc;
    }
    // Sleeps until a socket or the wake descriptor is ready, or one second passes. After a failed
    // perform the poll is skipped and its error is kept.
    if (mc == CURLM_OK) mc = curl_multi_poll(m, nextra ? &wake : nullptr, nextra, 1000, nullptr);
    // Checked before mc, so an ended context wins over a multi failure. A transfer that has
    // already finished returned above and wins over both.
    if (ctx.Done()) return std::nullopt;
    if (mc != CURLM_OK) {
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      return CURLE_FAILED_INIT;
    }
  }
}

}  // namespace

base::Result<HttpAnswer> HttpTransport::Do(const base::Context& ctx, const HttpRequest& req,
                                           BodyLimits limits) {
  using base::Error;
  if (!internal::HasHttpScheme(req.url)) {
    size_t colon = req.url.find("://");
    std::string scheme = colon == std::string::npos ? "" : req.url.substr(0, colon);
    return Error("unsupported protocol scheme \"" + scheme + "\"");
  }
  if (auto e = ctx.Err()) return *e;
  if (auto e = curlload::LoadError()) return Error(*e);
  internal::GlobalInit();
  if (impl_->multi == nullptr) {
    impl_->multi = curl_multi_init();
    if (impl_->multi == nullptr) return Error("cannot start the HTTP client");
  }
  if (impl_->curl == nullptr) {
    impl_->curl = curl_easy_init();
    if (impl_->curl == nullptr) return Error("cannot start the HTTP client");
  } else {
    // Forgets the previous request's options; the multi handle keeps the
    // open connections.
    curl_easy_reset(impl_->curl);
  }
  CURL* c = impl_->curl;
  // libcurl gets raw pointers to this and to errbuf, so both must outlive the transfer; the handle
  // leaves the multi handle before Do returns.
  Exchange ex;
  ex.limits = limits;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  auto add_header = [&](const std::string& h) {
    curl_slist* n = curl_slist_append(headers, h.c_str());
    // A failed append leaves the old list intact, so headers keeps its head and can still be
    // freed.
    if (n != nullptr) headers = n;
    return n != nullptr;
  };
  bool headers_ok = true;
  if (!req.authorization.empty()) headers_ok &= add_header("Authorization: " + req.authorization);
  if (req.body) headers_ok &= add_header("Content-Type: application/json");
  // No "Expect: 100-continue" round trip before larger bodies.
  headers_ok &= add_header("Expect:");
  if (!headers_ok) {
    curl_slist_free_all(headers);
    return Error("out of memory");
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Zero or a negative value sets no option, which leaves libcurl's default of no total time-out.
  if (impl_->timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  }
  if (req.http1) {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, internal::kProtocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, internal::kProtocols);
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, internal::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, internal::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" && req.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    // Covers methods such as DELETE, and a POST without a body. It replaces only the method's
    // name; a body is attached by the options below.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so
    // req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
  }

  std::optional<CURLcode> done;
  if (CURLMcode mc = curl_multi_add_handle(impl_->multi, c); mc != CURLM_OK) {
    snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
    done = CURLE_FAILED_INIT;
  } else {
    done = Drive(ctx, impl_->multi, errbuf);
    // Also abandons a transfer still in progress when the context ended, and frees the easy handle
    // for the next request.
    curl_multi_remove_handle(impl_->multi, c);
  }
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_slist_free_all(headers);
  // The easy handle outlives this call, so it must not keep pointers to the freed list or to the
  // local errbuf.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  // Drive gives nullopt only once ctx is done, so its error is there to return.
  if (!done) return *ctx.Err();
  const CURLcode rc = *done;
  // A write error with stopped set is OnBody's own stop at the limit: the answer is returned,
  // marked truncated.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.stopped)) return std::move(ex.answer);

  Error cause;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    cause = Error("timeout after " + internal::FormatTimeout(impl_->timeout),
                  base::ErrorKind::kTimeout);
  } else if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
    cause = base::SysError("connect", static_cast<int>(os_errno));
  } else {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    cause = Error(std::move(detail));
  }
  // A status line had arrived, so the caller gets the status and the partial body, with the cause
  // in body_error. A connection lost halfway through a 200 ends here, as does running past the 10
  // redirects; with code 0 there is only the error.
  if (ex.answer.code != 0) {
    ex.answer.body_error = std::move(cause);
    return std::move(ex.answer);
  }
  return cause;
}

}  // namespace client
