// mux-bench: echo throughput and round-trip time of one mesh session.
//
//   mux-bench --transport=tcp|quic --ca=FILE --server-name=NAME
//             [--streams=N] [--mib=N] [--round-trips=N] [--cert=FILE --key=FILE]
//             [--preamble=LINE] HOST:PORT
//
// Dials HOST:PORT with the mux dialers, opens N streams at once, and on each
// writes N MiB of a pattern while reading the echo back and checking every
// byte. Each stream first sends LINE and a newline (default "echo": the
// command line the testbed peers expect; --preamble= sends nothing, for a
// server that echoes from the first byte). With --round-trips=N it then
// opens one more stream and sends N messages of 64 bytes one at a time,
// each after the echo of the one before came back (after a few untimed
// ones); --mib=0 skips the bulk part. Prints one "name value unit" line per
// figure:
//
//   handshake     time to a usable session (connect, TLS, multiplexer), ms
//   throughput    MiB echoed per second over all streams, from the first
//                 open to the last byte back
//   cpu_per_gib   process CPU time (user + system) over the same span per
//                 GiB echoed (each byte sent once and received once)
//   vcsw_per_gib  voluntary context switches of the process (a thread
//                 blocked) over the same span, per GiB echoed
//   ivcsw_per_gib involuntary context switches (a thread preempted), per GiB
//   rtt_median    median time from writing a 64-byte message to having its
//                 echo, microseconds
//   rtt_p99       99th percentile of the same, microseconds
//
// Exit status 0 only when every byte came back intact; 1 on any failure,
// 2 on a usage error or a transport this build lacks.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mux/tcp.h"
#include "tlsutil/tlsutil.h"
#if __has_include("mux/quic.h")
#include "mux/quic.h"
#define MUX_BENCH_HAVE_QUIC 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;
// Byte i of stream s is (i + 7s) % 251: a period that no power-of-two
// chunking lines up with, so a misplaced chunk shows.
constexpr size_t kPeriod = 251;

struct Options {
  std::string transport;
  std::string ca, server_name, cert, key;
  std::string preamble = "echo";
  int streams = 1;
  int64_t mib = 256;
  int64_t round_trips = 0;
  std::string addr;
};

constexpr const char* kUsage =
    "usage: mux-bench --transport=tcp|quic --ca=FILE --server-name=NAME [--streams=N] [--mib=N]\n"
    "                 [--round-trips=N] [--cert=FILE --key=FILE] [--preamble=LINE] HOST:PORT\n";

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "mux-bench: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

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

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a.rfind("--", 0) != 0) {
      if (!o.addr.empty()) usage("more than one address");
      o.addr = a;
      continue;
    }
    auto eq = a.find('=');
    if (eq == std::string_view::npos) usage("flag needs a value: " + std::string(a));
    std::string_view name = a.substr(2, eq - 2), v = a.substr(eq + 1);
    int64_t n = 0;
    if (name == "transport") {
      o.transport = v;
    } else if (name == "ca") {
      o.ca = v;
    } else if (name == "server-name") {
      o.server_name = v;
    } else if (name == "cert") {
      o.cert = v;
    } else if (name == "key") {
      o.key = v;
    } else if (name == "preamble") {
      o.preamble = v;
    } else if (name == "streams") {
      if (!parsePositive(v, 4096, &n)) usage("--streams wants a number from 1 to 4096");
      o.streams = static_cast<int>(n);
    } else if (name == "mib") {
      if (v == "0") {
        o.mib = 0;
      } else if (!parsePositive(v, int64_t{1} << 30, &n)) {
        usage("--mib wants a number from 0");
      } else {
        o.mib = n;
      }
    } else if (name == "round-trips") {
      if (v == "0") {
        o.round_trips = 0;
      } else if (!parsePositive(v, 100'000'000, &n)) {
        usage("--round-trips wants a number from 0");
      } else {
        o.round_trips = n;
      }
    } else {
      usage("unknown flag --" + std::string(name));
    }
  }
  if (o.transport != "tcp" && o.transport != "quic") usage("--transport must be tcp or quic");
  if (o.ca.empty() || o.server_name.empty()) usage("--ca and --server-name are required");
  if (o.cert.empty() != o.key.empty()) usage("--cert and --key go together");
  if (o.addr.empty()) usage("missing HOST:PORT");
  if (o.mib == 0 && o.round_trips == 0) usage("nothing to measure: --mib=0 and no --round-trips");
  return o;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("read {}: cannot open", path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

base::Result<tlsutil::Config> tlsConfig(const Options& o) {
  auto cfg = tlsutil::ClientConfig(o.ca, o.server_name);
  if (!cfg.ok() || o.cert.empty()) return cfg;
  auto cert_pem = readFile(o.cert);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = readFile(o.key);
  if (!key_pem.ok()) return key_pem.error();
  tlsutil::Certificate cert;
  std::string_view rest = *cert_pem;
  while (auto block = tlsutil::DecodePEM(rest, &rest)) {
    if (block->Type == "CERTIFICATE") cert.Chain.push_back(std::move(block->Bytes));
  }
  if (cert.Chain.empty()) return base::Errorf("{}: no certificate", o.cert);
  cert.Key.assign(key_pem->begin(), key_pem->end());
  cfg->ClientCertificate = std::move(cert);
  return cfg;
}

base::Result<mux::SessionPtr> dial(const Options& o, const tlsutil::Config& tls) {
  base::Context ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(30));
  if (o.transport == "tcp") return mux::TCPDialer{tls}.Dial(ctx, o.addr);
#ifdef MUX_BENCH_HAVE_QUIC
  return mux::QUICDialer{tls}.Dial(ctx, o.addr);
#else
  std::fprintf(stderr, "mux-bench: quic transport not available yet\n");
  std::exit(2);
#endif
}

