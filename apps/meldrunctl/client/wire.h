// The wire form of the Console records: member names, order and omission,
// declared once for the JSON layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "client/records.h"

namespace client::internal {

// ParseTime reads an RFC 3339 date-time: "2024-05-01T12:30:00Z",
// "2024-05-01T14:30:00.123456+02:00". The fraction may have 1 to 9 digits
// (further digits are dropped); 'T' and 'Z' may be lower case.
std::optional<Time> ParseTime(std::string_view s);
// FormatTime writes t in UTC as RFC 3339 with the fraction trimmed
// ("2024-05-01T12:30:00.5Z").
std::string FormatTime(const Time& t);

// Request bodies sent from name/value pairs: members in lexical order.
struct UserRequest {
  std::string Email;
  std::string Username;
};
struct TokenRequest {
  std::string Daemon;
  std::string Kind;  // left out when empty
  std::int64_t TTLSeconds = 0;
  std::string Username;
};
struct ProxyPortRequest {
  std::string Daemon;
  std::string Listen;
  std::string Proto;
  std::string Target;
};
struct GatewayRequest {
  std::string Daemon;
  std::int64_t Port = 0;
  std::string Proto;
  std::string Target;
};
struct GrantRequest {
  std::string Grantee;
  std::string Target;
};
struct ExposureRequest {
  std::int64_t Port = 0;
  std::string Proto;
  std::string Target;
};
struct TakedownRequest {
  std::string Host;
  std::string Reason;
};

// DecodeAnswer reads the first JSON value of body into out, as a streaming
// decoder would: leading white space is skipped and whatever follows the
// value is not looked at. An empty body is "EOF", a value cut short
// "unexpected EOF"; syntax and type errors are the JSON layer's.
template <typename T>
base::Status DecodeAnswer(std::string_view body, T& out);

base::Status DecodeFirstValue(std::string_view body, std::string_view* value);

// JsonShape counts the objects ("{" outside strings) and the string values
// (member names left out) of a JSON text, valid or not, in one pass.
struct JsonShape {
  size_t objects = 0;
  size_t strings = 0;
};
JsonShape CountJsonShape(std::string_view text);

template <typename T>
base::Status DecodeAnswer(std::string_view body, T& out) {
  std::string_view value;
  BASE_RETURN_IF_ERROR(DecodeFirstValue(body, &value));
  return base::json::Decode(value, out);
}

}  // namespace client::internal

