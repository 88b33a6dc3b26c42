/*
 * Turns the words of a mesh command into an attach configuration, and reads tokens or typed lines
 * from standard input. positionalArgs declares the client flags and parses them; meshConfig must
 * come after it, because the choice of the state directory asks the flag set what was given. It
 * then checks that directory's permissions and builds the configuration. The two readers poll the
 * input together with the context's wake descriptor, so a cancelled command does not stay stuck in
 * a read.
 */
#include "meshflags.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/duration.h"
#include "base/file.h"
#include "base/quietwrite.h"
#include "base/utf8.h"

namespace meldrunctl {

void clientAttachFlags(base::cli::FlagSet& fs, ClientAttachFlags* f) {
  fs.StringVar(&f->console, "console", "", "Console control listener host:port");
  fs.StringVar(&f->ca, "ca", "", "PEM file pinning the Console CA (required)");
  fs.StringVar(&f->state_dir, "state-dir", attach::kDefaultStateDir,
               "directory holding the client key + cert");
  fs.StringVar(&f->server_name, "server-name", "",
               "TLS server name (defaults to the -console host)");
  fs.StringVar(&f->name, "name", "term", "client identity name within the user's namespace");
  // meshConfig follows this pointer later, so fs must live as long as f is used.
  f->flags = &fs;
}

namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// HasLogin: the four files a finished enrolment leaves (cindral's test).
bool HasLogin(const std::string& dir) {
  // Readable is the test, not merely present: a directory whose key this user cannot read counts
  // as holding no login.
  for (const char* f : {"cert.pem", "key.pem", "settings.json", "ca.pem"}) {
    if (::access((dir + "/" + f).c_str(), R_OK) != 0) return false;
  }
  return true;
}

}  // namespace

std::string clientStateDir(const Process& p, const base::cli::FlagSet& fs,
                           const std::string& given) {
  // Visited decides, not a comparison with the default: -state-dir typed with the default's own
  // value still wins over the environment.
  if (fs.Visited("state-dir")) return given;
  std::string env = p.getenv("CINDRAL_STATE_DIR");
  if (!env.empty()) return env;
  if (IsDir(attach::kDefaultStateDir)) return attach::kDefaultStateDir;
  std::string home = p.getenv("HOME");
  // Without HOME no per-user path can be built, so the flag's default, which given holds here, is
  // returned.
  if (home.empty()) return given;
  std::string dir = home + "/.config/cindral";
  std::string legacy = dir + "/client";
  // With a login in both directories, or in neither, dir wins.
  if (!HasLogin(dir) && HasLogin(legacy)) return legacy;
  return dir;
}

base::Result<Words> positionalArgs(base::cli::FlagSet& fs, ClientAttachFlags* f,
                                   const Words& args) {
  Words positional;
  // Takes the leading words before the flag parser sees them: "host -name x extra" gives "host"
  // here and "extra" from fs.Args(), in that order. An empty word ends the loop too.
  size_t i = 0;
  while (i < args.size() && !args[i].empty() && args[i][0] != '-') positional.push_back(args[i++]);
  clientAttachFlags(fs, f);
  BASE_RETURN_IF_ERROR(fs.Parse(Words(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())));
  positional.insert(positional.end(), fs.Args().begin(), fs.Args().end());
  return positional;
}

void applyLimits(const Process& p, attach::Config& cfg) {
  cfg.DialTimeout = p.limits.Dial;
  cfg.QUICTimeout = p.limits.QUIC;
}

base::Status checkStateDir(const Process& p, const std::string& state_dir) {
  auto warnings = attach::CheckStatePermissions(state_dir);
  if (!warnings.ok()) return warnings.error();
  for (const std::string& w : *warnings) p.err << "meldrunctl: warning: " << w << "\n";
  return base::Ok();
}