// What the process (all its threads) has used so far.
struct Usage {
  double cpu = 0;    // user + system, seconds
  double vcsw = 0;   // voluntary context switches
  double ivcsw = 0;  // involuntary context switches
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

// One stream's echo run; the first error wins.
class StreamRun {
 public:
  StreamRun(int index, int64_t bytes, const std::vector<uint8_t>& pattern)
      : seed_(static_cast<size_t>(index) * 7 % kPeriod), bytes_(bytes), pattern_(pattern) {}

  // Opens the stream, then writes and reads at once until every byte is
  // back. Returns the error text, or empty.
  std::string Run(mux::Session& sess, const std::string& preamble) {
    auto st = sess.OpenStream(base::Context());
    if (!st.ok()) return "open stream: " + st.error().message();
    stream_ = std::move(*st);
    if (!preamble.empty()) {
      std::string line = preamble + "\n";
      auto w = stream_->WriteAll({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
      if (!w.ok()) return "write: " + w.error().message();
    }
    std::string write_err;
    std::thread writer([&] { write_err = writeAll(); });
    std::string read_err = readAll();
    if (!read_err.empty()) (void)stream_->Close();  // unblocks the writer
    writer.join();
    return !read_err.empty() ? read_err : write_err;
  }

  // After the clock has stopped: our side ends, and the echo must end too
  // without one byte more.
  std::string Finish() {
    if (!stream_) return {};
    (void)stream_->Close();
    (void)stream_->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    uint8_t b[256];
    auto n = stream_->Read(b);
    // A transport whose Close also ends reading reports that instead of
    // end of stream; either way nothing more may arrive.
    if (n.ok()) return "echo sent more bytes than were written";
    return {};
  }

 private:
  std::span<const uint8_t> patternAt(int64_t off, size_t n) const {
    return std::span<const uint8_t>(pattern_).subspan(
        (static_cast<size_t>(off % kPeriod) + seed_) % kPeriod, n);
  }
  std::string writeAll() {
    for (int64_t off = 0; off < bytes_;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(kChunk, bytes_ - off));
      auto w = stream_->WriteAll(patternAt(off, n));
      if (!w.ok()) return "write: " + w.error().message();
      off += static_cast<int64_t>(n);
    }
    return {};
  }
  std::string readAll() {
    std::vector<uint8_t> buf(kChunk);
    for (int64_t off = 0; off < bytes_;) {
      size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, bytes_ - off));
      auto n = stream_->Read(std::span<uint8_t>(buf).first(want));
      if (!n.ok()) {
        return "read after " + std::to_string(off) + " of " + std::to_string(bytes_) +
               " bytes: " + n.error().message();
      }
      if (std::memcmp(buf.data(), patternAt(off, *n).data(), *n) != 0) {
        return "echo differs within bytes " + std::to_string(off) + " to " +
               std::to_string(off + static_cast<int64_t>(*n));
      }
      off += static_cast<int64_t>(*n);
    }
    return {};
  }

  size_t seed_;
  int64_t bytes_;
  const std::vector<uint8_t>& pattern_;
  mux::StreamPtr stream_;
};

constexpr size_t kMessage = 64;
// Untimed round trips first: the stream's first messages pay for setting it
// up on both sides.
constexpr int64_t kWarmUp = 20;

struct RoundTrips {
  std::vector<double> micros;  // one per timed round trip
  std::string err;
};

