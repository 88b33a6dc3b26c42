// EventLoop and SpliceLoop.
#include "netutil/loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace netutil {

// ---- EventLoop ----

base::Result<std::unique_ptr<EventLoop>> EventLoop::Start() {
  std::unique_ptr<EventLoop> l(new EventLoop());
  auto w = base::Wakeup::Open();
  if (!w.ok()) return w.error();
  l->wake_ = std::move(*w);
  EventLoop* raw = l.get();
  auto t = base::Thread::Start([raw] { raw->run(); });
  if (!t.ok()) return t.error();
  l->thread_ = std::move(*t);
  return l;
}

EventLoop::~EventLoop() {
  Stop();
}

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return;
    posted_.push_back(std::move(fn));
  }
  wake_.Signal();
}

void EventLoop::Notify(uint64_t id) {
  bool first;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return;
    first = notified_.empty() && posted_.empty();
    notified_.insert(id);
  }
  // A wake-up already owed covers this one.
  if (first) wake_.Signal();
}

void EventLoop::Watch(int fd, short events, std::function<void(short)> fn) {
  watches_[fd] = watch{events, std::move(fn)};
}

void EventLoop::SetEvents(int fd, short events) {
  auto it = watches_.find(fd);
  if (it != watches_.end()) it->second.events = events;
}

void EventLoop::Unwatch(int fd) {
  watches_.erase(fd);
}

void EventLoop::OnNotify(uint64_t id, std::function<void()> fn) {
  if (fn) {
    handlers_[id] = std::move(fn);
  } else {
    handlers_.erase(id);
  }
}

void EventLoop::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  wake_.Signal();
  thread_.Join();
}

void EventLoop::run() {
  std::vector<pollfd> fds;
  std::vector<std::function<void()>> posted;
  std::vector<uint64_t> notified;
  for (;;) {
    fds.clear();
    fds.push_back(pollfd{wake_.fd(), POLLIN, 0});
    for (const auto& [fd, w] : watches_) {
      if (w.events != 0) fds.push_back(pollfd{fd, w.events, 0});
    }
    if (poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
      if (errno != EINTR && errno != EAGAIN) base::Panic(__FILE__, __LINE__, "poll failed");
      continue;
    }
    if (fds[0].revents != 0) wake_.Drain();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return;
      posted.swap(posted_);
      notified.assign(notified_.begin(), notified_.end());
      notified_.clear();
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      auto it = watches_.find(fds[i].fd);
      if (it == watches_.end()) continue;             // unwatched by an earlier watcher
      std::function<void(short)> fn = it->second.fn;  // it may unwatch itself
      fn(fds[i].revents);
    }
    for (auto& fn : posted) fn();
    posted.clear();
    for (uint64_t id : notified) {
      auto it = handlers_.find(id);
      if (it == handlers_.end()) continue;
      std::function<void()> fn = it->second;
      fn();
    }
    notified.clear();
  }
}

// ---- SpliceLoop ----

namespace {

// A pair makes at most this many rounds of copying at a time before the
// other pairs get their turn.
constexpr int kRounds = 8;

bool wouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

ssize_t sendSome(int fd, const uint8_t* p, size_t n) {
#ifdef MSG_NOSIGNAL
  return send(fd, p, n, MSG_NOSIGNAL);
#else
  return send(fd, p, n, 0);  // SO_NOSIGPIPE is set on the socket
#endif
}

// The bytes a direction holds that its destination has not taken yet.
struct held {
  std::vector<uint8_t> bytes;
  size_t off = 0;
  bool empty() const { return off == bytes.size(); }
  std::span<const uint8_t> rest() const { return std::span<const uint8_t>(bytes).subspan(off); }
  void keep(std::span<const uint8_t> p) {
    bytes.assign(p.begin(), p.end());
    off = 0;
  }
  void take(size_t n) {
    off += n;
    if (empty()) clear();
  }
  // Gives the memory back: an idle pair holds none.
  void clear() {
    std::vector<uint8_t>().swap(bytes);
    off = 0;
  }
};

}  // namespace

