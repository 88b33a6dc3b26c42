/*
 * Turns calls on a Client into HTTP requests to the Console's JSON API and turns the answers into
 * records or errors. An operation that sends texts checks them with CheckTexts first, then hands
 * method, path and encoded body to Client::Do, which adds base URL and token, runs the exchange
 * through Send, and screens status, size and JSON shape. Get and Decode build the typed record
 * from the text that Do lets through. Health and CA skip Do because they judge the status
 * differently. The transport is made on the first request and reused by that Client, while a copy
 * makes its own.
 */
#include "client/client.h"

#include <curl/curl.h>

#include <algorithm>

#include "base/quote.h"
#include "base/termtext.h"
#include "base/utf8.h"
#include "curlload/curlload.h"
#include "http.h"
#include "query.h"
#include "text.h"
#include "wire.h"

namespace client {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;
using internal::EncodeQuery;
using internal::QueryEscape;

namespace {

// What is read of an answer that is not a success: enough for a message.
constexpr size_t kErrorBodyBytes = 1024;
// The most of a health text that Health returns: a 300-byte body comes back as its first 256
// bytes.
constexpr size_t kHealthBytes = 256;
// Texts cut for a message are read this much further, so a character that
// crosses the limit is seen whole and left out (never cut in two).
constexpr size_t kUTF8Lookahead = 3;
// 1 MiB, the most that CA reads of an answer; an answer that goes on past it is returned cut to
// this length.
constexpr size_t kCABytes = 1 << 20;

template <typename T>
Result<std::string> EncodeBody(const T& v) {
  // Encoding can fail, so callers look at the result before they send; a failed encoding then
  // costs no request.
  return base::json::Encode(v);
}

// CheckTexts refuses, before any request, a text that is not valid UTF-8:
// JSON would carry it as U+FFFD and a query as its raw bytes, so the
// Console would store one name and later be asked for another.
Status CheckTexts(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [name, value] : texts) {
    // The first bad text in list order decides the message. Quote writes its bad bytes as escapes,
    // so "bad" followed by the byte 0xff is shown as "bad\xff".
    if (!base::ValidUTF8(value)) {
      return Errorf(base::ErrorKind::kInvalid, "invalid {} {}: not valid UTF-8", name,
                    base::Quote(value));
    }
  }
  return base::Ok();
}

// Send is one exchange on t; a transport failure names the request
// ("GET URL: CAUSE", the URL without credentials).
Result<HttpAnswer> Send(HttpTransport& t, const base::Context& ctx, const HttpRequest& req,
                        BodyLimits limits) {
  // Wrapping keeps the cause's kind, so a caller can still ask whether the error is a timeout or a
  // cancellation after the text has been extended.
  auto named = [&](const Error& e) {
    return Error::Wrap(e, req.method + " " + internal::RedactURL(req.url) + ": " + e.message());
  };
  Result<HttpAnswer> r = t.Do(ctx, req, limits);
  if (!r.ok()) return named(r.error());
  // Here the status arrived but the body broke off. The error stays inside the answer because
  // callers differ: Health ignores it, CA returns it, and Do looks at it only for a success whose
  // body is wanted.
  if (r->body_error) r->body_error = named(*r->body_error);
  return r;
}

}  // namespace

Client::Client(std::string base, std::string token, std::chrono::milliseconds request_timeout)
    : base_(std::move(base)), token_(std::move(token)), request_timeout_(request_timeout) {}
// Defaulted here, where HttpTransport is a complete type, as destroying the owned transport
// requires.
Client::~Client() = default;
// The transport is left out on purpose: the copy starts without one and makes its own on its first
// request. The context is taken over, so cancelling it ends requests of both.
Client::Client(const Client& other)
    : base_(other.base_),
      token_(other.token_),
      request_timeout_(other.request_timeout_),
      ctx_(other.ctx_) {}
Client& Client::operator=(const Client& other) {
  // Without this test, assigning a client to itself would drop its working transport.
  if (this != &other) {
    base_ = other.base_;
    token_ = other.token_;
    request_timeout_ = other.request_timeout_;
    ctx_ = other.ctx_;
    // The old transport was built with the previous timeout; dropping it makes the next request
    // build one with the timeout just copied.
    transport_.reset();
  }
  return *this;
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Client New(std::string base, std::string token) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Client(std::move(base), std::move(token));
}

// Made on first use with the timeout held at that moment. Creation takes no lock, so two threads
// must not make the first request on one Client together.
HttpTransport& Client::transport() {
  if (!transport_) transport_ = std::make_unique<HttpTransport>(request_timeout_);
  return *transport_;
}

