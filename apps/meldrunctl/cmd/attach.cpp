// attach: standard input and output joined to one app on a workstation.
#include "attach/attach.h"

#include <fmt/format.h>

#include <atomic>
#include <span>

#include "attach/control.h"
#include "base/cli/flags.h"
#include "base/termtext.h"
#include "handlers.h"
#include "meshflags.h"

namespace meldrunctl {

namespace {

// The local end of an attach, noting whether any byte of the app reached it.
class NotingStream : public mux::Stream {
 public:
  explicit NotingStream(mux::Stream& s) : s_(s) {}
  bool got_data() const { return got_; }

  base::Status Close() override { return s_.Close(); }
  mux::Addr LocalAddr() const override { return s_.LocalAddr(); }
  mux::Addr RemoteAddr() const override { return s_.RemoteAddr(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    auto n = s_.Write(data);
    if (n.ok() && *n > 0) got_ = true;
    return n;
  }
  base::Status SetDeadline(base::TimePoint t) override { return s_.SetDeadline(t); }
  base::Status SetReadDeadline(base::TimePoint t) override { return s_.SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return s_.SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return s_.CanCloseWrite(); }
  base::Status CloseWrite() override { return s_.CloseWrite(); }

 private:
  mux::Stream& s_;
  std::atomic<bool> got_{false};
};

// An attach whose data stream ended before any byte arrived: what the
// Console's list says about the target. Unknown and offline targets are
// errors; otherwise a note on standard error (the attach itself worked).
Status explainEmptyAttach(Process& p, const attach::Config& cfg, const std::string& target) {
  auto list = attach::ListWorkstations(p.ctx, cfg);
  const std::string shown = base::TerminalSafe(target);
  if (!list.ok()) {
    p.err << fmt::format(
        "meldrunctl: the stream to {} ended before any data; the Console's list could not be "
        "read: {}\n",
        shown, base::TerminalSafe(list.error().message()));
    return base::Ok();
  }
  for (const proto::WorkstationRef& w : *list) {
    if (w.Target != target) continue;
    if (!w.Online) {
      const std::string state =
          w.State.empty() || w.State == "active" ? "offline" : base::TerminalSafe(w.State);
      return base::Errorf("{} is {} (the Console's list)", shown, state);
    }
    p.err << fmt::format(
        "meldrunctl: the stream to {} ended before any data (the Console lists it online)\n",
        shown);
    return base::Ok();
  }
  return base::Errorf("{} is not in the Console's list (see meldrunctl workstations)", shown);
}

}  // namespace

Status cmdAttach(Process& p, const Words& args) {
  base::cli::FlagSet fs("attach", p.err);
  bool& direct = fs.Bool("direct", true,
                         "attempt a punched direct path (-direct=false for one-shot control "
                         "transports)");
  ClientAttachFlags f;
  auto words = positionalArgs(fs, &f, args);
  if (!words.ok()) return words.error();
  if (words->size() > 1) {
    return base::Errorf(base::ErrorKind::kInvalid,
                        "usage: meldrunctl attach [user/daemon/app] -console host:port -ca ca.pem");
  }
  auto cfg = meshConfig(p, f);
  if (!cfg.ok()) return cfg.error();
  cfg->NoDirect = !direct;

  std::string target;
  if (!words->empty()) {
    target = (*words)[0];
  } else {
    auto ws = attach::ListWorkstations(p.ctx, *cfg);
    if (!ws.ok()) return ws.error();
    auto picked = attach::pickWorkstation(p.ctx, *ws, p.in_fd, p.err);
    if (!picked.ok()) return picked.error();
    target = std::move(*picked);
  }
  mux::StreamPtr local = attach::stdio(p.in_fd, p.out_fd);
  NotingStream noted(*local);
  BASE_RETURN_IF_ERROR(attach::Attach(p.ctx, *cfg, target, noted));
  if (noted.got_data() || p.ctx.Done()) return base::Ok();
  return explainEmptyAttach(p, *cfg, target);
}

}  // namespace meldrunctl