struct SpliceLoop::pair {
  uint64_t id = 0;
  int fd = -1;
  mux::StreamPtr s;
  held up;                // socket to stream
  held down;              // stream to socket
  bool upEnd = false;     // the socket is read no more
  bool upShut = false;    // the stream's sending direction has ended
  bool downEnd = false;   // the stream is read no more
  bool downShut = false;  // the socket's sending direction has ended
  short events = -1;      // what the socket is watched for
  bool adapted = false;   // s is MakePollable's adapter
};

base::Result<std::unique_ptr<SpliceLoop>> SpliceLoop::Start(size_t buffer) {
  std::unique_ptr<SpliceLoop> l(new SpliceLoop(buffer == 0 ? kSpliceBuffer : buffer));
  l->scratch_.resize(l->buffer_);
  auto el = EventLoop::Start();
  if (!el.ok()) return el.error();
  l->loop_ = std::move(*el);
  return l;
}

SpliceLoop::~SpliceLoop() {
  CloseAll();
  loop_->Stop();
  {
    std::lock_guard<std::mutex> l(grave_mu_);
    grave_stop_ = true;
  }
  grave_cv_.notify_all();
  gravedigger_.Join();
}

void SpliceLoop::bury(mux::StreamPtr s) {
  std::lock_guard<std::mutex> l(grave_mu_);
  if (!gravedigger_.Joinable()) {
    auto t = base::Thread::Start([this] { dig(); });
    if (!t.ok()) {
      s.reset();  // no thread to spare: here, then
      return;
    }
    gravedigger_ = std::move(*t);
  }
  grave_.push_back(std::move(s));
  grave_cv_.notify_all();
}

void SpliceLoop::dig() {
  std::unique_lock<std::mutex> l(grave_mu_);
  for (;;) {
    grave_cv_.wait(l, [&] { return !grave_.empty() || grave_stop_; });
    if (grave_.empty()) return;
    std::vector<mux::StreamPtr> now;
    now.swap(grave_);
    l.unlock();
    now.clear();
    l.lock();
  }
}

void SpliceLoop::Add(int fd, mux::StreamPtr s) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  auto p = std::make_shared<pair>();
  p->id = loop_->NewId();
  p->fd = fd;
  p->adapted = !s->CanPoll();
  auto ps = MakePollable(std::move(s), buffer_);
  if (!ps.ok()) {
    close(fd);
    return;
  }
  p->s = std::move(*ps);
  count_++;
  loop_->Post([this, p] { add(p); });
}

void SpliceLoop::add(const std::shared_ptr<pair>& p) {
  pairs_.emplace(p->id, p);
  if (closed_) {
    finish(*p);
    return;
  }
  pair* raw = p.get();
  loop_->Watch(p->fd, 0, [this, raw](short) { pump(*raw); });
  loop_->OnNotify(p->id, [this, raw] { pump(*raw); });
  EventLoop* el = loop_.get();
  const uint64_t id = p->id;
  // Runs at once when the stream is ready already.
  p->s->SetReadyCallback([el, id] { el->Notify(id); });
  pump(*p);
}