namespace base::json {

template <>
struct JsonCodec<client::Time> {
  static std::string TypeName() { return "time.Time"; }
  static bool IsEmpty(const client::Time&) { return false; }
  static void Encode(Encoder& e, const client::Time& t) {
    e.String(client::internal::FormatTime(t));
  }
  static Status Decode(const Value& v, client::Time& out, DecodeState& st);
};

// Member names and order; "may be absent" members carry kOmitEmpty.
template <>
struct RecordFields<client::ProxyPortStats> {
  static constexpr auto Get() {
    using R = client::ProxyPortStats;
    return Fields("ProxyPortStats", Field("direct_flows", &R::DirectFlows),
                  Field("relay_flows", &R::RelayFlows), Field("direct_bytes", &R::DirectBytes),
                  Field("relay_bytes", &R::RelayBytes));
  }
};

template <>
struct RecordFields<client::App> {
  static constexpr auto Get() {
    using R = client::App;
    return Fields("App", Field("name", &R::Name), Field("protocol", &R::Protocol),
                  Field("local_host", &R::LocalHost), Field("local_port", &R::LocalPort),
                  Field("public_host", &R::PublicHost, kOmitEmpty),
                  Field("source", &R::Source, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::ProxyPort> {
  static constexpr auto Get() {
    using R = client::ProxyPort;
    return Fields("ProxyPort", Field("listen", &R::Listen), Field("target", &R::Target),
                  Field("proto", &R::Proto, kOmitEmpty), Field("source", &R::Source, kOmitEmpty),
                  Field("stats", &R::Stats, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::DirectPeer> {
  static constexpr auto Get() {
    using R = client::DirectPeer;
    return Fields("DirectPeer", Field("peer", &R::Peer), Field("addr", &R::Addr));
  }
};

template <>
struct RecordFields<client::ContainerPort> {
  static constexpr auto Get() {
    using R = client::ContainerPort;
    return Fields("ContainerPort", Field("port", &R::Port), Field("proto", &R::Proto),
                  Field("published", &R::Published, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::Container> {
  static constexpr auto Get() {
    using R = client::Container;
    return Fields("Container", Field("name", &R::Name), Field("image", &R::Image, kOmitEmpty),
                  Field("ports", &R::Ports, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::Export> {
  static constexpr auto Get() {
    using R = client::Export;
    return Fields("Export", Field("daemon", &R::Daemon), Field("name", &R::Name),
                  Field("container", &R::Container), Field("port", &R::Port),
                  Field("proto", &R::Proto), Field("public", &R::Public));
  }
};

template <>
struct RecordFields<client::GatewayStatus> {
  static constexpr auto Get() {
    using R = client::GatewayStatus;
    return Fields("GatewayStatus", Field("port", &R::Port), Field("proto", &R::Proto),
                  Field("target", &R::Target), Field("state", &R::State),
                  Field("error", &R::Error, kOmitEmpty), Field("stats", &R::Stats, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::Gateway> {
  static constexpr auto Get() {
    using R = client::Gateway;
    return Fields("Gateway", Field("daemon", &R::Daemon), Field("port", &R::Port),
                  Field("proto", &R::Proto), Field("target", &R::Target));
  }
};

template <>
struct RecordFields<client::ComponentStatus> {
  static constexpr auto Get() {
    using R = client::ComponentStatus;
    return Fields("ComponentStatus", Field("version", &R::Version),
                  Field("target", &R::Target, kOmitEmpty), Field("state", &R::State),
                  Field("blocked_by", &R::BlockedBy, kOmitEmpty),
                  Field("error", &R::Error, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::UpdateStatus> {
  static constexpr auto Get() {
    using R = client::UpdateStatus;
    return Fields("UpdateStatus", Field("meldrund", &R::Meldrund),
                  Field("cindral", &R::Cindral, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::Daemon> {
  static constexpr auto Get() {
    using R = client::Daemon;
    return Fields("Daemon", Field("name", &R::Name), Field("version", &R::Version, kOmitEmpty),
                  Field("os", &R::OS, kOmitEmpty), Field("arch", &R::Arch, kOmitEmpty),
                  Field("cindral_version", &R::CindralVersion, kOmitEmpty),
                  Field("remote_addr", &R::RemoteAddr), Field("connected_at", &R::ConnectedAt),
                  Field("last_seen", &R::LastSeen), Field("apps", &R::Apps),
                  Field("proxy_ports", &R::ProxyPorts),
                  Field("pending_assigned", &R::PendingAssigned, kOmitEmpty),
                  Field("direct", &R::Direct, kOmitEmpty),
                  Field("containers", &R::Containers, kOmitEmpty),
                  Field("pending_exports", &R::PendingExports, kOmitEmpty),
                  Field("gateway_capable", &R::GatewayCapable, kOmitEmpty),
                  Field("gateway_ports", &R::GatewayPorts, kOmitEmpty),
                  Field("pending_gateways", &R::PendingGateways, kOmitEmpty),
                  Field("workstation_capable", &R::WorkstationCapable, kOmitEmpty),
                  Field("update_capable", &R::UpdateCapable, kOmitEmpty),
                  Field("update_target", &R::UpdateTarget, kOmitEmpty),
                  Field("update_pin", &R::UpdatePin, kOmitEmpty),
                  Field("auto_update", &R::AutoUpdate), Field("update", &R::Update, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::Route> {
  static constexpr auto Get() {
    using R = client::Route;
    return Fields("Route", Field("host", &R::Host), Field("daemon", &R::Daemon),
                  Field("app", &R::App));
  }
};

template <>
struct RecordFields<client::Exposure> {
  static constexpr auto Get() {
    using R = client::Exposure;
    return Fields("Exposure", Field("port", &R::Port), Field("target", &R::Target),
                  Field("proto", &R::Proto));
  }
};

template <>
struct RecordFields<client::Topology> {
  static constexpr auto Get() {
    using R = client::Topology;
    return Fields("Topology", Field("version", &R::Version), Field("domain", &R::Domain),
                  Field("generated_at", &R::GeneratedAt), Field("daemons", &R::Daemons),
                  Field("routes", &R::Routes), Field("exposures", &R::Exposures));
  }
};

template <>
struct RecordFields<client::UserInfo> {
  static constexpr auto Get() {
    using R = client::UserInfo;
    return Fields("UserInfo", Field("username", &R::Username), Field("role", &R::Role),
                  Field("created_at", &R::CreatedAt), Field("has_password", &R::HasPassword),
                  Field("email", &R::Email));
  }
};

template <>
struct RecordFields<client::Grant> {
  static constexpr auto Get() {
    using R = client::Grant;
    return Fields("Grant", Field("target", &R::Target), Field("grantee", &R::Grantee));
  }
};

template <>
struct RecordFields<client::Takedown> {
  static constexpr auto Get() {
    using R = client::Takedown;
    return Fields("Takedown", Field("host", &R::Host), Field("reason", &R::Reason),
                  Field("created_at", &R::CreatedAt));
  }
};

template <>
struct RecordFields<client::Report> {
  static constexpr auto Get() {
    using R = client::Report;
    return Fields("Report", Field("id", &R::ID), Field("host", &R::Host),
                  Field("detail", &R::Detail), Field("created_at", &R::CreatedAt));
  }
};

template <>
struct RecordFields<client::AuditEntry> {
  static constexpr auto Get() {
    using R = client::AuditEntry;
    return Fields("AuditEntry", Field("id", &R::ID), Field("action", &R::Action),
                  Field("detail", &R::Detail), Field("created_at", &R::CreatedAt));
  }
};

template <>
struct RecordFields<client::Usage> {
  static constexpr auto Get() {
    using R = client::Usage;
    return Fields("Usage", Field("target", &R::Target), Field("bytes_in", &R::BytesIn),
                  Field("bytes_out", &R::BytesOut));
  }
};

template <>
struct RecordFields<client::Info> {
  static constexpr auto Get() {
    using R = client::Info;
    return Fields("Info", Field("version", &R::Version), Field("control_port", &R::ControlPort));
  }
};

template <>
struct RecordFields<client::Updates> {
  static constexpr auto Get() {
    using R = client::Updates;
    return Fields("Updates", Field("env", &R::Env), Field("update_target", &R::UpdateTarget),
                  Field("auto_update_enabled", &R::AutoUpdateEnabled),
                  Field("published", &R::Published), Field("hosted", &R::Hosted),
                  Field("dist_base", &R::DistBase));
  }
};

template <>
struct RecordFields<client::TokenReply> {
  static constexpr auto Get() {
    using R = client::TokenReply;
    return Fields("TokenReply", Field("token", &R::Token), Field("daemon", &R::Daemon));
  }
};

template <>
struct RecordFields<client::ExposureReply> {
  static constexpr auto Get() {
    using R = client::ExposureReply;
    return Fields("ExposureReply", Field("port", &R::Port));
  }
};

template <>
struct RecordFields<client::UpdateTargetRequest> {
  static constexpr auto Get() {
    using R = client::UpdateTargetRequest;
    return Fields("UpdateTargetRequest", Field("version", &R::Version, kOmitEmpty),
                  Field("auto_update_enabled", &R::AutoUpdate, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::DaemonUpdateRequest> {
  static constexpr auto Get() {
    using R = client::DaemonUpdateRequest;
    return Fields("DaemonUpdateRequest", Field("daemon", &R::Daemon),
                  Field("pin", &R::Pin, kOmitEmpty),
                  Field("auto_update", &R::AutoUpdate, kOmitEmpty),
                  Field("apply", &R::Apply, kOmitEmpty), Field("force", &R::Force, kOmitEmpty));
  }
};

template <>
struct RecordFields<client::internal::UserRequest> {
  static constexpr auto Get() {
    using R = client::internal::UserRequest;
    return Fields("UserRequest", Field("email", &R::Email), Field("username", &R::Username));
  }
};

template <>
struct RecordFields<client::internal::TokenRequest> {
  static constexpr auto Get() {
    using R = client::internal::TokenRequest;
    return Fields("TokenRequest", Field("daemon", &R::Daemon), Field("kind", &R::Kind, kOmitEmpty),
                  Field("ttl_seconds", &R::TTLSeconds), Field("username", &R::Username));
  }
};

template <>
struct RecordFields<client::internal::ProxyPortRequest> {
  static constexpr auto Get() {
    using R = client::internal::ProxyPortRequest;
    return Fields("ProxyPortRequest", Field("daemon", &R::Daemon), Field("listen", &R::Listen),
                  Field("proto", &R::Proto), Field("target", &R::Target));
  }
};

template <>
struct RecordFields<client::internal::GatewayRequest> {
  static constexpr auto Get() {
    using R = client::internal::GatewayRequest;
    return Fields("GatewayRequest", Field("daemon", &R::Daemon), Field("port", &R::Port),
                  Field("proto", &R::Proto), Field("target", &R::Target));
  }
};

template <>
struct RecordFields<client::internal::GrantRequest> {
  static constexpr auto Get() {
    using R = client::internal::GrantRequest;
    return Fields("GrantRequest", Field("grantee", &R::Grantee), Field("target", &R::Target));
  }
};

template <>
struct RecordFields<client::internal::ExposureRequest> {
  static constexpr auto Get() {
    using R = client::internal::ExposureRequest;
    return Fields("ExposureRequest", Field("port", &R::Port), Field("proto", &R::Proto),
                  Field("target", &R::Target));
  }
};

template <>
struct RecordFields<client::internal::TakedownRequest> {
  static constexpr auto Get() {
    using R = client::internal::TakedownRequest;
    return Fields("TakedownRequest", Field("host", &R::Host), Field("reason", &R::Reason));
  }
};

}  // namespace base::json
