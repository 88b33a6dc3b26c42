// The live session fan-out over one control session.
#include "attach/sessions.h"

#include <atomic>
#include <mutex>
#include <set>

#include "attach/control.h"
#include "base/thread.h"
#include "cindralwire/cindralwire.h"
#include "internal.h"

namespace attach {

namespace {

// QueryStream lets the query client use a mesh stream. Once the query's
// context has ended (the watcher closed the stream under a blocked call),
// failures report the context's error instead of the closed stream's, so a
// row says "deadline exceeded" rather than whichever of the stream's
// deadline and the close won the race.
class QueryStream : public cindralwire::ReadWriter {
 public:
  QueryStream(mux::Stream& s, const base::Context& ctx, const base::Context& parent)
      : s_(s), ctx_(ctx), parent_(parent) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    auto n = s_.Read(buf);
    if (!n.ok()) return Because(n.error());
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    auto n = s_.Write(data);
    if (!n.ok()) return Because(n.error());
    return n;
  }

 private:
  base::Error Because(const base::Error& err) const {
    // The query's context first, then its parent's: ending the parent also
    // closes the session, which can fail a read before the news reaches
    // the query's context.
    if (ctx_.Done() || parent_.Done()) return base::CauseOf(parent_, base::CauseOf(ctx_, err));
    // The stream's own deadline is the context's; it may fire a moment
    // before the context's timer does.
    if (auto d = ctx_.Deadline();
        d && err.Is(base::ErrorKind::kTimeout) && base::Clock::now() >= *d) {
      return base::DeadlineExceeded();
    }
    return err;
  }
  mux::Stream& s_;
  const base::Context& ctx_;
  const base::Context& parent_;
};

}  // namespace

base::Result<std::vector<LiveSession>> sessionFanOut::fetchLive(const base::Context& ctx,
                                                                const std::string& target) const {
  base::Context qctx = base::Context::WithTimeout(ctx, timeout);
  auto opened = open(qctx, target);
  if (!opened.ok()) {
    // Ending ctx also closes the session under opens in flight: report why.
    base::Error err = base::CauseOf(ctx, base::CauseOf(qctx, opened.error()));
    qctx.Cancel();
    return err;
  }
  mux::StreamPtr stream = std::move(*opened);
  if (auto d = qctx.Deadline()) (void)stream->SetDeadline(*d);

  // The watcher closes the stream when the query's context ends first, so a
  // read or write blocked on a silent daemon returns.
  base::Context ended = base::Context::WithCancel(qctx);
  auto watcher = base::Thread::Start([&] {
    ended.Wait();
    if (qctx.Done()) (void)stream->Close();
  });
  if (!watcher.ok()) {
    (void)stream->Close();
    qctx.Cancel();
    return watcher.error();
  }

  QueryStream rw(*stream, qctx, ctx);
  base::Result<std::vector<cindralwire::Session>> list = [&]() {
    auto conn = cindralwire::Handshake(rw);
    if (!conn.ok()) return base::Result<std::vector<cindralwire::Session>>(conn.error());
    return conn->ListSessions(true);
  }();

  ended.Cancel();
  watcher->Join();
  (void)stream->Close();
  qctx.Cancel();
  if (!list.ok()) return list.error();

  std::vector<LiveSession> out;
  out.reserve(list->size());
  for (cindralwire::Session& s : *list) {
    LiveSession l{.Name = std::move(s.Name),
                  .PID = s.PID,
                  .Clients = s.Clients,
                  .Cols = s.Cols,
                  .Rows = s.Rows,
                  .Created = s.Created,
                  .Title = std::nullopt};
    if (s.HasTitle) l.Title = std::move(s.Title);
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<WorkstationSessions> sessionFanOut::run(const base::Context& ctx,
                                                    const std::vector<proto::WorkstationRef>& refs,
                                                    const LiveSelection& selection) const {
  std::optional<std::set<std::string, std::less<>>> wanted;
  if (selection) wanted.emplace(selection->begin(), selection->end());

  std::vector<WorkstationSessions> rows(refs.size());
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < refs.size(); i++) {
    static_cast<proto::WorkstationRef&>(rows[i]) = refs[i];
    if (refs[i].Online && (!wanted || wanted->contains(refs[i].Target))) todo.push_back(i);
  }

  // Each of at most `limit` workers holds one slot and takes the next
  // waiting row until none is left: the same order and bound as one task
  // per row behind a gate of `limit` slots, without a thread per row. Each
  // row is written by the one worker that took it and read only after all
  // are joined.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      std::size_t k = next.fetch_add(1);
      if (k >= todo.size()) return;
      WorkstationSessions& row = rows[todo[k]];
      auto live = fetchLive(ctx, row.Target);
      if (live.ok()) {
        row.Live = std::move(*live);
      } else {
        row.LiveErr = live.error().message();
      }
    }
  };
  std::size_t workers = std::min<std::size_t>(todo.size(), limit > 0 ? limit : 1);
  std::vector<base::Thread> threads;
  for (std::size_t w = 0; w < workers; w++) {
    auto t = base::Thread::Start(work);
    if (!t.ok()) break;  // fewer workers; the ones running take every row
    threads.push_back(std::move(*t));
  }
  if (threads.empty()) work();  // no thread to spare: query one by one here
  for (base::Thread& t : threads) t.Join();
  return rows;
}

base::Result<std::vector<WorkstationSessions>> ListWorkstationSessions(
    const base::Context& ctx, const Config& cfg, const LiveSelection& selection) {
  Config c = cfg;
  c.NoDirect = true;
  auto ctl = connect(ctx, c, nullptr, {});
  if (!ctl.ok()) return ctl.error();
  mesh::ControlSession& session = **ctl;
  // Ending ctx closes the session, so the list request and every query stop
  // waiting.
  auto env = session.Request(proto::kTypeListWorkstations, nullptr, "workstation list");
  if (!env.ok()) return env.error();
  auto refs = checkListReply(*env);
  if (!refs.ok()) return refs.error();

  sessionFanOut fan{
      .open = [&session](const base::Context& octx,
                         const std::string& target) { return session.OpenStream(octx, target); },
      .timeout = liveListTimeout,
      .limit = liveFanOutLimit};
  auto rows = fan.run(ctx, *refs, selection);
  return rows;
}

}  // namespace attach
