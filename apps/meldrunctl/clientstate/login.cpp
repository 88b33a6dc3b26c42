// Browser-approved login: URLs and the two HTTP exchanges.
#include "clientstate/login.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <optional>

#include "base/json/json.h"
#include "base/termtext.h"
#include "base/urltext.h"
#include "base/utf8.h"
#include "client/http.h"

namespace base::json {
// Turns a user-given web address into a base URL and runs the two login exchanges against it.
// ParseWebBase comes first: ApprovalURL, StartLogin and RedeemLogin join their paths to the
// WebBase it returns. Both exchanges go through Call, which encodes the request by its
// RecordFields, posts it with postJSON, hides a password in the error text and decodes the answer
// by the reply's RecordFields. No state is kept between calls.
template <>
struct RecordFields<attach::LoginStartRequest> {
  static constexpr auto Get() {
    using R = attach::LoginStartRequest;
    return Fields("LoginStartRequest", Field("client_name", &R::ClientName),
                  Field("device_label", &R::DeviceLabel));
  }
};
template <>
struct RecordFields<attach::LoginStartReply> {
  static constexpr auto Get() {
    using R = attach::LoginStartReply;
    return Fields("LoginStartReply", Field("expires_at", &R::ExpiresAt), Field("id", &R::ID),
                  Field("url", &R::URL));
  }
};
template <>
struct RecordFields<attach::LoginRedeemRequest> {
  static constexpr auto Get() {
    using R = attach::LoginRedeemRequest;
    return Fields("LoginRedeemRequest", Field("code", &R::Code), Field("id", &R::ID));
  }
};
template <>
struct RecordFields<attach::LoginRedeemReply> {
  static constexpr auto Get() {
    using R = attach::LoginRedeemReply;
    return Fields("LoginRedeemReply", Field("token", &R::Token), Field("username", &R::Username),
                  Field("client_name", &R::ClientName), Field("control_port", &R::ControlPort),
                  Field("ca_pem", &R::CAPEM));
  }
};
}  // namespace base::json

namespace attach {

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a host may hold as they are (RFC 3986 unreserved and
// sub-delims, and the colon and brackets of ports and IPv6 literals);
// bytes of UTF-8 text too.
bool HostChar(char c) {
  // char may be signed, so without the cast a byte from 0x80 up would compare as negative.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

// "%" and "@" are allowed here, brackets are not. The text goes into Base as written, with its
// escapes left undecoded.
bool UserinfoChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:%@").find(c) != std::string_view::npos;
}

// PercentDecodeHost undoes %XX escapes of a host; nullopt on a bad escape.
std::optional<std::string> PercentDecodeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      if (!HostChar(s[i])) return std::nullopt;
      out += s[i];
      continue;
    }
    // Both digits must lie inside s: "%4" at the end fails, "%41" gives "A". The IsHex checks also
    // keep std::stoi from throwing on text that is no number.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

bool ValidPort(std::string_view p) {
  return std::all_of(p.begin(), p.end(), IsDigit);
}

}  // namespace

base::Result<WebBase> ParseWebBase(std::string_view url, std::string_view example) {
  auto bad = [&] {
    return base::Errorf(base::ErrorKind::kInvalid, "-console-url must be an absolute URL, e.g. {}",
                        example);
  };
  // Control bytes are refused in the whole URL, also in the path and query that are dropped later.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad();
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  size_t colon = url.find(':');
  // "/relative/path" ends here for want of a colon. "console.example:8443" gets through, since a
  // dot is legal in a scheme, and fails at the "//" check instead.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return bad();
  for (size_t i = 1; i < colon; i++) {
    char c = url[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return bad();
  }
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return bad();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  std::string_view userinfo, host = authority;
  // The last "@" divides, so an earlier one stays in the user information: "u:p@q@h" gives "u:p@q"
  // and the host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    if (!std::all_of(userinfo.begin(), userinfo.end(), UserinfoChar)) return bad();
  }
  std::string hostname;
  // An IPv6 literal is handled apart because its own colons would be taken for the one before the
  // port. After "]" only the end or ":" and digits may follow.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad();
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !ValidPort(after.substr(1)))) return bad();
    auto h = PercentDecodeHost(host.substr(1, close - 1));
    // Tested after decoding, so brackets written as %5B or %5D are refused as well.
    if (!h || h->find_first_of("[]") != std::string::npos) return bad();
    hostname = *h;
  } else {
    std::string_view name = host;
    // The last colon starts the port, and a colon left in the name is refused below. "::1" without
    // brackets therefore fails: "1" passes as the port, but the name is ":".
    if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      if (!ValidPort(host.substr(c + 1))) return bad();
      name = host.substr(0, c);
    }
    auto h = PercentDecodeHost(name);
    if (!h || h->find_first_of("[]:") != std::string::npos) return bad();
    hostname = *h;
  }
  if (host.empty()) return bad();

  WebBase wb;
  wb.Base = scheme + "://";
  if (authority.find('@') != std::string_view::npos) {
    wb.Base += std::string(userinfo) + "@";
  }
  wb.Base += std::string(host);
  wb.Hostname = std::move(hostname);
  return wb;
}