// The common path of the operations that need a success status. A null answer means that the
// caller wants only the outcome; otherwise *answer is assigned as the last step, so it is
// unchanged when an error is returned. record_size is the memory one JSON object of the answer is
// reckoned to take.
Status Client::Do(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body, std::string* answer, size_t record_size) {
  HttpRequest req{method, base_ + path, "Bearer " + token_, body};
  // The first limit is for a success body, the second for an error body. With no answer wanted the
  // first is 0, so even a success body that never ends cannot hold up the call.
  BodyLimits limits{answer != nullptr ? kMaxAnswerBytes : 0, kErrorBodyBytes + kUTF8Lookahead};
  Result<HttpAnswer> r = Send(transport(), ctx_, req, limits);
  if (!r.ok()) {
    return Error::Wrap(r.error(),
                       fmt::format("console at {}: {}", internal::RedactURL(base_), r.error()));
  }
  HttpAnswer& a = *r;
  // Redirects that could be followed have been followed by now, so a 3xx seen here, such as a 302
  // without a Location, is an error like 4xx and 5xx.
  if (a.code >= 300) {
    // Status line and body are the Console's: they reach a terminal through
    // the message and must not steer it.
    const std::string_view excerpt = base::CutUTF8(a.body, kErrorBodyBytes);
    // A body that broke off is still used for the message. It is cut before it is trimmed, so
    // white space counts towards the 1,024 bytes.
    return Errorf("console: {}: {}", base::TerminalSafe(a.status),
                  base::TerminalSafe(base::TrimSpace(excerpt)));
  }
  if (answer == nullptr) return base::Ok();  // the answer is not read
  // An incomplete body is refused before any decoding, even if the part that arrived would parse.
  if (a.body_error) {
    const Error& e = *a.body_error;
    return Error::Wrap(e, fmt::format("console at {}: {}", internal::RedactURL(base_), e));
  }
  // A cut body must not reach the decoder, which would report broken JSON instead of the real
  // cause. The shift turns bytes into MiB.
  if (a.truncated) {
    return Errorf(base::ErrorKind::kInvalid, "console: answer to {} {} is larger than {} MiB",
                  method, path, kMaxAnswerBytes >> 20);
  }
  // Counted on the raw text, before decoding allocates anything: "{}," is three bytes on the wire
  // but a whole record in memory.
  const internal::JsonShape shape = internal::CountJsonShape(a.body);
  // The max keeps a record size of 0 from dividing by zero. Exactly max_objects objects still
  // pass, and an object that encloses the list counts as one of them.
  const size_t max_objects = kMaxAnswerRecordBytes / std::max<size_t>(record_size, 1);
  if (shape.objects > max_objects) {
    return Errorf(base::ErrorKind::kInvalid, "console: answer to {} {} holds more than {} objects",
                  method, path, max_objects);
  }
  // Strings have a bound of their own because a list of bare strings holds hardly any objects and
  // would pass the check above.
  if (shape.strings > kMaxAnswerStrings) {
    return Errorf(base::ErrorKind::kInvalid, "console: answer to {} {} holds more than {} strings",
                  method, path, kMaxAnswerStrings);
  }
  *answer = std::move(a.body);
  return base::Ok();
}

namespace {

// The largest record one object of a T answer decodes into.
template <typename T>
struct RecordSize {
  // Used for an answer that is a single record.
  static constexpr size_t value = sizeof(T);
};
template <typename E>
struct RecordSize<std::vector<E>> {
  // For a list, each object becomes an element. The size of the vector itself is a few pointers
  // and would allow far too many elements.
  static constexpr size_t value = sizeof(E);
};
template <>
struct RecordSize<Topology> {
  // The objects that can be numerous in a topology are its daemons, so each is reckoned as a
  // Daemon and not as the one Topology around them.
  static constexpr size_t value = sizeof(Daemon);
};

// The decoder's own text is kept to this many bytes in a message: it can
// quote what the Console sent (a number, a time text), and a whole page has
// no place in an error line.
constexpr size_t kDecodeCauseBytes = 200;

// Decode reads a success answer into out. A failure names the request whose
// answer is not the expected JSON; the decoder's error stays its cause (an
// empty answer is still EndOfFile).
template <typename T>
Status Decode(const std::string& method, const std::string& path, std::string_view body, T& out) {
  Status st = internal::DecodeAnswer(body, out);
  if (st.ok()) return st;
  const std::string& cause = st.error().message();
  std::string shown(base::CutUTF8(cause, kDecodeCauseBytes));
  // The ellipsis marks a real cut only; a cause of exactly 200 bytes is shown whole, without it.
  if (shown.size() < cause.size()) shown += "\u2026";
  return Error::Wrap(
      st.error(),
      fmt::format("console: answer to {} {} is not the expected JSON: {}", method, path, shown));
}

// Decodes a success answer into a fresh T.
template <typename T>
Result<T> Get(Client& c, const std::string& path) {
  std::string body;
  // The record size follows from T, so a new answer type that nests its records in a wrapper needs
  // its own RecordSize, as Topology has.
  BASE_RETURN_IF_ERROR(c.Do("GET", path, std::nullopt, &body, RecordSize<T>::value));
  // Value-initialised, so a number the decoder does not set is zero and not indeterminate.
  T out{};
  BASE_RETURN_IF_ERROR(Decode("GET", path, body, out));
  return out;
}

// For operations that send a record and want no answer back. It shares its name with the exchange
// on a transport; the argument types pick the overload.
template <typename B>
Status Send(Client& c, const std::string& method, const std::string& path, const B& body) {
  auto text = EncodeBody(body);
  if (!text.ok()) return std::move(text).error();
  return c.Do(method, path, *text, nullptr);
}

}  // namespace