base::Result<attach::Config> meshConfig(const Process& p, const ClientAttachFlags& f) {
  // Without a flag set nothing tells a typed directory from the default, so state_dir is used as
  // it stands.
  const std::string dir = f.flags ? clientStateDir(p, *f.flags, f.state_dir) : f.state_dir;
  BASE_RETURN_IF_ERROR(checkStateDir(p, dir));
  auto cfg = attach::attachConfig(f.console, f.ca, dir, f.server_name, f.name);
  if (!cfg.ok()) {
    // A directory chosen by default is named: the user may not know it.
    if (f.flags && !f.flags->Visited("state-dir")) {
      // The message grows but the kind is kept, so a caller that tests the kind sees no
      // difference.
      return base::Error(fmt::format("{} (state dir {})", cfg.error().message(), dir),
                         cfg.error().kind());
    }
    return cfg.error();
  }
  applyLimits(p, *cfg);
  return cfg;
}

base::Result<std::string> readTokenFile(const Process& p, const std::string& file) {
  // A join token is a few dozen bytes; a file this long holds none.
  constexpr size_t kMaxToken = 64 << 10;
  std::string text;
  if (file == "-") {
    auto wake_fd = p.ctx.WakeFd();
    if (!wake_fd.ok()) return wake_fd.error();
    const int wake = *wake_fd;
    for (;;) {
      if (auto e = p.ctx.Err()) return *e;
      pollfd fds[2] = {{.fd = p.in_fd, .events = POLLIN, .revents = 0},
                       {.fd = wake, .events = POLLIN, .revents = 0}};
      // A negative wake descriptor is left out by passing a count of one. The wait itself has no
      // time limit.
      int n = base::Poll(fds, wake >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        base::Error e = base::SysError("poll /dev/stdin", errno);
        return base::Wrapf(e, "-token-file: {}", e);
      }
      if (auto e = p.ctx.Err()) return *e;
      // Poll may have returned for the wake descriptor alone, and a read would then block. Testing
      // for any event, not just POLLIN, lets a hang-up through to the read, which sees the end of
      // the input.
      if (fds[0].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::read(p.in_fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        base::Error e = base::SysError("read /dev/stdin", errno);
        return base::Wrapf(e, "-token-file: {}", e);
      }
      if (r == 0) break;
      text.append(buf, static_cast<size_t>(r));
      // Checked after each chunk, so text exceeds the 65536 byte limit by at most one 4096 byte
      // buffer before reading stops.
      if (text.size() > kMaxToken) return base::Error("-token-file: read /dev/stdin: too long");
    }
  } else {
    auto read = base::ReadFile(file);
    if (!read.ok()) return base::Wrapf(read.error(), "-token-file: {}", read.error());
    text = std::move(read).value();
    if (text.size() > kMaxToken) return base::Errorf("-token-file: read {}: too long", file);
  }
  std::string token(base::TrimSpace(text));
  if (token.empty())
    return base::Errorf(base::ErrorKind::kInvalid, "-token-file {} holds no token", file);
  return token;
}

base::Result<std::string> readLine(const Process& p) {
  // A typed code is a few bytes; a line this long is not one.
  constexpr size_t kMaxLine = 64 << 10;
  std::string line;
  auto wake_fd = p.ctx.WakeFd();
  if (!wake_fd.ok()) return wake_fd.error();
  const int wake = *wake_fd;
  for (;;) {
    if (auto e = p.ctx.Err()) return *e;
    pollfd fds[2] = {{.fd = p.in_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake, .events = POLLIN, .revents = 0}};
    int n = base::Poll(fds, wake >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("poll /dev/stdin", errno);
    }
    if (auto e = p.ctx.Err()) return *e;
    if (fds[0].revents == 0) continue;
    char c;
    ssize_t r = ::read(p.in_fd, &c, 1);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::SysError("read /dev/stdin", errno);
    }
    // Characters typed before the end of input are dropped, not returned as a short line.
    if (r == 0) return base::EndOfFile();
    if (c == '\n') return line;
    // The newline is tested first, so a line of exactly 65536 bytes is still accepted; one more
    // byte fails.
    if (line.size() >= kMaxLine) return base::Error("read /dev/stdin: line too long");
    line += c;
  }
}

}  // namespace meldrunctl
