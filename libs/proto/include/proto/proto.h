// The control envelope, its codec and the message records.
//
// Everything said to the Console on a control stream, and the first line of
// every data stream, is one envelope: {"v":0,"type":"...","payload":{...}}
// followed by a newline, "payload" left out when there is none. Payloads
// are the records below, declared once through base/json (compact, keys in
// field order, omit-when-empty as marked, Base64 bytes, "<" ">" "&" U+2028
// U+2029 escaped).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace proto {

// ---------------------------------------------------------------------------
// Byte streams.
//
// The codec reads and writes through these two small interfaces. Any type
// with the same Read/Write signatures (mux::Stream, for one) can be passed
// directly to Codec, NewCodec and WriteHeader: an adaptor is made inside.

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into a non-empty buf; end of stream is an Error
  // of kind kEndOfFile.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data unless an error stops it; returns the bytes written.
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
};

class ReadWriter : public Reader, public Writer {};

template <typename S>
concept ByteReader = requires(S& s, std::span<std::uint8_t> b) {
  { s.Read(b) } -> std::same_as<base::Result<std::size_t>>;
};
template <typename S>
concept ByteWriter = requires(S& s, std::span<const std::uint8_t> b) {
  { s.Write(b) } -> std::same_as<base::Result<std::size_t>>;
};

namespace internal {
template <typename S>
class ReadWriterRef final : public ReadWriter {
 public:
  explicit ReadWriterRef(S& s) : s_(s) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return s_.Read(buf); }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return s_.Write(data);
  }

 private:
  S& s_;
};
template <typename S>
class WriterRef final : public Writer {
 public:
  explicit WriterRef(S& s) : s_(s) {}
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return s_.Write(data);
  }

 private:
  S& s_;
};
}  // namespace internal

// ---------------------------------------------------------------------------
// The envelope.

// Type is a message type ("hello", "heartbeat", ...).
using Type = std::string;

// Version is the envelope version every envelope written here carries.
inline constexpr std::int64_t Version = 0;

// maxHeaderLine is the limit, in bytes, for one stream header line on the
// reading side of the protocol; the header lines written here are far
// shorter.
inline constexpr std::size_t maxHeaderLine = 65536;

// kMaxEnvelope caps one received envelope. The largest legitimate message is
// a workstation list, a few kilobytes per workstation; a peer that sends a
// value that never ends, or garbage without white space, is cut off here
// instead of growing the buffer without bound.
inline constexpr std::size_t kMaxEnvelope = 1 << 20;

struct Envelope {
  std::int64_t V = 0;
  std::string Type;
  base::json::RawMessage Payload;  // empty: no payload

  // Unmarshal decodes Payload into out. Errors: "proto: <type> envelope has
  // no payload"; a decode failure as base/json reports it.
  template <typename T>
  base::Status Unmarshal(T& out) const {
    if (Payload.empty()) return NoPayload();
    return base::json::Decode(Payload.text, out);
  }

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("Envelope", Field("v", &Envelope::V), Field("type", &Envelope::Type),
                  Field("payload", &Envelope::Payload, kOmitEmpty));
  }

 private:
  base::Error NoPayload() const;
};

// Message types.
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeHelloOK = "hello_ok";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeHeartbeat = "heartbeat";
inline constexpr std::string_view kTypeHeartbeatOK = "heartbeat_ok";
inline constexpr std::string_view kTypePunchReq = "punch_req";
inline constexpr std::string_view kTypePunch = "punch";
inline constexpr std::string_view kTypeListWorkstations = "list_workstations";
inline constexpr std::string_view kTypeWorkstationList = "workstation_list";
inline constexpr std::string_view kTypeMintJoinToken = "mint_join_token";
inline constexpr std::string_view kTypeJoinTokenOK = "join_token_ok";
inline constexpr std::string_view kTypeSetWorkstationColor = "set_workstation_color";
inline constexpr std::string_view kTypeWorkstationColorOK = "workstation_color_ok";
inline constexpr std::string_view kTypeRevokeDaemon = "revoke_daemon";
inline constexpr std::string_view kTypeRevokeDaemonOK = "revoke_daemon_ok";
inline constexpr std::string_view kTypeOpenStream = "open_stream";
inline constexpr std::string_view kTypeSnapshotOK = "snapshot_ok";

// ---------------------------------------------------------------------------
// Payload records, fields in wire order.

