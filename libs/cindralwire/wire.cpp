// The session daemon query client: frames, the hello exchange and lists.
#include "wire.h"

#include <algorithm>

#include "cindralwire/cindralwire.h"

namespace cindralwire {

using base::Errorf;

namespace {

// Reader walks a payload; every read reports whether enough bytes were left
// and leaves the position unchanged when not.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  bool U8(std::uint64_t& v) { return Uint(1, v); }
  bool U16(std::uint64_t& v) { return Uint(2, v); }
  bool U32(std::uint64_t& v) { return Uint(4, v); }
  bool U64(std::uint64_t& v) { return Uint(8, v); }
  bool Bytes(std::size_t n, std::string& out) {
    // Comparing n with what is left, rather than pos_ + n with the size, cannot overflow; pos_
    // never passes the size, so the subtraction cannot wrap either.
    if (p_.size() - pos_ < n) return false;
    out.assign(reinterpret_cast<const char*>(p_.data() + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  bool Uint(std::size_t n, std::uint64_t& v) {
    if (p_.size() - pos_ < n) return false;
    v = 0;
    // The most significant byte comes first: bytes 0x10 0x01 give 0x10, then 0x1000 | 0x01 = 4097.
    for (std::size_t i = 0; i < n; i++) v = (v << 8) | p_[pos_ + i];
    pos_ += n;
    return true;
  }
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

std::uint64_t BigEndian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// ReadFull fills buf; a stream that ends before the first byte gives its
// end-of-file error, one that ends later "unexpected EOF".
base::Status ReadFull(ReadWriter& rw, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  // An empty buf returns Ok without touching the stream, which is how a frame with no payload gets
  // through. The loop ends because Read gives at least one byte or an error.
  while (got < buf.size()) {
    auto n = rw.Read(buf.subspan(got));
    if (!n.ok()) {
      if (got > 0 && n.error().kind() == base::ErrorKind::kEndOfFile) {
        return base::UnexpectedEndOfFile();
      }
      return n.error();
    }
    got += *n;
  }
  return base::Ok();
}

}  // namespace

base::Error truncated(std::size_t index) {
  return Errorf(base::ErrorKind::kInvalid, "cindral: truncated session record {}", index);
}

// The errors here carry no "cindral: " prefix; Handshake and ListSessions add it together with the
// step that failed. The size check comes before the cast to 32 bits, so the length field cannot be
// cut.
base::Status writeFrame(ReadWriter& rw, std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > MaxFrame) {
    return Errorf(base::ErrorKind::kInvalid, "oversized frame ({} bytes)", payload.size());
  }
  std::vector<std::uint8_t> buf(5 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  buf[0] = type;
  buf[1] = static_cast<std::uint8_t>(n >> 24);
  buf[2] = static_cast<std::uint8_t>(n >> 16);
  buf[3] = static_cast<std::uint8_t>(n >> 8);
  buf[4] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), buf.begin() + 5);
  auto w = rw.Write(buf);
  if (!w.ok()) return w.error();
  return base::Ok();
}

base::Result<Frame> readFrame(ReadWriter& rw) {
  std::uint8_t hdr[5];
  BASE_RETURN_IF_ERROR(ReadFull(rw, hdr));
  auto len = static_cast<std::uint32_t>(BigEndian(std::span(hdr + 1, 4)));
  // The length is the peer's claim, so it is checked before resize; a frame can make this client
  // allocate 4 MiB of payload at most.
  if (len > MaxFrame) return Errorf(base::ErrorKind::kInvalid, "oversized frame ({} bytes)", len);
  Frame f;
  f.Type = hdr[0];
  f.Payload.resize(len);
  if (base::Status st = ReadFull(rw, f.Payload); !st.ok()) {
    // The header has already arrived, so an end here is inside the frame. ReadFull sees only its
    // own empty start and would report a plain end of file.
    if (st.error().kind() == base::ErrorKind::kEndOfFile) return base::UnexpectedEndOfFile();
    return st.error();
  }
  return f;
}

base::Result<ServerHello> parseServerHello(std::uint8_t type, std::span<const std::uint8_t> p) {
  const auto bad = base::ErrorKind::kInvalid;
  if (type != msgServerHello) {
    return Errorf(bad, "cindral: expected server hello, got frame 0x{:02x}", type);
  }
  // Magic 4, protocol version 2, capabilities 8 and 4 more bytes make 18. Every fixed offset below
  // relies on this check.
  if (p.size() < 18) return Errorf(bad, "cindral: short server hello ({} bytes)", p.size());
  if (!std::equal(p.begin(), p.begin() + 4, std::begin(Magic))) {
    return Errorf(bad, "cindral: bad magic 0x{:08x}", BigEndian(p.subspan(0, 4)));
  }
  if (auto v = BigEndian(p.subspan(4, 2)); v != ProtocolVersion) {
    return Errorf(bad, "cindral: protocol v{}, want v{}", v, ProtocolVersion);
  }
  ServerHello h;
  h.Caps = BigEndian(p.subspan(6, 8));
  if (h.Caps & CapVersion) {
    if (p.size() <= 18) return Errorf(bad, "cindral: version capability set but no version tail");
    std::size_t n = p[18];
    // The text needs 19 + n bytes in all. With n = 5 and two text bytes the body has 21, less than
    // 24, and the error reports 2 bytes left.
    if (n > VersionMax || p.size() < 19 + n) {
      return Errorf(bad, "cindral: malformed version tail (len {}, {} bytes left)", n,
                    p.size() - 19);
    }
    h.Version.assign(reinterpret_cast<const char*>(p.data() + 19), n);
  }
  return h;
}

base::Result<std::vector<Session>> parseSessionList(std::span<const std::uint8_t> p, bool v2) {
  // These two bytes are the count, so the U16 read below cannot fail and its result is dropped.
  if (p.size() < 2) {
    return Errorf(base::ErrorKind::kInvalid, "cindral: short session list ({} bytes)", p.size());
  }
  Reader r(p);
  std::uint64_t count = 0;
  (void)r.U16(count);
  // This must come before reserve, which would otherwise size memory from an unchecked count.
  if (count > maxSessions) {
    return Errorf(base::ErrorKind::kInvalid, "cindral: implausible session count {}", count);
  }
  std::vector<Session> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; i++) {
    Session s;
    std::uint64_t name_len = 0, created = 0, pid = 0, clients = 0, cols = 0, rows = 0, last = 0;
    // Fields are read in wire order and the chain stops at the first one that does not fit. The
    // name length is a single byte, so a name has at most 255 bytes.
    bool ok = r.U8(name_len) && r.Bytes(name_len, s.Name) && r.U64(created) && r.U32(pid) &&
              r.U16(clients) && r.U16(cols) && r.U16(rows) && r.U64(last);
    if (ok && v2) {
      std::uint64_t title_len = 0;
      ok = r.U8(title_len) && r.Bytes(title_len, s.Title);
      s.HasTitle = true;
    }
    if (!ok) return truncated(i);
    s.Created = static_cast<std::int64_t>(created);
    s.PID = static_cast<std::int64_t>(pid);
    s.Clients = static_cast<std::int64_t>(clients);
    s.Cols = static_cast<std::int64_t>(cols);
    s.Rows = static_cast<std::int64_t>(rows);
    s.LastActivity = static_cast<std::int64_t>(last);
    out.push_back(std::move(s));
  }
  return out;
}

// The Conn keeps a pointer to rw, so the stream must outlive it.
base::Result<Conn> Handshake(ReadWriter& rw) {
  // Magic, protocol version 0, capabilities CapBasicScreen | CapVersion.
  static constexpr std::uint8_t kHello[14] = {'C', 'I', 'N', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81};
  if (base::Status st = writeFrame(rw, msgClientHello, kHello); !st.ok()) {
    return base::Wrapf(st.error(), "cindral: client hello: {}", st.error());
  }
  auto f = readFrame(rw);
  if (!f.ok()) return base::Wrapf(f.error(), "cindral: server hello: {}", f.error());
  auto h = parseServerHello(f->Type, f->Payload);
  if (!h.ok()) return h.error();
  Conn c(rw);
  c.caps_ = h->Caps;
  c.version_ = std::move(h->Version);
  return c;
}

base::Result<std::vector<Session>> Conn::ListSessions(bool titles) {
  // Asking for titles from a daemon that lacks the capability is no error; the request falls back
  // to version 1 and HasTitle stays false.
  bool v2 = titles && (caps_ & CapSessionTitles) != 0;
  if (base::Status st = writeFrame(*rw_, v2 ? msgListSessionsV2 : msgListSessions, {}); !st.ok()) {
    return base::Wrapf(st.error(), "cindral: list sessions: {}", st.error());
  }
  auto f = readFrame(*rw_);
  if (!f.ok()) return base::Wrapf(f.error(), "cindral: session list: {}", f.error());
  std::uint8_t want = v2 ? msgSessionListV2 : msgSessionList;
  // The reply must match the request that was sent, so a version 1 list is refused after a version
  // 2 request even if it would parse.
  if (f->Type != want) {
    return Errorf(base::ErrorKind::kInvalid,
                  "cindral: expected session list 0x{:02x}, got frame 0x{:02x}", want, f->Type);
  }
  return parseSessionList(f->Payload, v2);
}

// This fetches and parses the whole list, so it costs a full round trip and fails wherever
// ListSessions does.
base::Result<std::size_t> Conn::SessionCount() {
  auto list = ListSessions(false);
  if (!list.ok()) return list.error();
  return list->size();
}

}  // namespace cindralwire
