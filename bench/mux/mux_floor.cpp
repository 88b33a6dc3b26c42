// mux-floor: what an echo over TLS/TCP costs at the least, as a yardstick
// for mux-bench: raw TCP connections over loopback, the data sealed and
// opened with AES-GCM as TLS 1.3 records are, and nothing else (no
// handshake, no multiplexer, no record layer state).
//
//   mux-floor --serve
//   mux-floor [--streams=N] [--mib=N] [--cipher=aes-128-gcm|aes-256-gcm] HOST:PORT
//
// --serve listens on 127.0.0.1 (a port the system picks), prints
// "ADDR HOST:PORT" and echoes every connection's bytes back as they are,
// a thread per connection, until killed. The client opens N connections at
// once (N the streams of a mux-bench run) and on each, like mux-bench on a
// stream, writes N MiB of a pattern while reading the echo back: the
// writer seals the pattern into records of 16 KiB (a 5-byte header, the
// ciphertext and its 16-byte tag; the nonce from a counter) and sends
// 64 KiB of plaintext's records per send; the reader takes what arrives in
// reads of up to 256 KiB, opens each record with the same key and nonce
// (the echo brings back what was sealed) and checks every byte. Prints
// throughput, cpu_per_gib, vcsw_per_gib and ivcsw_per_gib as mux-bench
// does. Exit status 0 only when every byte came back intact; 1 on any
// failure, 2 on a usage error.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;   // plaintext per send, as mux-bench writes
constexpr size_t kRecord = 16 * 1024;  // plaintext per record, TLS's largest
constexpr size_t kHeader = 5;          // TLS record header
constexpr size_t kTag = 16;            // AES-GCM tag
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kPeriod = 251;  // as mux-bench's pattern

constexpr const char* kUsage =
    "usage: mux-floor --serve\n"
    "       mux-floor [--streams=N] [--mib=N] [--cipher=aes-128-gcm|aes-256-gcm] HOST:PORT\n";

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "mux-floor: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "mux-floor: %s\n", why.c_str());
  std::exit(1);
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// ---- the echo server ----

void serve() {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 64) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die(std::string("listen: ") + std::strerror(errno));
  }
  std::printf("ADDR 127.0.0.1:%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die(std::string("accept: ") + std::strerror(errno));
    }
    std::thread([c] {
      std::vector<uint8_t> buf(kReadBuffer);
      for (;;) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAll(c, buf.data(), static_cast<size_t>(n))) break;
      }
      close(c);
    }).detach();
  }
}

// ---- the client ----

struct Options {
  int streams = 1;
  int64_t mib = 256;
  gnutls_cipher_algorithm_t cipher = GNUTLS_CIPHER_AES_128_GCM;
  std::string host, port;
};

bool parsePositive(std::string_view v, int64_t max, int64_t* out) {
  if (v.empty() || v.size() > 18) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > max) return false;
  *out = n;
  return true;
}

struct Usage {
  double cpu = 0, vcsw = 0, ivcsw = 0;
};

Usage usageNow() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return Usage{sec(ru.ru_utime) + sec(ru.ru_stime), static_cast<double>(ru.ru_nvcsw),
               static_cast<double>(ru.ru_nivcsw)};
}