// Goes around Do, because an answer such as 503 "degraded" is a result here and not an error. The
// empty third field means that no token is sent.
Result<std::string> Client::Health() {
  HttpRequest req{"GET", base_ + "/healthz", "", std::nullopt};
  // One limit serves success and failure alike, since the status plays no part: 256 + 3 = 259
  // bytes are read at most.
  const size_t limit = kHealthBytes + kUTF8Lookahead;
  Result<HttpAnswer> r = Send(transport(), ctx_, req, BodyLimits{limit, limit});
  if (!r.ok()) return std::move(r).error();
  // The status is not examined, and a failure while reading the body
  // leaves what was read.
  return std::string(base::TrimSpace(base::CutUTF8(r->body, kHealthBytes)));
}

// Goes around Do because only 200 will do; Do would take 201 as well. The body of an error answer
// is not read, as the message shows just the status line.
Result<std::string> Client::CA() {
  HttpRequest req{"GET", base_ + "/api/v0/ca", "Bearer " + token_, std::nullopt};
  Result<HttpAnswer> r = Send(transport(), ctx_, req, BodyLimits{kCABytes, 0});
  if (!r.ok()) return std::move(r).error();
  if (r->code != 200) return Errorf("console: {} fetching CA", base::TerminalSafe(r->status));
  if (r->body_error) return *r->body_error;
  return std::move(r->body);
}

Result<std::string> Client::BaseHost() const {
  // Has to come before the first curl call below, which needs the library to be loaded.
  if (auto e = curlload::LoadError()) return Error(*e);
  CURLU* u = curl_url();
  if (u == nullptr) return Error("parse: out of memory");
  std::string host;
  // The flag lets the parser accept schemes that libcurl itself cannot transfer; only the host is
  // wanted here.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base_.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* h = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &h, 0);
  if (rc == CURLUE_OK && h != nullptr) host = h;
  // Freed whether or not it was filled: h is still null after a failure, and curl_free accepts
  // null.
  curl_free(h);
  // A link-local literal keeps its zone ("fe80::1%eth0"): without it the
  // address cannot be dialled. The parser keeps the zone apart.
  std::string zone;
  char* z = nullptr;
  // The result is not stored in rc, because a host without a zone makes this call fail and that is
  // no error of the URL.
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_ZONEID, &z, 0) == CURLUE_OK && z != nullptr) {
    zone = z;
  }
  curl_free(z);
  curl_url_cleanup(u);
  // Looked at only after the strings and the handle are released, so both ways out leave nothing
  // allocated.
  if (rc != CURLUE_OK) {
    return Errorf(base::ErrorKind::kInvalid, "parse {}: {}",
                  base::Quote(internal::RedactURL(base_)), curl_url_strerror(rc));
  }
  // An IPv6 host comes with its brackets: "[fe80::1]" with zone "eth0" ends as "fe80::1%eth0". A
  // host that already holds a "%" gets no second zone.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!zone.empty() && host.find('%') == std::string::npos) host += "%" + zone;
  }
  return host;
}

Result<Topology> Client::Topology() {
  // Inside a member function the plain name means the method, so the record type is written with
  // its namespace. Usage, Updates and Info do the same.
  return Get<client::Topology>(*this, "/api/v0/topology");
}

Result<std::vector<UserInfo>> Client::Users() {
  return Get<std::vector<UserInfo>>(*this, "/api/v0/users");
}

