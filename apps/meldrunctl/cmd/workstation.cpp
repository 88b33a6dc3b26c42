// workstation color | token | rm: managing the client's own workstations
// over the control session, authenticated by the client certificate.
#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "attach/control.h"
#include "base/cli/flags.h"
#include "base/json/json.h"
#include "base/termtext.h"
#include "handlers.h"
#include "meshflags.h"
#include "names/names.h"

namespace meldrunctl {

using base::Errorf;
using base::cli::FlagSet;

namespace {

// The -json output of workstation token: keys sorted.
struct TokenJSON {
  std::string Daemon;
  std::string Token;
  static constexpr auto JsonFields() {
    using namespace base::json;
    // The fields are listed in output order, so a new one has to go in at its alphabetical place
    // to keep the keys sorted.
    return Fields("TokenJSON", Field("daemon", &TokenJSON::Daemon),
                  Field("token", &TokenJSON::Token));
  }
};

// What workstationArgs hands back on success: word has passed the caller's validator, and cfg is
// ready for the attach calls.
struct WorkstationArg {
  std::string word;
  attach::Config cfg;
};

// workstationArgs: exactly one positional word, checked by validate, and
// the configuration.
base::Result<WorkstationArg> workstationArgs(
    const Process& p, FlagSet& fs, const Words& args, std::string_view usage,
    const std::function<base::Status(std::string_view)>& validate) {
  ClientAttachFlags f;
  // The caller must have defined its own flags on fs by now, as cmdWorkstationToken does with -ttl
  // and -json, because the arguments are parsed here.
  auto words = positionalArgs(fs, &f, args);
  if (!words.ok()) return words.error();
  // The count is checked before the first word is read, so no words and two words both end in the
  // usage error.
  if (words->size() != 1) return Errorf(base::ErrorKind::kInvalid, "usage: {}", usage);
  // The name is checked before the configuration is built, so a bad name is reported first and no
  // control session is opened for it.
  BASE_RETURN_IF_ERROR(validate((*words)[0]));
  auto cfg = meshConfig(p, f);
  if (!cfg.ok()) return cfg.error();
  return WorkstationArg{.word = (*words)[0], .cfg = std::move(*cfg)};
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // plain char above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status cmdWorkstationToken(Process& p, const Words& args) {
  FlagSet fs("workstation token", p.err);
  // ttl and as_json refer to values inside fs and hold their defaults until workstationArgs has
  // parsed, so read them only after that call.
  base::Duration& ttl = fs.Duration("ttl", std::chrono::hours(1), "token validity");
  bool& as_json = fs.Bool("json", false, "emit {\"token\", \"daemon\"} JSON (for GUI consumers)");
  auto a =
      workstationArgs(p, fs, args, "meldrunctl workstation token <workstation> [-ttl 1h] [-json]",
                      names::ValidateHostName);
  if (!a.ok()) return a.error();
  auto tok = attach::MintJoinToken(p.ctx, a->cfg, a->word, ttl);
  if (!tok.ok()) return tok.error();
  // JSON writes control characters inside strings as escapes, so this branch returns before the
  // check that the plain output needs.
  if (as_json) {
    auto js = base::json::Encode(TokenJSON{.Daemon = tok->Daemon, .Token = tok->Token});
    if (!js.ok()) return js.error();
    p.out << *js << "\n";
    return base::Ok();
  }
  // The token goes out exactly as minted or not at all: a token changed to
  // make it printable would not work.
  if (base::HasControl(tok->Token)) {
    // The message leaves the token out, so its control characters do not reach the terminal this
    // way either.
    return Errorf("console sent a join token with control characters");
  }
  // The name goes to the error stream so that standard output carries the token alone, and a
  // script can capture it without trimming a label.
  p.err << fmt::format("daemon name: {}\n", base::TerminalSafe(tok->Daemon));
  p.out << tok->Token << "\n";
  return base::Ok();
}

Status cmdWorkstationRm(Process& p, const Words& args) {
  FlagSet fs("workstation rm", p.err);
  auto a =
      workstationArgs(p, fs, args, "meldrunctl workstation rm <daemon>", names::ValidateDaemonName);
  if (!a.ok()) return a.error();
  // The word was checked with ValidateDaemonName, whereas the token command uses ValidateHostName:
  // the two commands take different kinds of names. Success is printed only after the revocation
  // returned without error.
  BASE_RETURN_IF_ERROR(attach::RevokeDaemon(p.ctx, a->cfg, a->word));
  p.out << fmt::format("revoked {}\n", a->word);
  return base::Ok();
}

Status cmdWorkstationColor(Process& p, const Words& args) {
  FlagSet fs("workstation color", p.err);
  ClientAttachFlags f;
  // workstationArgs accepts a single word, so this command repeats its steps for two: parse,
  // count, check the value, then build the configuration.
  auto words = positionalArgs(fs, &f, args);
  if (!words.ok()) return words.error();
  if (words->size() != 2) {
    return Errorf(base::ErrorKind::kInvalid,
                  "usage: meldrunctl workstation color <daemon> <#rrggbb|default>");
  }
  const std::string& daemon = (*words)[0];
  // Empty means clear the color. "default" in any letter case, such as "Default", skips the
  // normalizing below and leaves it empty.
  std::string color;
  if (!EqualFoldASCII((*words)[1], "default")) {
    auto c = names::NormalizeWorkstationColor((*words)[1]);
    if (!c.ok()) return c.error();
    // The normalized form is what gets sent and echoed, so the message may differ from what the
    // user typed.
    color = std::move(*c);
  }
  auto cfg = meshConfig(p, f);
  if (!cfg.ok()) return cfg.error();
  BASE_RETURN_IF_ERROR(attach::SetWorkstationColor(p.ctx, *cfg, daemon, color));
  if (color.empty()) {
    p.out << fmt::format("cleared color on {}\n", daemon);
  } else {
    p.out << fmt::format("set color {} on {}\n", color, daemon);
  }
  return base::Ok();
}

}  // namespace meldrunctl