std::string ApprovalURL(const WebBase& base, const std::string& url) {
  if (url.empty() || url[0] != '/') return url;
  std::string b = base.Base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + url;
}

std::string HostName() {
  // 255 bytes is the longest host name anywhere (HOST_NAME_MAX is not
  // defined everywhere: macOS lacks it).
  char buf[256] = {0};
  // The last byte of buf is kept out of the call and stays zero, so the name is terminated even
  // when gethostname cuts it short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

namespace {

// Answer bodies beyond these sizes are not kept: a login reply is a few
// kilobytes (the CA's PEM the largest part), an error body one line.
constexpr size_t kMaxReplyBody = 1 << 20;
constexpr size_t kMaxErrorBody = 64 << 10;

}  // namespace

base::Result<std::string> postJSON(const base::Context& ctx, const std::string& url,
                                   const std::string& body) {
  // The text quotes url in full, with any password in it; Call passes it through Redacted before
  // handing it on.
  auto fail = [&](const base::Error& cause) {
    return base::Wrapf(cause, "Post \"{}\": {}", url, cause);
  };
  // No overall time-out: Ctrl-C (the context) ends a request that the
  // server never answers.
  client::HttpTransport transport(std::chrono::milliseconds(0));
  client::HttpRequest req{
      .method = "POST", .url = url, .authorization = "", .body = body, .http1 = true};
  auto r = transport.Do(ctx, req, {.success = kMaxReplyBody, .failure = kMaxErrorBody});
  if (!r.ok()) return fail(r.error());
  if (r->code >= 300) {
    if (r->body_error) return base::Errorf("{}: {}", url, base::TerminalSafe(r->status));
    // The Console's own words, made safe for the terminal they end up on.
    return base::Errorf("{}: {}", base::TerminalSafe(r->status),
                        base::TerminalSafe(base::TrimSpace(r->body)));
  }
  // A cut-off reply is an error here instead of being decoded in part. For a status of 300 or more
  // truncation is not looked at, and what was kept of the body is shown.
  if (r->truncated) return fail(base::Errorf("answer body exceeds {} bytes", kMaxReplyBody));
  if (r->body_error) return fail(*r->body_error);
  return std::move(r->body);
}

namespace {

// Redacted is err with every copy of base's URL in its text shown with the
// password replaced (the kind and the cause stay).
base::Error Redacted(const base::Error& err, const WebBase& base) {
  const std::string shown = base::RedactURL(base.Base);
  // Equal texts mean there was nothing to hide. An empty Base must not reach the loop, as find
  // would match it at every position.
  if (shown == base.Base || base.Base.empty()) return err;
  std::string text = err.message();
  // The search goes on behind the inserted text, so a replacement is not searched again.
  for (size_t at = text.find(base.Base); at != std::string::npos;
       at = text.find(base.Base, at + shown.size())) {
    text.replace(at, base.Base.size(), shown);
  }
  return base::Error::Wrap(err, std::move(text));
}

// Joining path to Base needs no slash handling, because ParseWebBase ends Base before the first
// "/". Only postJSON's errors go through Redacted: Encode and Decode are not given the URL.
template <typename Req, typename Rep>
base::Result<Rep> Call(const base::Context& ctx, const WebBase& base, std::string_view path,
                       const Req& req) {
  auto body = base::json::Encode(req);
  if (!body.ok()) return body.error();
  auto answer = postJSON(ctx, base.Base + std::string(path), *body);
  if (!answer.ok()) return Redacted(answer.error(), base);
  Rep rep;
  BASE_RETURN_IF_ERROR(base::json::Decode(*answer, rep));
  return rep;
}

}  // namespace

base::Result<LoginStartReply> StartLogin(const base::Context& ctx, const WebBase& base,
                                         const LoginStartRequest& req) {
  return Call<LoginStartRequest, LoginStartReply>(ctx, base, "/api/v0/client-login/start", req);
}

base::Result<LoginRedeemReply> RedeemLogin(const base::Context& ctx, const WebBase& base,
                                           const LoginRedeemRequest& req) {
  return Call<LoginRedeemRequest, LoginRedeemReply>(ctx, base, "/api/v0/client-login/redeem", req);
}

}  // namespace attach
