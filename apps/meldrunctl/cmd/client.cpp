// client enroll and client login: obtaining the client identity.
#include <fmt/format.h>

#include "base/cli/flags.h"
#include "base/hostport.h"
#include "base/quote.h"
#include "base/termtext.h"
#include "base/urltext.h"
#include "base/utf8.h"
#include "clientstate/config.h"
#include "clientstate/login.h"
#include "constants.h"
#include "handlers.h"
#include "meshflags.h"

namespace meldrunctl {

using base::Errorf;
using base::cli::FlagSet;

Status cmdClientEnroll(Process& p, const Words& args) {
  FlagSet fs("client enroll", p.err);
  ClientAttachFlags f;
  clientAttachFlags(fs, &f);
  std::string& token = fs.String(
      "token", "", fmt::format("single-use client join token ({}\u2026)", kJoinTokenPrefix));
  std::string& token_file = fs.String(
      "token-file", "",
      "file holding the join token (- for standard input), which keeps it out of the process list");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (!token.empty() && !token_file.empty()) {
    return Errorf(base::ErrorKind::kInvalid, "use either -token or -token-file");
  }
  if (!token_file.empty()) {
    auto read = readTokenFile(p, token_file);
    if (!read.ok()) return read.error();
    token = std::move(read).value();
  }
  if (token.empty()) return Errorf(base::ErrorKind::kInvalid, "-token is required");
  // A token is printable text; control characters mean a paste that went
  // wrong, and nothing is created for it.
  if (base::HasControl(token)) {
    return Errorf(base::ErrorKind::kInvalid, "-token must not contain control characters");
  }
  auto cfg = meshConfig(p, f);
  if (!cfg.ok()) return cfg.error();
  BASE_RETURN_IF_ERROR(attach::Enroll(p.ctx, *cfg, token));
  p.err << fmt::format("enrolled client {}; certificate saved in {}\n", base::Quote(f.name),
                       cfg->StateDir);
  return base::Ok();
}

namespace {

// Only web pages go to the opener: an approval URL the Console made up
// could otherwise be taken as one of the opener's own options.
bool IsWebURL(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return (starts("https://") || starts("http://")) && !base::HasControl(url);
}

}  // namespace

Status cmdClientLogin(Process& p, const Words& args) {
  FlagSet fs("client login", p.err);
  std::string& console_url = fs.String("console-url", kDefaultConsoleURL, "Console Web UI URL");
  std::string& state_dir =
      fs.String("state-dir", attach::kDefaultStateDir, "directory holding the client key + cert");
  std::string& name = fs.String("name", "term", "client identity name within the user's namespace");
  bool& no_browser =
      fs.Bool("no-browser", false, "print the approval URL instead of opening a browser");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  state_dir = clientStateDir(p, fs, state_dir);

  auto web = attach::ParseWebBase(console_url, kDefaultConsoleURL);
  if (!web.ok()) return web.error();
  BASE_RETURN_IF_ERROR(checkStateDir(p, state_dir));
  auto start =
      attach::StartLogin(p.ctx, *web, {.ClientName = name, .DeviceLabel = attach::HostName()});
  if (!start.ok()) return start.error();

  // A password in -console-url is the user's: the page shown has it
  // redacted, the opener gets the page without it.
  const std::string approval = attach::ApprovalURL(*web, start->URL);
  p.err << fmt::format("Open this Console approval page:\n{}\n\n",
                       base::TerminalSafe(base::RedactURL(approval)));
  if (!no_browser && IsWebURL(approval)) (void)attach::openBrowser(base::WithoutUserinfo(approval));
  p.err << "Enter the 8-digit code from the Console: " << std::flush;
  auto line = readLine(p);
  if (!line.ok()) return line.error();

  auto redeem = attach::RedeemLogin(p.ctx, *web,
                                    {.Code = std::string(base::TrimSpace(*line)), .ID = start->ID});
  if (!redeem.ok()) return redeem.error();
  const std::string port =
      redeem->ControlPort.empty() ? attach::kDefaultControlPort : redeem->ControlPort;

  // The Console's CA is pinned only together with the certificate it
  // vouches for: a login that fails from here on leaves the directory as
  // it was (a new key.pem aside).
  attach::Config cfg{.ControlAddr = base::JoinHostPort(web->Hostname, port),
                     .ServerName = web->Hostname,
                     .CAFile = attach::CAPath(state_dir),
                     .StateDir = state_dir,
                     .Name = redeem->ClientName};
  applyLimits(p, cfg);
  BASE_RETURN_IF_ERROR(attach::EnrollPinned(p.ctx, cfg, redeem->Token, redeem->CAPEM));
  p.err << fmt::format("logged in as {}/{}; certificate saved in {}\n",
                       base::TerminalSafe(redeem->Username), base::TerminalSafe(redeem->ClientName),
                       state_dir);
  return base::Ok();
}

}  // namespace meldrunctl
