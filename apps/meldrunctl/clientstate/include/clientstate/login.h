// Browser-approved login: the Console web address, the two HTTP exchanges
// with the Console's login endpoints, and the platform's browser opener.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace attach {

// Used when the Console names no control port.
inline constexpr const char* kDefaultControlPort = "9443";

// WebBase is an absolute URL reduced to scheme, user information and host.
struct WebBase {
  std::string Base{};      // "scheme://[userinfo@]host[:port]"
  std::string Hostname{};  // the host without port and brackets
};

// ParseWebBase reads an absolute URL and drops its path, query and
// fragment. Fails with "-console-url must be an absolute URL, e.g.
// <example>" when it does not parse or has no scheme or no host.
base::Result<WebBase> ParseWebBase(std::string_view url, std::string_view example);

// ApprovalURL is the start reply's url, made absolute against base when it
// begins with "/".
std::string ApprovalURL(const WebBase& base, const std::string& url);

// The login records (request keys in sorted order).
struct LoginStartRequest {
  std::string ClientName{};   // "client_name"
  std::string DeviceLabel{};  // "device_label"
};
struct LoginStartReply {
  std::string ExpiresAt{};  // "expires_at"
  std::string ID{};         // "id"
  std::string URL{};        // "url"
};
struct LoginRedeemRequest {
  std::string Code{};  // "code"
  std::string ID{};    // "id"
};
struct LoginRedeemReply {
  std::string Token{};        // "token"
  std::string Username{};     // "username"
  std::string ClientName{};   // "client_name"
  std::string ControlPort{};  // "control_port"
  std::string CAPEM{};        // "ca_pem"
};

// StartLogin and RedeemLogin POST their request to base + the endpoint path
// (postJSON) and decode the reply. A password in base's user information is
// shown as "xxxxx" in their errors.
base::Result<LoginStartReply> StartLogin(const base::Context& ctx, const WebBase& base,
                                         const LoginStartRequest& req);
base::Result<LoginRedeemReply> RedeemLogin(const base::Context& ctx, const WebBase& base,
                                           const LoginRedeemRequest& req);

// postJSON POSTs body (JSON text) to url as application/json and returns
// the answer body of a status below 300. No overall time-out: it waits as
// long as the server takes, until ctx ends. Redirects are followed; https
// uses the system's trust store. Errors: the transport failure as
// "Post \"<url>\": <cause>", "<status line>: <trimmed body>" for a status of
// 300 or more, "<url>: <status line>" when such a body cannot be read.
base::Result<std::string> postJSON(const base::Context& ctx, const std::string& url,
                                   const std::string& body);

// openBrowser starts the platform's opener (macOS: open; elsewhere
// xdg-open) on url without waiting for it. Only a failure to start is
// reported. The opener's arguments are visible to every user of the
// machine: it gets url without its user information.
base::Status openBrowser(const std::string& url);

// HostName is this machine's name; empty when it cannot be read.
std::string HostName();

}  // namespace attach
