// Browser-approved login: URLs and the two HTTP exchanges.
#include "clientstate/login.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/json/json.h"
#include "base/termtext.h"
#include "base/urltext.h"
#include "base/utf8.h"
#include "curlload/curlload.h"

namespace base::json {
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

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a host may hold as they are (RFC 3986 unreserved and
// sub-delims, and the colon and brackets of ports and IPv6 literals);
// bytes of UTF-8 text too.
bool HostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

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
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad();
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  size_t colon = url.find(':');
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
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    if (!std::all_of(userinfo.begin(), userinfo.end(), UserinfoChar)) return bad();
  }
  std::string hostname;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad();
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !ValidPort(after.substr(1)))) return bad();
    auto h = PercentDecodeHost(host.substr(1, close - 1));
    if (!h || h->find_first_of("[]") != std::string::npos) return bad();
    hostname = *h;
  } else {
    std::string_view name = host;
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
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

namespace {

// Answer bodies beyond these sizes are not kept: a login reply is a few
// kilobytes (the CA's PEM the largest part), an error body one line.
constexpr size_t kMaxReplyBody = 1 << 20;
constexpr size_t kMaxErrorBody = 64 << 10;

struct Exchange {
  std::string status;  // of the last status line ("404 Not Found")
  long code = 0;
  std::string body;
  bool too_long = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found\r\n": a new answer (after a redirect or an
    // interim 100) starts; forget the previous one's body.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    ex->status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    while (!ex->status.empty() && ex->status[0] == ' ') ex->status.erase(0, 1);
    ex->body.clear();
    ex->too_long = false;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  size_t limit = ex->status.size() >= 3 && ex->status[0] < '3' ? kMaxReplyBody : kMaxErrorBody;
  size_t len = size * n;
  if (ex->body.size() + len > limit) {
    ex->body.append(data, limit - ex->body.size());
    ex->too_long = true;
    return 0;  // stops the transfer
  }
  ex->body.append(data, len);
  return len;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


}  // namespace

base::Result<std::string> postJSON(const base::Context& ctx, const std::string& url,
                                   const std::string& body) {
  auto fail = [&](const base::Error& cause) {
    return base::Wrapf(cause, "Post \"{}\": {}", url, cause);
  };
  if (auto e = ctx.Err()) return fail(*e);
  if (auto e = curlload::LoadError()) return fail(base::Error(*e));
  GlobalInit();
  CURL* c = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (c == nullptr || m == nullptr) {
    if (c) curl_easy_cleanup(c);
    if (m) curl_multi_cleanup(m);
    return fail(base::Error("cannot start the HTTP client"));
  }
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip.
  if (headers) headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS,
                   static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_multi_add_handle(m, c);

  // Drive the transfer, waking for the context too: Ctrl-C ends a request
  // that the server never answers.
  CURLcode rc = CURLE_OK;
  std::optional<base::Error> ended;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    curl_waitfd wake{};
    unsigned nextra = 0;
    // Without a wake-up descriptor (none to spare) the one-second poll
    // below still notices an interrupt.
    if (auto fd = ctx.WakeFd(); fd.ok() && *fd >= 0) {
      wake.fd = *fd;
      wake.events = CURL_WAIT_POLLIN;
      nextra = 1;
    }
    mc = curl_multi_poll(m, nextra ? &wake : nullptr, nextra, 1000, nullptr);
    if (auto e = ctx.Err()) {
      ended = *e;
      break;
    }
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
  }
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.code);
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(m, c);
  curl_easy_cleanup(c);
  curl_multi_cleanup(m);
  curl_slist_free_all(headers);

  if (ended) return fail(*ended);
  const bool got_status = ex.code >= 100;
  if (got_status && ex.code >= 300) {
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.too_long)) {
      return base::Errorf("{}: {}", url, base::TerminalSafe(ex.status));
    }
    // The Console's own words, made safe for the terminal they end up on.
    return base::Errorf("{}: {}", base::TerminalSafe(ex.status),
                        base::TerminalSafe(base::TrimSpace(ex.body)));
  }
  if (rc == CURLE_WRITE_ERROR && ex.too_long) {
    return fail(base::Errorf("answer body exceeds {} bytes", kMaxReplyBody));
  }
  if (rc != CURLE_OK) {
    if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
      return fail(base::SysError("connect", static_cast<int>(os_errno)));
    }
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return fail(base::Error(std::move(detail)));
  }
  return std::move(ex.body);
}

namespace {

// Redacted is err with every copy of base's URL in its text shown with the
// password replaced (the kind and the cause stay).
base::Error Redacted(const base::Error& err, const WebBase& base) {
  const std::string shown = base::RedactURL(base.Base);
  if (shown == base.Base || base.Base.empty()) return err;
  std::string text = err.message();
  for (size_t at = text.find(base.Base); at != std::string::npos;
       at = text.find(base.Base, at + shown.size())) {
    text.replace(at, base.Base.size(), shown);
  }
  return base::Error::Wrap(err, std::move(text));
}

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
  return Call<LoginRedeemRequest, LoginRedeemReply>(ctx, base, "/api/v0/client-login/redeem",
                                                    req);
}

}  // namespace attach
