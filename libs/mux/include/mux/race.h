// Candidate racing: order candidate addresses so the likely shortest paths
// come first, and dial them with staggered starts until one session is up.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "mux/stream.h"

namespace mux {

// DialFunc dials one address ("host:port"); it must be safe to call from
// several threads at once and give up when ctx ends.
using DialFunc =
    std::function<base::Result<SessionPtr>(const base::Context& ctx, const std::string& addr)>;

// AddrQueue is a bounded queue of address texts: producers offer without
// waiting, one consumer takes until the queue is closed. Safe from any
// thread.
class AddrQueue {
 public:
  explicit AddrQueue(size_t capacity) : cap_(capacity) {}
  // Adds addr unless the queue is full or closed; false when dropped.
  bool TryPush(std::string addr);
  // Wakes the consumer; later offers are dropped.
  void Close();
  // The next address; nullopt once the queue is closed and empty, or when
  // ctx ends.
  std::optional<std::string> Pop(const base::Context& ctx);

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

// PreferLocal returns the candidates reordered: first those inside a network
// of a local interface (loopback included), then private addresses
// (10/8, 172.16/12, 192.168/16, fc00::/7), then everything else (names,
// malformed texts, IPv6 with a zone), keeping the input order within each
// rank.
std::vector<std::string> PreferLocal(const std::vector<std::string>& candidates);

// The shortest time between the starts of two attempts on one address.
// A candidate that fails at once (no port, no route) is otherwise retried
// in a tight loop, hundreds of thousands of dials a second; a few tens of
// milliseconds cost nothing against the 300 ms stagger of a punch.
inline constexpr base::Duration kRetryFloor = std::chrono::milliseconds(50);

// RaceCandidates dials the candidates, the i-th (duplicates counted) after
// i × stagger, each distinct address by one task that retries after every
// failure (at once when the failed attempt lasted kRetryFloor or longer,
// else kRetryFloor after that attempt began), each attempt limited to
// attempt. A candidate's task is started only when its turn comes, so the
// tasks of a race are at most those of the candidates its time reached.
// Addresses arriving on extra (may be null) are dialled at once unless
// already racing. The first
// session wins and every later one is closed. Returns the winner, or null
// when ctx ends first (or at once when there are no candidates and no
// extra). Returns once every attempt task has ended, which takes as long as
// the dial functions need to notice their ended contexts.
SessionPtr RaceCandidates(const base::Context& ctx, const std::vector<std::string>& candidates,
                          base::Duration stagger, base::Duration attempt, AddrQueue* extra,
                          const DialFunc& dial);

}  // namespace mux
