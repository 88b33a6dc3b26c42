// cindralwire: asks a Cindral session daemon for its sessions over any byte
// stream that reaches it (a relayed mesh stream, a Unix socket).
//
// Unlike the cindral program, this client checks the server hello fully and
// refuses implausible lists. Every failure is an error value whose text
// begins "cindral: "; nothing is printed and the stream is never closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace cindralwire {

// Frame and message constants of the session daemon protocol.
inline constexpr std::uint8_t Magic[4] = {'C', 'I', 'N', 'D'};
inline constexpr std::uint16_t ProtocolVersion = 0;
inline constexpr std::uint8_t msgClientHello = 0;
inline constexpr std::uint8_t msgError = 9;
inline constexpr std::uint8_t msgSessionList = 10;
inline constexpr std::uint8_t msgServerHello = 11;
inline constexpr std::uint8_t msgSessionListV2 = 13;
inline constexpr std::uint8_t msgListSessions = 136;
inline constexpr std::uint8_t msgListSessionsV2 = 141;
inline constexpr std::uint64_t CapBasicScreen = 0x1;
inline constexpr std::uint64_t CapSessionTitles = 0x40;
inline constexpr std::uint64_t CapVersion = 0x80;
inline constexpr std::size_t VersionMax = 32;
inline constexpr std::uint32_t MaxFrame = 4 * 1024 * 1024;
// A daemon keeps a handful of sessions; a count beyond this is a broken or
// hostile peer, refused before a single record is read.
inline constexpr std::size_t maxSessions = 4096;

// ReadWriter is the byte stream a Conn runs over. Read returns at least one
// byte or an error (end of stream: kind kEndOfFile); Write writes all of
// data or fails.
class ReadWriter {
 public:
  virtual ~ReadWriter() = default;
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
};

// Session is one record of a daemon's list.
struct Session {
  std::string Name;
  std::int64_t Created = 0;  // the wire's u64, bit for bit
  std::int64_t PID = 0;
  std::int64_t Clients = 0;
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  std::int64_t LastActivity = 0;
  std::string Title;
  bool HasTitle = false;  // the list was version 2, even when Title is empty
};

// Conn is one handshaken connection. It holds no lock: one task at a time.
class Conn {
 public:
  std::uint64_t Caps() const { return caps_; }
  // The daemon's version text; empty when its hello carried none.
  const std::string& Version() const { return version_; }

  // ListSessions asks for the list, with titles when asked for and the
  // daemon offers them. Errors: "cindral: list sessions: <cause>",
  // "cindral: session list: <cause>", "cindral: expected session list
  // 0xNN, got frame 0xNN" (an error frame from the daemon shows up as
  // this), and those of parseSessionList.
  base::Result<std::vector<Session>> ListSessions(bool titles);

  // SessionCount is the number of sessions in a list without titles.
  base::Result<std::size_t> SessionCount();

 private:
  friend base::Result<Conn> Handshake(ReadWriter& rw);
  explicit Conn(ReadWriter& rw) : rw_(&rw) {}
  ReadWriter* rw_;
  std::string version_;
  std::uint64_t caps_ = 0;
};

// Handshake sends the client hello and checks the server's. Errors:
// "cindral: client hello: <cause>", "cindral: server hello: <cause>",
// and those of parseServerHello.
base::Result<Conn> Handshake(ReadWriter& rw);

}  // namespace cindralwire