void SpliceLoop::pump(pair& p) {
  const std::span<uint8_t> scratch(scratch_);
  for (int round = 0;; round++) {
    if (round == kRounds) {
      loop_->Notify(p.id);  // more later: the other pairs first
      break;
    }
    bool progress = false;
    // The socket to the stream.
    if (!p.upShut) {
      if (!p.up.empty()) {
        auto n = p.s->TryWrite(p.up.rest());
        if (!n.ok()) {
          p.up.clear();
          p.upEnd = true;
        } else if (*n > 0) {
          p.up.take(*n);
          progress = true;
        }
      } else if (!p.upEnd) {
        const ssize_t n = read(p.fd, scratch.data(), scratch.size());
        if (n > 0) {
          progress = true;
          const auto got = std::span<const uint8_t>(scratch).first(static_cast<size_t>(n));
          auto w = p.s->TryWrite(got);
          if (!w.ok()) {
            p.upEnd = true;
          } else if (*w < got.size()) {
            p.up.keep(got.subspan(*w));
          }
        } else if (n == 0 || !wouldBlock(errno)) {
          p.upEnd = true;
        }
      }
      if (p.upEnd && p.up.empty()) {
        if (p.s->CanCloseWrite()) {
          (void)p.s->CloseWrite();
        } else {
          (void)p.s->Close();
        }
        p.upShut = true;
        progress = true;
      }
    }
    // The stream to the socket.
    if (!p.downShut) {
      if (!p.down.empty()) {
        const auto rest = p.down.rest();
        const ssize_t n = sendSome(p.fd, rest.data(), rest.size());
        if (n > 0) {
          p.down.take(static_cast<size_t>(n));
          progress = true;
        } else if (n < 0 && !wouldBlock(errno)) {
          p.down.clear();
          p.downEnd = true;
        }
      } else if (!p.downEnd) {
        auto r = p.s->TryRead(scratch);
        if (!r.ok()) {
          p.downEnd = true;
        } else if (*r > 0) {
          progress = true;
          const auto got = std::span<const uint8_t>(scratch).first(*r);
          const ssize_t n = sendSome(p.fd, got.data(), got.size());
          if (n < 0 && !wouldBlock(errno)) {
            p.downEnd = true;
          } else {
            const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
            if (sent < got.size()) p.down.keep(got.subspan(sent));
          }
        }
      }
      if (p.downEnd && p.down.empty()) {
        (void)shutdown(p.fd, SHUT_WR);
        p.downShut = true;
        progress = true;
      }
    }
    if (p.upShut && p.downShut) {
      finish(p);
      return;
    }
    if (!progress) break;
  }
  updateEvents(p);
}

void SpliceLoop::updateEvents(pair& p) {
  short ev = 0;
  if (!p.upShut && !p.upEnd && p.up.empty()) ev |= POLLIN;
  if (!p.down.empty()) ev |= POLLOUT;
  if (ev != p.events) {
    p.events = ev;
    loop_->SetEvents(p.fd, ev);
  }
}

void SpliceLoop::finish(pair& p) {
  const uint64_t id = p.id;
  auto it = pairs_.find(id);
  std::shared_ptr<pair> keep = it->second;  // p lives until the end here
  p.s->SetReadyCallback({});
  loop_->OnNotify(id, {});
  loop_->Unwatch(p.fd);
  (void)p.s->Close();
  close(p.fd);
  p.fd = -1;
  pairs_.erase(it);
  if (p.adapted) {
    // Its threads finish writing (and may wait for the peer): not here.
    bury(std::move(p.s));
  } else {
    p.s.reset();
  }
  count_--;
  {
    std::lock_guard<std::mutex> l(end_mu_);
    ended_++;
  }
  end_cv_.notify_all();
}

void SpliceLoop::CloseAll() {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  loop_->Post([&] {
    closed_ = true;
    std::vector<std::shared_ptr<pair>> all;
    all.reserve(pairs_.size());
    for (auto& [id, p] : pairs_) all.push_back(p);
    for (auto& p : all) finish(*p);
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return done; });
}

size_t SpliceLoop::Held(const std::function<void()>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<size_t> held;
  loop_->Post([&] {
    size_t n = 0;
    for (auto& [id, p] : pairs_) n += p->up.rest().size() + p->down.rest().size();
    if (fn) fn();
    std::lock_guard<std::mutex> l(mu);
    held = n;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return held.has_value(); });
  return *held;
}

void SpliceLoop::WaitEnd(base::Duration d) {
  std::unique_lock<std::mutex> l(end_mu_);
  const uint64_t seen = ended_;
  end_cv_.wait_for(l, d, [&] { return ended_ != seen; });
}

}  // namespace netutil