Status Client::CreateUser(const std::string& username, const std::string& email) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"username", username}, {"email", email}}));
  // UserRequest takes email before username, the reverse of the parameters. Both are strings, so a
  // swap would compile unnoticed.
  return Send(*this, "POST", "/api/v0/users", internal::UserRequest{email, username});
}

Status Client::SetUserEmail(const std::string& username, const std::string& email) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"username", username}, {"email", email}}));
  return Send(*this, "PATCH", "/api/v0/users", internal::UserRequest{email, username});
}

Status Client::DeleteUser(const std::string& username) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"username", username}}));
  // A DELETE has its arguments in the query, escaped: "bob smith" is sent as username=bob+smith.
  return Do("DELETE", "/api/v0/users?" + EncodeQuery({{"username", username}}), std::nullopt,
            nullptr);
}

Result<TokenReply> Client::NewToken(const std::string& username, const std::string& daemon,
                                    const std::string& kind, std::int64_t ttl_seconds) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"username", username}, {"daemon", daemon}, {"kind", kind}}));
  // An empty kind is left out of the body, while a ttl_seconds of 0 is sent.
  auto text = EncodeBody(internal::TokenRequest{daemon, kind, ttl_seconds, username});
  if (!text.ok()) return std::move(text).error();
  std::string body;
  BASE_RETURN_IF_ERROR(Do("POST", "/api/v0/tokens", *text, &body, sizeof(TokenReply)));
  TokenReply reply;
  BASE_RETURN_IF_ERROR(Decode("POST", "/api/v0/tokens", body, reply));
  // The Console may leave the name empty; the caller then gets the name it asked for.
  if (reply.Daemon.empty()) reply.Daemon = daemon;
  return reply;
}

Status Client::RemoveDaemon(const std::string& daemon) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"daemon", daemon}}));
  return Do("DELETE", "/api/v0/daemons?" + EncodeQuery({{"daemon", daemon}}), std::nullopt,
            nullptr);
}

Status Client::AddProxyPort(const std::string& daemon, const std::string& listen,
                            const std::string& target, const std::string& proto) {
  BASE_RETURN_IF_ERROR(
      CheckTexts({{"daemon", daemon}, {"listen", listen}, {"target", target}, {"proto", proto}}));
  // The record takes proto before target, unlike the parameters.
  return Send(*this, "POST", "/api/v0/proxy-ports",
              internal::ProxyPortRequest{daemon, listen, proto, target});
}

Status Client::RemoveProxyPort(const std::string& daemon, const std::string& listen) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"daemon", daemon}, {"listen", listen}}));
  return Do("DELETE",
            "/api/v0/proxy-ports?" + EncodeQuery({{"daemon", daemon}, {"listen", listen}}),
            std::nullopt, nullptr);
}

Status Client::AddGateway(const std::string& daemon, std::int64_t port, const std::string& proto,
                          const std::string& target) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"daemon", daemon}, {"proto", proto}, {"target", target}}));
  // The port goes out as given, with no range check on this side.
  return Send(*this, "POST", "/api/v0/gateways",
              internal::GatewayRequest{daemon, port, proto, target});
}

Status Client::RemoveGateway(const std::string& daemon, std::int64_t port,
                             const std::string& proto) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"daemon", daemon}, {"proto", proto}}));
  return Do("DELETE",
            "/api/v0/gateways?" +
                EncodeQuery({{"daemon", daemon}, {"port", std::to_string(port)}, {"proto", proto}}),
            std::nullopt, nullptr);
}

Status Client::AddExport(const Export& e) {
  BASE_RETURN_IF_ERROR(CheckTexts(
      {{"daemon", e.Daemon}, {"name", e.Name}, {"container", e.Container}, {"proto", e.Proto}}));
  // The record that Exports returns is also the request body, so a field added to Export changes
  // both.
  return Send(*this, "POST", "/api/v0/exports", e);
}

Result<std::vector<Export>> Client::Exports() {
  return Get<std::vector<Export>>(*this, "/api/v0/exports");
}

Status Client::RemoveExport(const std::string& daemon, const std::string& name) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"daemon", daemon}, {"name", name}}));
  return Do("DELETE", "/api/v0/exports?" + EncodeQuery({{"daemon", daemon}, {"name", name}}),
            std::nullopt, nullptr);
}

Status Client::AddGrant(const std::string& target, const std::string& grantee) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"target", target}, {"grantee", grantee}}));
  return Send(*this, "POST", "/api/v0/grants", internal::GrantRequest{grantee, target});
}

