// port-forward: a local TCP or UDP port carried to a remote app through
// the Console.
#include "forward/forward.h"

#include <string>

#include "base/cli/flags.h"
#include "base/hostport.h"
#include "base/logger.h"
#include "clientstate/config.h"
#include "clientstate/login.h"
#include "handlers.h"
#include "meshflags.h"

namespace meldrunctl {

using base::Errorf;

Status cmdPortForward(Process& p, Client& c, const Words& args) {
  // The target and the port may stand before the flags as well as after.
  Words positional;
  size_t i = 0;
  while (i < args.size() && !args[i].empty() && args[i][0] != '-') positional.push_back(args[i++]);
  base::cli::FlagSet fs("port-forward", p.err);
  const std::string& listen =
      fs.String("listen", "", "local listen address (default 127.0.0.1:<port>)");
  const bool& udp = fs.Bool("udp", false, "forward UDP instead of TCP");
  const bool& reconnect =
      fs.Bool("reconnect", false, "dial the console again when the control session fails");
  BASE_RETURN_IF_ERROR(fs.Parse(Words(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())));
  positional.insert(positional.end(), fs.Args().begin(), fs.Args().end());

  if (positional.empty()) {
    return Errorf(
        base::ErrorKind::kInvalid,
        "usage: meldrunctl port-forward <daemon/app> <local-port> (or -listen host:port)");
  }
  forward::Config cfg;
  cfg.Target = positional[0];
  if (!listen.empty()) {
    cfg.Listen = listen;
  } else if (positional.size() > 1) {
    cfg.Listen = "127.0.0.1:" + positional[1];
  } else {
    return Errorf(base::ErrorKind::kInvalid, "a local port (or -listen) is required");
  }
  cfg.UDP = udp;
  cfg.Reconnect = reconnect;

  auto ca = c.CA();
  if (!ca.ok()) return base::Wrapf(ca.error(), "fetch console CA: {}", ca.error());
  auto info = c.Info();
  if (!info.ok()) return base::Wrapf(info.error(), "fetch console info: {}", info.error());
  auto host = c.BaseHost();
  if (!host.ok()) return host.error();

  // Records on standard error, information and above: warnings show,
  // debug records do not.
  base::Logger log(
      [&p](std::string_view line) {
        p.err << line;
        p.err.flush();
      },
      base::LogLevel::kInfo);

  cfg.ControlAddr = base::JoinHostPort(*host, info->ControlPort);
  cfg.ServerName = *host;
  cfg.CAPEM = std::move(*ca);
  cfg.Token = c.Token();
  cfg.DialTimeout = p.limits.Dial;
  cfg.QUICTimeout = p.limits.QUIC;
  cfg.UDPIdle = p.limits.UDPIdle;
  cfg.UDPMaxFlows = p.limits.UDPMaxFlows;
  return forward::Run(p.ctx, cfg, log, p.out);
}

}  // namespace meldrunctl