// Hello is the first message on a control stream.
struct Hello {
  std::string Token;         // join or API token
  std::string Daemon;        // the name this connection identifies as
  std::string Kind;          // "client" or "ctl"
  base::json::Bytes PubKey;  // DER SubjectPublicKeyInfo (enrolment)
  std::int64_t ProtoMin = 0;
  std::int64_t ProtoMax = 0;
  std::vector<std::string> Candidates;  // host:port, IPv6 hosts in brackets
  std::string Version;
  std::string OS;
  std::string Arch;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("Hello", Field("token", &Hello::Token, kOmitEmpty),
                  Field("daemon", &Hello::Daemon), Field("kind", &Hello::Kind, kOmitEmpty),
                  Field("pub_key", &Hello::PubKey, kOmitEmpty),
                  Field("proto_min", &Hello::ProtoMin), Field("proto_max", &Hello::ProtoMax),
                  Field("candidates", &Hello::Candidates, kOmitEmpty),
                  Field("version", &Hello::Version, kOmitEmpty),
                  Field("os", &Hello::OS, kOmitEmpty), Field("arch", &Hello::Arch, kOmitEmpty));
  }
};

// HelloOK: the Console accepts a hello.
struct HelloOK {
  std::string Identity;
  std::string DaemonID;
  std::int64_t HeartbeatSeconds = 0;  // 0 or negative: the client default
  std::string CertPEM;                // issued certificate (enrolment)
  std::string CAPEM;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("HelloOK", Field("identity", &HelloOK::Identity, kOmitEmpty),
                  Field("daemon_id", &HelloOK::DaemonID),
                  Field("heartbeat_seconds", &HelloOK::HeartbeatSeconds),
                  Field("cert_pem", &HelloOK::CertPEM, kOmitEmpty),
                  Field("ca_pem", &HelloOK::CAPEM, kOmitEmpty));
  }
};

// Heartbeat has no fields: it travels as {}.
struct Heartbeat {
  static constexpr auto JsonFields() { return base::json::Fields("Heartbeat"); }
};

// Punch: the Console tells the client to punch towards a peer.
struct Punch {
  std::string Peer;
  std::string Role;
  std::string Nonce;
  std::vector<std::string> Candidates;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("Punch", Field("peer", &Punch::Peer), Field("role", &Punch::Role),
                  Field("nonce", &Punch::Nonce), Field("candidates", &Punch::Candidates));
  }
};

// PunchReq asks for a coordinated hole punch with the peer "user/daemon".
struct PunchReq {
  std::string Peer;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("PunchReq", Field("peer", &PunchReq::Peer));
  }
};

// OpenStream names the app a new data stream is for.
struct OpenStream {
  std::string App;
  std::string Target;  // "user/daemon/app"

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("OpenStream", Field("app", &OpenStream::App, kOmitEmpty),
                  Field("target", &OpenStream::Target, kOmitEmpty));
  }
};

// WorkstationSession is the Console's summary of one terminal session.
struct WorkstationSession {
  std::string Name;
  std::int64_t PID = 0;
  std::int64_t Clients = 0;
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  std::int64_t Created = 0;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields(
        "WorkstationSession", Field("name", &WorkstationSession::Name),
        Field("pid", &WorkstationSession::PID), Field("clients", &WorkstationSession::Clients),
        Field("cols", &WorkstationSession::Cols), Field("rows", &WorkstationSession::Rows),
        Field("created", &WorkstationSession::Created));
  }
};

// WorkstationRef is one workstation the client may reach.
struct WorkstationRef {
  std::string Target;  // "user/daemon/app"
  std::string Daemon;
  std::string App;
  bool Online = false;
  std::string State;
  std::string Error;
  std::string Color;  // "#rrggbb"
  std::vector<WorkstationSession> Sessions;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("WorkstationRef", Field("target", &WorkstationRef::Target),
                  Field("daemon", &WorkstationRef::Daemon), Field("app", &WorkstationRef::App),
                  Field("online", &WorkstationRef::Online), Field("state", &WorkstationRef::State),
                  Field("error", &WorkstationRef::Error, kOmitEmpty),
                  Field("color", &WorkstationRef::Color, kOmitEmpty),
                  Field("sessions", &WorkstationRef::Sessions, kOmitEmpty));
  }
};

struct WorkstationList {
  std::vector<WorkstationRef> Workstations;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("WorkstationList", Field("workstations", &WorkstationList::Workstations));
  }
};

struct MintJoinToken {
  std::string Workstation;
  std::int64_t TTLSeconds = 0;  // 0: the Console's default lifetime

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("MintJoinToken", Field("workstation", &MintJoinToken::Workstation),
                  Field("ttl_seconds", &MintJoinToken::TTLSeconds, kOmitEmpty));
  }
};

struct JoinTokenOK {
  std::string Token;
  std::string Daemon;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("JoinTokenOK", Field("token", &JoinTokenOK::Token),
                  Field("daemon", &JoinTokenOK::Daemon));
  }
};

// SetWorkstationColor: an empty Color clears the colour and is still
// written.
struct SetWorkstationColor {
  std::string Daemon;
  std::string Color;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("SetWorkstationColor", Field("daemon", &SetWorkstationColor::Daemon),
                  Field("color", &SetWorkstationColor::Color));
  }
};

