// Port forward: a local TCP port (or UDP port) carried to an app on a mesh
// host through the Console's relay, over a control session of its own that
// is authenticated by the API token.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace forward {

// Config is what Run is given.
struct Config {
  std::string ControlAddr{};  // the Console's control address, "host:port"
  std::string ServerName{};   // TLS server name expected in its certificate
  std::string CAPEM{};        // the Console's CA certificate(s), the only roots trusted
  std::string Token{};        // the API token, sent in the hello
  std::string Target{};       // the remote target as typed ("daemon/app", "user/daemon/app")
  std::string Listen{};       // local listen address "host:port"
  bool UDP = false;           // forward UDP instead of TCP
  // Dial the Console again when the control session fails, keeping the
  // listener (or the UDP socket) open meanwhile.
  bool Reconnect = false;

  // Limits; zero means the normal value. DialTimeout: the whole dial
  // (10 s). QUICTimeout: the QUIC attempt inside it (5 s). UDPIdle: a UDP
  // flow's idle time (60 s). UDPMaxFlows: the UDP flow cap (0: 4096).
  base::Duration DialTimeout{0};
  base::Duration QUICTimeout{0};
  base::Duration UDPIdle{0};
  int64_t UDPMaxFlows = 0;
};

// A UDP flow's idle time.
inline constexpr base::Duration kUDPIdle = std::chrono::seconds(60);

// Run dials the Console, says hello as a "ctl" session, listens on Listen
// and forwards every accepted connection (or UDP flow) over a relay stream
// of its own, until ctx ends (success) or the control session fails (its
// error: "control stream: <cause>", or a failed heartbeat's send error).
// Once listening it writes "Forwarding <addr>/<tcp|udp> -> <target>
// (session <name>, ctrl-c to stop)" to out, with the address actually
// bound. Warnings go to log: "open stream failed" (err) for a TCP
// connection whose stream cannot be opened, "accept failed" (err) when the
// process is out of descriptors (accepting resumes once some are free),
// and those of ServeUDP.
//
// Errors before forwarding: the CA pool's, the dialer's, "open control
// stream: <cause>", the hello's send error, "hello reply: <cause>",
// "console rejected session: <code>: <message>", "unexpected reply <type>
// to hello", and the listener's. When ctx ends during them, its error.
//
// With Reconnect a failed control session does not end Run: it logs the
// warning "control session lost" (err), closes the connections and flows
// that ran over it, and dials again (first at once, then after 250 ms
// doubling to 2 s, with jitter) until it succeeds, logging "control session
// restored" (session), or ctx ends. A TCP connection accepted meanwhile
// waits up to 10 s for it, then is closed with the warning "open stream
// failed".
//
// On return every forwarded connection and flow has been closed and every
// task Run started has ended.
base::Status Run(const base::Context& ctx, const Config& cfg, base::Logger& log, std::ostream& out);

}  // namespace forward
