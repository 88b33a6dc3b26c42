// Records exchanged with the Console's HTTP JSON API.
//
// Plain values; the JSON names of every member are declared once, in the
// client library. Decoding ignores unknown members, leaves absent ones at
// their zero value and reads null lists as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace client {

// Time is an instant as the Console sends it (RFC 3339 text with an optional
// fraction and a zone). The zero value is the Console's zero time,
// 0001-01-01T00:00:00Z, which is also what an absent member decodes to.
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t unix = kZeroUnix;                           // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                                  // 0 to 999,999,999
  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

struct ProxyPortStats {
  std::int64_t DirectFlows = 0;
  std::int64_t RelayFlows = 0;
  std::int64_t DirectBytes = 0;
  std::int64_t RelayBytes = 0;
};

struct App {
  std::string Name;
  std::string Protocol;
  std::string LocalHost;
  std::int64_t LocalPort = 0;
  std::string PublicHost;
  std::string Source;
};

struct ProxyPort {
  std::string Listen;
  std::string Target;
  std::string Proto;   // empty means tcp
  std::string Source;  // empty means from the daemon's own configuration
  std::optional<ProxyPortStats> Stats;
};

struct DirectPeer {
  std::string Peer;
  std::string Addr;
};

struct ContainerPort {
  std::int64_t Port = 0;
  std::string Proto;
  std::int64_t Published = 0;
};

struct Container {
  std::string Name;
  std::string Image;
  std::vector<ContainerPort> Ports;
};

// Export is a Console-managed export of a container; also the body of
// AddExport, written with all six members in this order.
struct Export {
  std::string Daemon;
  std::string Name;
  std::string Container;
  std::int64_t Port = 0;
  std::string Proto;
  bool Public = false;
};

struct GatewayStatus {
  std::int64_t Port = 0;
  std::string Proto;  // empty means tcp
  std::string Target;
  std::string State;
  std::string Error;
  std::optional<ProxyPortStats> Stats;
};

// Gateway is a pending gateway publication.
struct Gateway {
  std::string Daemon;
  std::int64_t Port = 0;
  std::string Proto;
  std::string Target;
};

struct ComponentStatus {
  std::string Version;
  std::string Target;
  std::string State;  // "current" when up to date
  std::int64_t BlockedBy = 0;
  std::string Error;
};

struct UpdateStatus {
  ComponentStatus Meldrund;
  std::optional<ComponentStatus> Cindral;
};

struct Daemon {
  std::string Name;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string CindralVersion;
  std::string RemoteAddr;
  Time ConnectedAt;
  Time LastSeen;
  std::vector<App> Apps;
  std::vector<ProxyPort> ProxyPorts;
  std::vector<ProxyPort> PendingAssigned;
  std::vector<DirectPeer> Direct;
  std::vector<Container> Containers;
  std::vector<Export> PendingExports;
  bool GatewayCapable = false;
  std::vector<GatewayStatus> GatewayPorts;
  std::vector<Gateway> PendingGateways;
  bool WorkstationCapable = false;
  bool UpdateCapable = false;
  std::string UpdateTarget;
  std::string UpdatePin;
  bool AutoUpdate = false;
  std::optional<UpdateStatus> Update;

  // Online: the daemon has a live control connection.
  bool Online() const { return !RemoteAddr.empty(); }
};

struct Route {
  std::string Host;
  std::string Daemon;
  std::string App;
};

struct Exposure {
  std::int64_t Port = 0;
  std::string Target;
  std::string Proto;  // empty means tcp
};

struct Topology {
  std::string Version;
  std::string Domain;
  Time GeneratedAt;
  std::vector<Daemon> Daemons;
  std::vector<Route> Routes;
  std::vector<Exposure> Exposures;
};

struct UserInfo {
  std::string Username;
  std::string Role;
  std::int64_t CreatedAt = 0;  // Unix seconds
  bool HasPassword = false;
  std::string Email;
};

// Grant is a share of an app with another user.
struct Grant {
  std::string Target;
  std::string Grantee;
};

struct Takedown {
  std::string Host;
  std::string Reason;
  std::int64_t CreatedAt = 0;
};

// Report is an abuse report.
struct Report {
  std::int64_t ID = 0;
  std::string Host;
  std::string Detail;
  std::int64_t CreatedAt = 0;
};

struct AuditEntry {
  std::int64_t ID = 0;
  std::string Action;
  std::string Detail;
  std::int64_t CreatedAt = 0;
};

struct Usage {
  std::string Target;
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
};

struct Info {
  std::string Version;
  std::string ControlPort;  // decimal TCP port of the control listener
};

struct Updates {
  std::string Env;
  std::string UpdateTarget;
  bool AutoUpdateEnabled = false;
  std::string Published;
  std::vector<std::string> Hosted;
  std::string DistBase;
};

struct TokenReply {
  std::string Token;
  std::string Daemon;
};

struct ExposureReply {
  std::int64_t Port = 0;
};

// UpdateTargetRequest: each member is sent exactly when it is given, even
// when empty or false.
struct UpdateTargetRequest {
  std::optional<std::string> Version;
  std::optional<bool> AutoUpdate;
};

// DaemonUpdateRequest: Pin and AutoUpdate are sent exactly when given; Apply
// and Force only when true.
struct DaemonUpdateRequest {
  std::string Daemon;
  std::optional<std::string> Pin;
  std::optional<bool> AutoUpdate;
  bool Apply = false;
  bool Force = false;
};

}  // namespace client
