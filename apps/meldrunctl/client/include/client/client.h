// Client: meldrunctl's path to the Console's HTTP JSON API.
//
// Every operation is one request with a total time-out of 10 seconds
// (connecting, sending, redirects and reading the whole answer). Redirects
// are followed; proxies come from the environment (http_proxy, https_proxy,
// no_proxy); https uses the system trust store. Only http and https URLs are
// reached.
//
// Errors of the typed operations:
//   "console at BASE: CAUSE"   the request could not be completed (refused,
//                              name resolution, TLS, time-out: kind kTimeout)
//   "console: STATUS: BODY"    an answer with status 300 or above; STATUS as
//                              the server sent it ("404 Not Found"), BODY the
//                              first 1,024 bytes of the answer, trimmed
//   "console: answer to METHOD PATH is not the expected JSON: CAUSE"
//                              a success answer that is not the record;
//                              CAUSE is the JSON decoder's error ("EOF" for
//                              an empty answer, kind kEndOfFile), cut to 200
//                              bytes
// Health and CA have rules of their own (below).
//
// A Client is used by one thread at a time. Copies are independent (each
// has its own connections).
//
// Requests run under the client's context (SetContext; the background
// context by default): when it ends, a request in progress is abandoned at
// once and fails with "console at BASE: METHOD URL: " and the context's
// error ("context canceled"; CA and Health return "METHOD URL: ..." as
// their other transport failures).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/records.h"

namespace client {

class HttpTransport;

// Success answers larger than this are refused rather than held in memory;
// far above what any Console answer needs.
inline constexpr size_t kMaxAnswerBytes = 64u << 20;
// A few bytes of JSON can stand for a large record ("{}," is a whole
// daemon), so answers are also refused by what they would decode into: the
// number of objects times the size of the answer's record (a daemon for the
// topology) may not pass kMaxAnswerRecordBytes, nor the number of string
// values kMaxAnswerStrings. That leaves room for some 300,000 objects of a
// topology, millions of audit entries.
inline constexpr size_t kMaxAnswerRecordBytes = 256u << 20;
inline constexpr size_t kMaxAnswerStrings = 4'000'000;

// The total time-out of one request (connect, send, redirects, the whole
// answer).
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{10'000};

class Client {
 public:
  Client(std::string base, std::string token,
         std::chrono::milliseconds request_timeout = kDefaultRequestTimeout);
  ~Client();
  Client(const Client& other);
  Client& operator=(const Client& other);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Requests from now on run under ctx (copies made later share it).
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // The base URL without trailing "/".
  const std::string& base() const { return base_; }
  // Token is the API token (token() is the same).
  const std::string& Token() const { return token_; }
  const std::string& token() const { return token_; }

  // Health returns the text of GET /healthz (no token sent), whatever the
  // status: at most 256 bytes, white space trimmed. A transport failure is
  // returned as it is, not prefixed with "console at".
  base::Result<std::string> Health();
  // CA returns the PEM the Console serves at /api/v0/ca, at most 1 MiB (cut
  // there). Status other than 200: "console: STATUS fetching CA". A
  // transport failure is returned as it is.
  base::Result<std::string> CA();
  // BaseHost is the host of the base URL, without port and without the
  // brackets of an IPv6 literal. Fails when the base URL does not parse.
  base::Result<std::string> BaseHost() const;

  // The typed operations, one request each. (Record types are spelled
  // client::X where an operation of the same name would hide them.)
  base::Result<client::Topology> Topology();
  base::Result<std::vector<UserInfo>> Users();
  base::Status CreateUser(const std::string& username, const std::string& email);
  base::Status SetUserEmail(const std::string& username, const std::string& email);
  base::Status DeleteUser(const std::string& username);
  // NewToken mints a join token. kind is sent only when non-empty. The
  // answer's daemon, or the requested one when the answer leaves it empty.
  base::Result<TokenReply> NewToken(const std::string& username, const std::string& daemon,
                                    const std::string& kind, std::int64_t ttl_seconds);
  base::Status RemoveDaemon(const std::string& daemon);
  base::Status AddProxyPort(const std::string& daemon, const std::string& listen,
                            const std::string& target, const std::string& proto);
  base::Status RemoveProxyPort(const std::string& daemon, const std::string& listen);
  base::Status AddGateway(const std::string& daemon, std::int64_t port, const std::string& proto,
                          const std::string& target);
  base::Status RemoveGateway(const std::string& daemon, std::int64_t port,
                             const std::string& proto);
  base::Status AddExport(const Export& e);
  base::Result<std::vector<Export>> Exports();
  base::Status RemoveExport(const std::string& daemon, const std::string& name);
  base::Status AddGrant(const std::string& target, const std::string& grantee);
  base::Result<std::vector<Grant>> Grants();
  base::Status RevokeGrant(const std::string& target, const std::string& grantee);
  // AddExposure returns the edge port in use (port 0 asks the Console to
  // choose).
  base::Result<std::int64_t> AddExposure(std::int64_t port, const std::string& target,
                                         const std::string& proto);
  base::Result<std::vector<Exposure>> Exposures();
  base::Status RemoveExposure(std::int64_t port);
  base::Status AddTakedown(const std::string& host, const std::string& reason);
  base::Result<std::vector<Takedown>> Takedowns();
  base::Status RemoveTakedown(const std::string& host);
  base::Result<std::vector<Report>> Reports();
  base::Result<std::vector<AuditEntry>> Audits(std::int64_t limit);
  base::Result<std::vector<client::Usage>> Usage();
  base::Result<client::Updates> Updates();
  // SetUpdateTarget sends each member exactly when it is given.
  base::Status SetUpdateTarget(const std::optional<std::string>& version,
                               std::optional<bool> auto_update);
  base::Status DaemonUpdate(const std::string& daemon, const std::optional<std::string>& pin,
                            std::optional<bool> auto_update, bool apply, bool force);
  base::Result<client::Info> Info();
  // GetJSON is the answer to GET path (one of the paths the operations
  // above read, "/api/v0/topology" say) as the Console sent it, only its
  // white space dropped; for the -json output. The errors are the typed
  // operations'.
  base::Result<std::string> GetJSON(const std::string& path);

  // Do is the one request routine: method, base + path, the bearer token,
  // body (sent as application/json when present). On success the answer
  // body is stored in *answer when answer is not null; record_size is the
  // size of the record each of its objects decodes into (at most).
  base::Status Do(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body, std::string* answer,
                  size_t record_size = sizeof(Daemon));

 private:
  HttpTransport& transport();

  std::string base_;
  std::string token_;
  std::chrono::milliseconds request_timeout_;
  base::Context ctx_;
  std::unique_ptr<HttpTransport> transport_;  // created on first use
};

// New returns a client for base (every trailing "/" removed) and token.
Client New(std::string base, std::string token);

}  // namespace client