struct RevokeDaemon {
  std::string Daemon;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("RevokeDaemon", Field("daemon", &RevokeDaemon::Daemon));
  }
};

// Error is the Console's refusal of a hello or a request.
struct Error {
  std::string Code;
  std::string Message;

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("Error", Field("code", &Error::Code), Field("message", &Error::Message));
  }
};

// ---------------------------------------------------------------------------
// Decoding a stream of envelopes.

// EnvelopeDecoder is the streaming decoder core: it takes the bytes read
// from a stream and gives back envelopes, one JSON value at a time,
// separated by any white space or none, whatever the read boundaries. It
// does no I/O.
class EnvelopeDecoder {
 public:
  // Feed appends bytes read from the stream.
  void Feed(std::span<const std::uint8_t> bytes);
  // Next takes the next complete value from the bytes fed so far and
  // decodes it as an Envelope; nullopt when more bytes are needed. A syntax
  // error or a value longer than kMaxEnvelope is final: every later call
  // returns it again. A value that is valid JSON but not an envelope
  // ("json: cannot unmarshal ...") is consumed, and decoding can go on.
  base::Result<std::optional<Envelope>> Next();
  // Finish says the stream has ended. nullopt: it ended cleanly between
  // values. An envelope: never, in practice (only a bare top-level number
  // completes at the end, and that fails to decode). Otherwise
  // UnexpectedEndOfFile ("unexpected EOF").
  base::Result<std::optional<Envelope>> Finish();
  // Bytes held and not yet returned as envelopes.
  std::size_t Buffered() const { return buf_.size() - start_; }

 private:
  base::Result<std::optional<Envelope>> Take();

  std::string buf_;
  std::size_t start_ = 0;    // first byte not yet consumed
  std::size_t scanned_ = 0;  // bytes from start_ already fed to the scanner
  base::json::Scanner scanner_;
  std::optional<base::Error> err_;
};

// ---------------------------------------------------------------------------
// The codec.

// Codec reads and writes envelopes on one bidirectional byte stream, which
// it does not own. Recv reads ahead into its own buffer: once a Codec reads
// a stream, nothing else may read it. One thread may Recv while another
// Sends; concurrent Sends need a lock around them (so envelopes never
// interleave), concurrent Recvs are not allowed.
class Codec {
 public:
  explicit Codec(ReadWriter& rw) : rw_(&rw) {}
  template <typename S>
  requires(!std::derived_from<S, ReadWriter> && ByteReader<S> && ByteWriter<S>) explicit Codec(S& s)
      : owned_(std::make_unique<internal::ReadWriterRef<S>>(s)), rw_(owned_.get()) {}

  Codec(Codec&&) noexcept = default;
  Codec& operator=(Codec&&) noexcept = default;

  // Send writes one envelope without payload, in one write. Error: "proto:
  // send <type>: <cause>".
  base::Status Send(std::string_view type) { return SendRaw(type, nullptr); }
  // Send writes one envelope with payload serialised, in one write. Errors:
  // "proto: marshal <type> payload: <cause>", "proto: send <type>: <cause>".
  template <typename P>
  base::Status Send(std::string_view type, const P& payload) {
    auto text = base::json::Encode(payload);
    if (!text.ok()) return MarshalPayloadError(type, text.error());
    base::json::RawMessage raw{std::move(*text)};
    return SendRaw(type, &raw);
  }
  // SendRaw writes one envelope whose payload is already JSON text (or none
  // when payload is null).
  base::Status SendRaw(std::string_view type, const base::json::RawMessage* payload);

  // Recv reads the next envelope. A read failure (end of stream included:
  // kEndOfFile, or kUnexpectedEndOfFile inside a value) and a decode failure
  // are returned unchanged; a value over kMaxEnvelope fails with "proto:
  // envelope exceeds 1048576 bytes"; an envelope without a type fails with
  // "proto: envelope missing type". After an error, treat the stream as
  // ended.
  base::Result<Envelope> Recv();

 private:
  static base::Error MarshalPayloadError(std::string_view type, const base::Error& cause);

  std::unique_ptr<ReadWriter> owned_;
  ReadWriter* rw_;
  EnvelopeDecoder dec_;
  std::vector<std::uint8_t> chunk_;  // read buffer, allocated on first Recv
  std::optional<base::Error> read_err_;
};

// NewCodec makes a Codec over a stream (any type with the Read/Write
// signatures above).
template <typename S>
Codec NewCodec(S& s) {
  return Codec(s);
}

// MarshalEnvelope serialises an envelope of the given type and payload
// (already JSON text, or none) with the trailing newline: the exact bytes
// Send and WriteHeader write. Errors come from base/json (an invalid raw
// payload).
base::Result<std::string> MarshalEnvelope(std::string_view type,
                                          const base::json::RawMessage* payload);

}  // namespace proto
