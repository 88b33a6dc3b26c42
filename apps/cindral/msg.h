// msg: the session daemon's wire format. Message types, sizes and limits
// live here together; change the protocol version when a layout changes.
//
// A frame is a type byte, a big-endian u32 payload length and the payload.
// Every integer on the wire is unsigned and big-endian. Types the daemon
// sends are below 128; types a client sends are 128 and above, except the
// client hello (type 0).
#pragma once

#include <cstddef>
#include <cstdint>

// Largest payload either side may send or accept (4 MiB).
constexpr uint32_t MaxFrame = 4194304;
// Type byte and u32 length.
constexpr size_t kFrameHeaderLen = 5;

constexpr uint8_t kMagic[4] = {'C', 'I', 'N', 'D'};
constexpr uint16_t ProtocolVersion = 0;
// Client hello body: magic, version u16, capabilities u64.
constexpr size_t kClientHelloLen = 14;
// The raw-attach path accepts a server hello of this many bytes.
constexpr uint32_t kServerHelloMin = 14;
constexpr uint32_t kServerHelloMax = 64;
// Offset of the u64 capabilities in either hello.
constexpr size_t kHelloCapsOffset = 6;
// Longest daemon version text a hello may carry.
constexpr size_t VersionMax = 32;

// Sent by a client.
constexpr uint8_t msgClientHello = 0;
constexpr uint8_t msgInput = 128;
constexpr uint8_t msgResize = 130;
constexpr uint8_t msgDetach = 135;
constexpr uint8_t msgListSessions = 136;
constexpr uint8_t msgCreateSession = 137;
constexpr uint8_t msgKillSession = 138;
constexpr uint8_t msgAttach = 139;
constexpr uint8_t msgKillOnDisconnect = 140;
constexpr uint8_t msgListSessionsV2 = 141;

// Sent by the daemon.
constexpr uint8_t msgTitle = 4;
constexpr uint8_t msgExit = 8;
constexpr uint8_t msgError = 9;
constexpr uint8_t msgSessionList = 10;
constexpr uint8_t msgServerHello = 11;
constexpr uint8_t msgOutput = 12;
constexpr uint8_t msgSessionListV2 = 13;

// Capability bits of the hellos.
constexpr uint64_t CapBasicScreen = 0x1;
constexpr uint64_t CapRawAttach = 0x20;
constexpr uint64_t CapSessionTitles = 0x40;
constexpr uint64_t CapVersion = 0x80;
constexpr uint64_t CapKillOnDisconnect = 0x200;
// What cindral offers: CapBasicScreen, bits 1, 4, 5, 6, 7, 8 and 9.
constexpr uint64_t kClientCaps = 0x3F3;

// control_reply is one whole frame read by the control exchange. payload is
// a malloc'd buffer (null when length is 0) that the caller frees.
struct control_reply {
  uint8_t type;
  uint8_t* payload;
  uint32_t length;
};

// msg_write_u8 .. msg_write_u64 store value big-endian at buf and return the
// bytes written, or 0 when room is too small.
size_t msg_write_u8(uint8_t* buf, size_t room, uint8_t value);
size_t msg_write_u16(uint8_t* buf, size_t room, uint16_t value);
size_t msg_write_u32(uint8_t* buf, size_t room, uint32_t value);
size_t msg_write_u64(uint8_t* buf, size_t room, uint64_t value);
// msg_write_bytes copies n bytes from src; 0 when room is too small or src is
// null with n above 0.
size_t msg_write_bytes(uint8_t* buf, size_t room, const void* src, size_t n);
// msg_write_hdr writes a whole frame (type, length, payload) and returns
// 5 + n; 0 when room is below 5, n exceeds MaxFrame, the room after the
// header is below n, or payload is null with n above 0.
size_t msg_write_hdr(uint8_t* buf, size_t room, uint8_t type, const void* payload, size_t n);

// msg_read_u8 .. msg_read_u64 read a big-endian value at *cur when it ends
// at or before end, advance *cur and return true; otherwise return false
// and leave *cur alone.
bool msg_read_u8(const uint8_t** cur, const uint8_t* end, uint8_t* out);
bool msg_read_u16(const uint8_t** cur, const uint8_t* end, uint16_t* out);
bool msg_read_u32(const uint8_t** cur, const uint8_t* end, uint32_t* out);
bool msg_read_u64(const uint8_t** cur, const uint8_t* end, uint64_t* out);
// msg_read_bytes points *out at the next n bytes (no copy) and advances, or
// returns false when fewer than n remain.
bool msg_read_bytes(const uint8_t** cur, const uint8_t* end, const uint8_t** out, size_t n);

// cindral_write_all writes all n bytes to fd, repeating partial writes and
// writes interrupted by a signal. False on any other failure or a write
// that returns 0; errno tells why.
bool cindral_write_all(int fd, const void* bytes, size_t n);
// cindral_write_frame writes the 5-byte header, then the payload, as two
// complete writes. False at once when n exceeds MaxFrame or payload is null
// with n above 0. Only the low byte of type is sent.
bool cindral_write_frame(int fd, unsigned type, const void* payload, size_t n);

// read_exact reads exactly n bytes; false on end of stream or a read error.
bool read_exact(int fd, void* buf, size_t n);
// read_control_frame reads one whole frame into *out. False on a short
// read, a length above MaxFrame or a failed allocation; then nothing is
// left allocated.
bool read_control_frame(int fd, control_reply* out);
