// msg: field codecs and blocking frame I/O of the session daemon protocol.
#include "msg.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// put_be stores the low `width` bytes of value big-endian.
static void put_be(uint8_t* buf, uint64_t value, size_t width);
// get_be loads `width` bytes big-endian.
static uint64_t get_be(const uint8_t* buf, size_t width);
// write_be is the shared body of the msg_write_uN functions.
static size_t write_be(uint8_t* buf, size_t room, uint64_t value, size_t width);
// read_be is the shared body of the msg_read_uN functions.
static bool read_be(const uint8_t** cur, const uint8_t* end, uint64_t* out, size_t width);

static void put_be(uint8_t* buf, uint64_t value, size_t width) {
  // Byte i takes the value shifted right by 8 * (width - 1 - i) bits. With width 2 and 0x1234,
  // byte 0 gets 0x1234 >> 8 = 0x12 and byte 1 gets 0x34. Nothing here checks the buffer, so
  // callers must prove the room first.
  for (size_t i = 0; i < width; i++) buf[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

static uint64_t get_be(const uint8_t* buf, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v = (v << 8) | buf[i];
  return v;
}

static size_t write_be(uint8_t* buf, size_t room, uint64_t value, size_t width) {
  // The test comes before put_be, so a buffer that is too short is left untouched rather than half
  // written.
  if (buf == nullptr || room < width) return 0;
  put_be(buf, value, width);
  return width;
}

static bool read_be(const uint8_t** cur, const uint8_t* end, uint64_t* out, size_t width) {
  if (cur == nullptr || *cur == nullptr || end == nullptr || out == nullptr) return false;
  // The order matters: with *cur past end the difference is negative, and the cast to size_t would
  // turn it into a huge count that passes the width test.
  if (*cur > end || static_cast<size_t>(end - *cur) < width) return false;
  *out = get_be(*cur, width);
  *cur += width;
  return true;
}

size_t msg_write_u8(uint8_t* buf, size_t room, uint8_t value) {
  return write_be(buf, room, value, 1);
}
size_t msg_write_u16(uint8_t* buf, size_t room, uint16_t value) {
  return write_be(buf, room, value, 2);
}
size_t msg_write_u32(uint8_t* buf, size_t room, uint32_t value) {
  return write_be(buf, room, value, 4);
}
size_t msg_write_u64(uint8_t* buf, size_t room, uint64_t value) {
  return write_be(buf, room, value, 8);
}

size_t msg_write_bytes(uint8_t* buf, size_t room, const void* src, size_t n) {
  // An n of 0 also returns 0, so a caller that may pass an empty field cannot read 0 as a failure.
  if (room < n || (src == nullptr && n > 0) || (buf == nullptr && n > 0)) return 0;
  if (n > 0) std::memcpy(buf, src, n);
  return n;
}

size_t msg_write_hdr(uint8_t* buf, size_t room, uint8_t type, const void* payload, size_t n) {
  if (buf == nullptr || room < kFrameHeaderLen || n > MaxFrame) return 0;
  // The header length is subtracted only after room is known to be at least 5, so it cannot wrap.
  // With room 8 and n 4, 8 - 5 = 3 is below 4 and the frame is refused.
  if (room - kFrameHeaderLen < n || (payload == nullptr && n > 0)) return 0;
  buf[0] = type;
  put_be(buf + 1, n, 4);
  if (n > 0) std::memcpy(buf + kFrameHeaderLen, payload, n);
  return kFrameHeaderLen + n;
}

bool msg_read_u8(const uint8_t** cur, const uint8_t* end, uint8_t* out) {
  uint64_t v;
  // out is tested before read_be runs, because read_be sees only the address of v and would
  // advance the cursor even though the value had nowhere to go.
  if (out == nullptr || !read_be(cur, end, &v, 1)) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

bool msg_read_u16(const uint8_t** cur, const uint8_t* end, uint16_t* out) {
  uint64_t v;
  if (out == nullptr || !read_be(cur, end, &v, 2)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool msg_read_u32(const uint8_t** cur, const uint8_t* end, uint32_t* out) {
  uint64_t v;
  if (out == nullptr || !read_be(cur, end, &v, 4)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool msg_read_u64(const uint8_t** cur, const uint8_t* end, uint64_t* out) {
  return read_be(cur, end, out, 8);
}

// The pointer handed out refers into the caller's input and is valid only as long as that buffer.
// An n of 0 succeeds even at the end.
bool msg_read_bytes(const uint8_t** cur, const uint8_t* end, const uint8_t** out, size_t n) {
  if (cur == nullptr || *cur == nullptr || end == nullptr || out == nullptr) return false;
  if (*cur > end || static_cast<size_t>(end - *cur) < n) return false;
  *out = *cur;
  *cur += n;
  return true;
}

bool cindral_write_all(int fd, const void* bytes, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (p == nullptr && n > 0) {
    errno = EINVAL;
    return false;
  }
  // On a non-blocking fd a full buffer ends this loop with EAGAIN, possibly after part of the data
  // went out; the raw attach calls it only before setting O_NONBLOCK.
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      // A write that returns 0 sets no errno, so one is supplied for the caller.
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool cindral_write_frame(int fd, unsigned type, const void* payload, size_t n) {
  if (n > MaxFrame || (payload == nullptr && n > 0)) {
    errno = EINVAL;
    return false;
  }
  uint8_t hdr[kFrameHeaderLen];
  hdr[0] = static_cast<uint8_t>(type & 0xFF);
  put_be(hdr + 1, n, 4);
  // A failure from here on can leave part of a frame on the stream, after which the peer can no
  // longer find the next frame's start.
  if (!cindral_write_all(fd, hdr, sizeof hdr)) return false;
  return n == 0 || cindral_write_all(fd, payload, n);
}

bool read_exact(int fd, void* buf, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of stream leaves errno as it was, and bytes already read are gone from the stream.
    if (r == 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool read_control_frame(int fd, control_reply* out) {
  if (out == nullptr) return false;
  // Clearing the fields first means a failed read leaves a null payload, which the caller can
  // still pass to free.
  out->type = 0;
  out->payload = nullptr;
  out->length = 0;
  uint8_t hdr[kFrameHeaderLen];
  if (!read_exact(fd, hdr, sizeof hdr)) return false;
  uint32_t len = static_cast<uint32_t>(get_be(hdr + 1, 4));
  // The limit is applied before the allocation, so a bogus length cannot request more than
  // MaxFrame bytes.
  if (len > MaxFrame) return false;
  uint8_t* payload = nullptr;
  // malloc(0) may return a non-null pointer; skipping it keeps the payload null for an empty
  // frame.
  if (len > 0) {
    payload = static_cast<uint8_t*>(std::malloc(len));
    if (payload == nullptr) return false;
    if (!read_exact(fd, payload, len)) {
      std::free(payload);
      return false;
    }
  }
  out->type = hdr[0];
  out->payload = payload;
  out->length = len;
  return true;
}
