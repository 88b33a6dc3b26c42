#include "meshflags.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/quietwrite.h"

namespace meldrunctl {

void clientAttachFlags(base::cli::FlagSet& fs, ClientAttachFlags* f) {
  fs.StringVar(&f->console, "console", "", "Console control listener host:port");
  fs.StringVar(&f->ca, "ca", "", "PEM file pinning the Console CA (required)");
  fs.StringVar(&f->state_dir, "state-dir", attach::kDefaultStateDir,
               "directory holding the client key + cert");
  fs.StringVar(&f->server_name, "server-name", "",
               "TLS server name (defaults to the -console host)");
  fs.StringVar(&f->name, "name", "term", "client identity name within the user's namespace");
}

base::Result<Words> positionalArgs(base::cli::FlagSet& fs, ClientAttachFlags* f,
                                   const Words& args) {
  Words positional;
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

base::Result<attach::Config> meshConfig(const Process& p, const ClientAttachFlags& f) {
  auto cfg = attach::attachConfig(f.console, f.ca, f.state_dir, f.server_name, f.name);
  if (!cfg.ok()) return cfg.error();
  applyLimits(p, *cfg);
  return cfg;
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
    if (r == 0) return base::EndOfFile();
    if (c == '\n') return line;
    if (line.size() >= kMaxLine) return base::Error("read /dev/stdin: line too long");
    line += c;
  }
}

}  // namespace meldrunctl