// Opens one stream and sends n messages of kMessage bytes (after kWarmUp
// untimed ones), each once the echo of the one before is back and checked.
RoundTrips roundTrips(mux::Session& sess, const std::string& preamble, int64_t n) {
  RoundTrips out;
  auto st = sess.OpenStream(base::Context());
  if (!st.ok()) {
    out.err = "open stream: " + st.error().message();
    return out;
  }
  mux::Stream& s = **st;
  // A lost echo fails the run instead of hanging it.
  (void)s.SetReadDeadline(Clock::now() + std::chrono::seconds(60 + n / 1000));
  if (!preamble.empty()) {
    std::string line = preamble + "\n";
    auto w = s.WriteAll({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
    if (!w.ok()) {
      out.err = "write: " + w.error().message();
      return out;
    }
  }
  out.micros.reserve(static_cast<size_t>(n));
  uint8_t msg[kMessage], back[kMessage];
  for (int64_t k = 0; k < kWarmUp + n; k++) {
    for (size_t j = 0; j < kMessage; j++)
      msg[j] = static_cast<uint8_t>((static_cast<size_t>(k) + j) % kPeriod);
    auto t0 = Clock::now();
    auto w = s.WriteAll(msg);
    if (!w.ok()) {
      out.err = "write of message " + std::to_string(k) + ": " + w.error().message();
      break;
    }
    auto r = s.ReadFull(back);
    auto t1 = Clock::now();
    if (!r.ok()) {
      out.err = "read of message " + std::to_string(k) + ": " + r.error().message();
      break;
    }
    if (std::memcmp(msg, back, kMessage) != 0) {
      out.err = "echo of message " + std::to_string(k) + " differs";
      break;
    }
    if (k >= kWarmUp)
      out.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  (void)s.Close();
  return out;
}

// The q-quantile of sorted values by the nearest-rank rule.
double quantile(const std::vector<double>& sorted, double q) {
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  auto tls = tlsConfig(o);
  if (!tls.ok()) {
    std::fprintf(stderr, "mux-bench: %s\n", tls.error().message().c_str());
    return 1;
  }

  auto t0 = Clock::now();
  auto sess = dial(o, *tls);
  auto t1 = Clock::now();
  if (!sess.ok()) {
    std::fprintf(stderr, "mux-bench: %s\n", sess.error().message().c_str());
    return 1;
  }

  std::printf("handshake %.2f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  if (o.mib > 0) {
    std::vector<uint8_t> pattern(kChunk + 2 * kPeriod);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i % kPeriod);
    const int64_t per_stream = o.mib << 20;
    std::vector<std::unique_ptr<StreamRun>> runs;
    for (int i = 0; i < o.streams; i++)
      runs.push_back(std::make_unique<StreamRun>(i, per_stream, pattern));
    std::vector<std::string> errs(runs.size());

    const Usage u0 = usageNow();
    auto t2 = Clock::now();
    {
      std::vector<std::thread> ts;
      for (size_t i = 0; i < runs.size(); i++) {
        ts.emplace_back([&, i] { errs[i] = runs[i]->Run(**sess, o.preamble); });
      }
      for (auto& t : ts) t.join();
    }
    auto t3 = Clock::now();
    const Usage u1 = usageNow();

    int failed = 0;
    for (size_t i = 0; i < runs.size(); i++) {
      if (errs[i].empty()) errs[i] = runs[i]->Finish();
      if (!errs[i].empty()) {
        std::fprintf(stderr, "mux-bench: stream %zu: %s\n", i, errs[i].c_str());
        failed++;
      }
    }
    if (failed) {
      (void)(*sess)->Close();
      return 1;
    }
    const double mib = static_cast<double>(per_stream) * static_cast<double>(o.streams) / (1 << 20);
    const double gib = mib / 1024;
    const double secs = std::chrono::duration<double>(t3 - t2).count();
    std::printf("throughput %.1f MiB/s\n", mib / secs);
    std::printf("cpu_per_gib %.3f s\n", (u1.cpu - u0.cpu) / gib);
    std::printf("vcsw_per_gib %.0f count\n", (u1.vcsw - u0.vcsw) / gib);
    std::printf("ivcsw_per_gib %.0f count\n", (u1.ivcsw - u0.ivcsw) / gib);
  }
  if (o.round_trips > 0) {
    RoundTrips rt = roundTrips(**sess, o.preamble, o.round_trips);
    if (!rt.err.empty()) {
      std::fprintf(stderr, "mux-bench: round trips: %s\n", rt.err.c_str());
      (void)(*sess)->Close();
      return 1;
    }
    std::sort(rt.micros.begin(), rt.micros.end());
    std::printf("rtt_median %.1f us\n", quantile(rt.micros, 0.5));
    std::printf("rtt_p99 %.1f us\n", quantile(rt.micros, 0.99));
  }
  (void)(*sess)->Close();
  return 0;
}