void nonceFor(const uint8_t iv[12], uint64_t seq, uint8_t out[12]) {
  std::memcpy(out, iv, 12);
  for (int i = 0; i < 8; i++) out[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
}

class Cipher {
 public:
  Cipher(gnutls_cipher_algorithm_t alg, const std::vector<uint8_t>& key) {
    gnutls_datum_t k{const_cast<uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
    int rc = gnutls_aead_cipher_init(&h_, alg, &k);
    if (rc < 0) die(std::string("aead init: ") + gnutls_strerror(rc));
  }
  ~Cipher() { gnutls_aead_cipher_deinit(h_); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  gnutls_aead_cipher_hd_t get() const { return h_; }

 private:
  gnutls_aead_cipher_hd_t h_{};
};

// One connection's echo; returns the error text, or empty.
std::string runOne(const Options& o, const std::vector<uint8_t>& key, const uint8_t iv[12],
                   size_t seed, const std::vector<uint8_t>& pattern) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res) != 0 || !res) return "resolve";
  int fd = socket(res->ai_family, SOCK_STREAM, 0);
  int rc = fd < 0 ? -1 : connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) return std::string("connect: ") + std::strerror(errno);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int64_t bytes = o.mib << 20;
  auto patternAt = [&](int64_t off) {
    return pattern.data() + (static_cast<size_t>(off % kPeriod) + seed) % kPeriod;
  };

  std::string write_err;
  std::thread writer([&] {
    Cipher c(o.cipher, key);
    std::vector<uint8_t> out((kChunk / kRecord) * (kHeader + kRecord + kTag));
    uint64_t seq = 0;
    for (int64_t off = 0; off < bytes;) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(kChunk, bytes - off)), used = 0;
      for (size_t r = 0; r < chunk; r += kRecord) {
        size_t n = std::min(kRecord, chunk - r);
        uint8_t nonce[12];
        nonceFor(iv, seq++, nonce);
        uint8_t* h = out.data() + used;
        size_t ct = n + kTag;
        h[0] = 23, h[1] = 3, h[2] = 3, h[3] = static_cast<uint8_t>(ct >> 8),
        h[4] = static_cast<uint8_t>(ct);
        int e = gnutls_aead_cipher_encrypt(c.get(), nonce, 12, h, kHeader, kTag,
                                           patternAt(off + static_cast<int64_t>(r)), n, h + kHeader,
                                           &ct);
        if (e < 0) {
          write_err = std::string("seal: ") + gnutls_strerror(e);
          return;
        }
        used += kHeader + ct;
      }
      if (!writeAll(fd, out.data(), used)) {
        write_err = std::string("send: ") + std::strerror(errno);
        return;
      }
      off += static_cast<int64_t>(chunk);
    }
  });

  std::string err;
  {
    Cipher c(o.cipher, key);
    std::vector<uint8_t> in(kReadBuffer + kHeader + kRecord + kTag), plain(kRecord);
    size_t have = 0;
    uint64_t seq = 0;
    for (int64_t off = 0; off < bytes && err.empty();) {
      ssize_t n = recv(fd, in.data() + have, kReadBuffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n == 0 ? "echo ended early" : std::string("recv: ") + std::strerror(errno);
        break;
      }
      have += static_cast<size_t>(n);
      size_t pos = 0;
      while (have - pos >= kHeader) {
        size_t ct = (size_t{in[pos + 3]} << 8) | in[pos + 4];
        if (ct < kTag || ct > kRecord + kTag) {
          err = "bad record";
          break;
        }
        if (have - pos < kHeader + ct) break;
        uint8_t nonce[12];
        nonceFor(iv, seq++, nonce);
        size_t pl = plain.size();
        int e = gnutls_aead_cipher_decrypt(c.get(), nonce, 12, in.data() + pos, kHeader, kTag,
                                           in.data() + pos + kHeader, ct, plain.data(), &pl);
        if (e < 0) {
          err = std::string("open: ") + gnutls_strerror(e);
          break;
        }
        if (std::memcmp(plain.data(), patternAt(off), pl) != 0) {
          err = "echo differs after byte " + std::to_string(off);
          break;
        }
        off += static_cast<int64_t>(pl);
        pos += kHeader + ct;
      }
      std::memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
    }
  }
  if (!err.empty()) shutdown(fd, SHUT_RDWR);  // unblocks the writer
  writer.join();
  close(fd);
  return !err.empty() ? err : write_err;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string addr;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    int64_t n = 0;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--serve") {
      serve();
    } else if (a.rfind("--streams=", 0) == 0) {
      if (!parsePositive(a.substr(10), 4096, &n)) usage("--streams wants a number from 1 to 4096");
      o.streams = static_cast<int>(n);
    } else if (a.rfind("--mib=", 0) == 0) {
      if (!parsePositive(a.substr(6), int64_t{1} << 30, &n)) usage("--mib wants a number from 1");
      o.mib = n;
    } else if (a == "--cipher=aes-128-gcm") {
      o.cipher = GNUTLS_CIPHER_AES_128_GCM;
    } else if (a == "--cipher=aes-256-gcm") {
      o.cipher = GNUTLS_CIPHER_AES_256_GCM;
    } else if (a.rfind("--", 0) == 0) {
      usage("unknown flag " + std::string(a));
    } else {
      if (!addr.empty()) usage("more than one address");
      addr = a;
    }
  }
  auto colon = addr.rfind(':');
  if (addr.empty() || colon == std::string::npos) usage("missing HOST:PORT");
  o.host = addr.substr(0, colon);
  o.port = addr.substr(colon + 1);

  std::vector<uint8_t> key(gnutls_cipher_get_key_size(o.cipher));
  uint8_t iv[12];
  if (gnutls_rnd(GNUTLS_RND_NONCE, key.data(), key.size()) < 0 ||
      gnutls_rnd(GNUTLS_RND_NONCE, iv, sizeof iv) < 0) {
    die("no random bytes");
  }
  std::vector<uint8_t> pattern(kChunk + 2 * kPeriod);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i % kPeriod);

  std::vector<std::string> errs(static_cast<size_t>(o.streams));
  const Usage u0 = usageNow();
  auto t0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < o.streams; i++) {
      ts.emplace_back([&, i] {
        errs[static_cast<size_t>(i)] =
            runOne(o, key, iv, static_cast<size_t>(i) * 7 % kPeriod, pattern);
      });
    }
    for (auto& t : ts) t.join();
  }
  auto t1 = Clock::now();
  const Usage u1 = usageNow();
  int failed = 0;
  for (size_t i = 0; i < errs.size(); i++) {
    if (!errs[i].empty()) {
      std::fprintf(stderr, "mux-floor: stream %zu: %s\n", i, errs[i].c_str());
      failed++;
    }
  }
  if (failed) return 1;
  const double mib = static_cast<double>(o.mib) * o.streams, gib = mib / 1024;
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("throughput %.1f MiB/s\n", mib / secs);
  std::printf("cpu_per_gib %.3f s\n", (u1.cpu - u0.cpu) / gib);
  std::printf("vcsw_per_gib %.0f count\n", (u1.vcsw - u0.vcsw) / gib);
  std::printf("ivcsw_per_gib %.0f count\n", (u1.ivcsw - u0.ivcsw) / gib);
  return 0;
}