Result<std::vector<Grant>> Client::Grants() {
  return Get<std::vector<Grant>>(*this, "/api/v0/grants");
}

Status Client::RevokeGrant(const std::string& target, const std::string& grantee) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"target", target}, {"grantee", grantee}}));
  // The query goes out with grantee first, although target is listed first here.
  return Do("DELETE", "/api/v0/grants?" + EncodeQuery({{"target", target}, {"grantee", grantee}}),
            std::nullopt, nullptr);
}

Result<std::int64_t> Client::AddExposure(std::int64_t port, const std::string& target,
                                         const std::string& proto) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"target", target}, {"proto", proto}}));
  auto text = EncodeBody(internal::ExposureRequest{port, proto, target});
  if (!text.ok()) return std::move(text).error();
  std::string body;
  BASE_RETURN_IF_ERROR(Do("POST", "/api/v0/exposures", *text, &body, sizeof(ExposureReply)));
  ExposureReply reply;
  BASE_RETURN_IF_ERROR(Decode("POST", "/api/v0/exposures", body, reply));
  // The port comes from the answer and can differ from the one asked for: a request for 0 may
  // return 31000.
  return reply.Port;
}

Result<std::vector<Exposure>> Client::Exposures() {
  return Get<std::vector<Exposure>>(*this, "/api/v0/exposures");
}

Status Client::RemoveExposure(std::int64_t port) {
  // A number needs neither the UTF-8 check nor escaping, so the path is formatted directly.
  return Do("DELETE", fmt::format("/api/v0/exposures?port={}", port), std::nullopt, nullptr);
}

Status Client::AddTakedown(const std::string& host, const std::string& reason) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"host", host}, {"reason", reason}}));
  return Send(*this, "POST", "/api/v0/takedowns", internal::TakedownRequest{host, reason});
}

Result<std::vector<Takedown>> Client::Takedowns() {
  return Get<std::vector<Takedown>>(*this, "/api/v0/takedowns");
}

Status Client::RemoveTakedown(const std::string& host) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"host", host}}));
  return Do("DELETE", "/api/v0/takedowns?host=" + QueryEscape(host), std::nullopt, nullptr);
}

Result<std::vector<Report>> Client::Reports() {
  return Get<std::vector<Report>>(*this, "/api/v0/reports");
}

Result<std::vector<AuditEntry>> Client::Audits(std::int64_t limit) {
  return Get<std::vector<AuditEntry>>(*this, fmt::format("/api/v0/audit?limit={}", limit));
}

Result<std::vector<Usage>> Client::Usage() {
  return Get<std::vector<client::Usage>>(*this, "/api/v0/usage");
}

Result<std::string> Client::GetJSON(const std::string& path) {
  std::string body;
  BASE_RETURN_IF_ERROR(Do("GET", path, std::nullopt, &body));
  // Only the first JSON value of the answer is used, as a view into body, which therefore has to
  // outlive the compaction below.
  std::string_view value;
  base::Status st = internal::DecodeFirstValue(body, &value);
  if (st.ok()) {
    auto compact = base::json::Compact(value);
    if (compact.ok()) return compact;
    // A failure to compact ends in the same message as a failure to decode.
    st = compact.error();
  }
  return Errorf(st.error().kind(), "console: answer to GET {} is not the expected JSON: {}", path,
                st.error().message().substr(0, 200));
}

Result<Updates> Client::Updates() {
  return Get<client::Updates>(*this, "/api/v0/updates");
}

Status Client::SetUpdateTarget(const std::optional<std::string>& version,
                               std::optional<bool> auto_update) {
  // An absent version is checked as an empty text, which passes. In the body the two differ:
  // absent is left out, empty is sent as "".
  BASE_RETURN_IF_ERROR(CheckTexts({{"version", version.value_or("")}}));
  return Send(*this, "POST", "/api/v0/updates/target", UpdateTargetRequest{version, auto_update});
}

Status Client::DaemonUpdate(const std::string& daemon, const std::optional<std::string>& pin,
                            std::optional<bool> auto_update, bool apply, bool force) {
  BASE_RETURN_IF_ERROR(CheckTexts({{"daemon", daemon}, {"pin", pin.value_or("")}}));
  // auto_update is sent when it has a value, even false, whereas a false apply or force is left
  // out of the body.
  return Send(*this, "POST", "/api/v0/daemons/update",
              DaemonUpdateRequest{daemon, pin, auto_update, apply, force});
}

Result<Info> Client::Info() {
  return Get<client::Info>(*this, "/api/v0/info");
}

}  // namespace client
