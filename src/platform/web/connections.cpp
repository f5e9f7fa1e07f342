/*
 * Keeps a weak reference to each registered connection and closes those that wait too long, that
 * must give up their descriptor, or that are quiet when the server stops. Every pass first copies
 * the registry into strong references under the lock, then reads phases and asks for closes with
 * the lock released, so a connection may change phase between being chosen and being asked. Sweep
 * and Shed close through CloseOnce, after which later passes leave the connection out.
 */
#include "platform/web/connections.hpp"

#include <algorithm>
#include <vector>

namespace web::detail {
namespace {

using Phase = Connection::Phase;

// Closes each. Never under the registry's lock: the last reference may go
// with the close, and the connection's destructor removes it from the registry.
std::size_t closeAll(const std::vector<std::shared_ptr<Connection>> &doomed) {
  // Another thread may have asked one of these since the snapshot; CloseOnce then does nothing,
  // but it is still counted.
  for (const auto &c : doomed)
    c->CloseOnce();
  return doomed.size();
}

// The order connections are given up in when descriptors run short; -1: never.
int sheddingRank(Phase phase) {
  switch (phase) {
  case Phase::kLinger:
  case Phase::kIdle:
    return 0;
  case Phase::kHeader:
    return 1;
  case Phase::kBody:
  case Phase::kHandler:
  case Phase::kWrite:
    break;
  }
  return -1;
}

} // namespace

void Connections::Add(const std::shared_ptr<Connection> &connection) {
  std::lock_guard lock(mu_);
  open_.emplace(connection.get(), connection);
}

// Keyed by the raw pointer because a connection in its destructor can no longer be locked through
// its weak reference. An unknown key is ignored.
void Connections::Remove(const Connection *connection) {
  std::lock_guard lock(mu_);
  open_.erase(connection);
}

std::vector<std::shared_ptr<Connection>> Connections::snapshot() const {
  std::vector<std::shared_ptr<Connection>> all;
  std::lock_guard lock(mu_);
  // An upper bound: expired entries and connections already asked to close are left out.
  all.reserve(open_.size());
  for (const auto &[key, weak] : open_)
    if (auto c = weak.lock(); c && !c->closeAsked())
      all.push_back(std::move(c));
  return all;
}

std::size_t Connections::Sweep(const Timeouts &limits, Clock::time_point now) {
  std::vector<std::shared_ptr<Connection>> doomed;
  for (auto &c : snapshot()) {
    // Negative if a byte moved after `now` was taken, which counts as not over.
    const auto waited = now - c->since();
    bool over = false;
    switch (c->phase()) {
    case Phase::kIdle:
      over = waited > limits.idle;
      break;
    case Phase::kHeader:
      over = waited > limits.header;
      break;
    case Phase::kBody:
    case Phase::kWrite:
    case Phase::kLinger:
      over = waited > limits.progress;
      break;
    case Phase::kHandler:
      break; // a handler takes as long as it takes
    }
    if (over)
      doomed.push_back(std::move(c));
  }
  return closeAll(doomed);
}

std::size_t Connections::Shed(std::size_t count) {
  struct Candidate {
    int rank;
    Clock::time_point since;
    std::shared_ptr<Connection> connection;
  };
  std::vector<Candidate> candidates;
  for (auto &c : snapshot())
    if (const int rank = sheddingRank(c->phase()); rank >= 0)
      candidates.push_back({rank, c->since(), std::move(c)});
  count = std::min(count, candidates.size());
  // Only the first `count` need to be in order. With idle connections since 3 s and 5 s and a
  // header begun at 1 s, a count of 2 takes both idle ones, though the header is older.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                    candidates.end(), [](const Candidate &a, const Candidate &b) {
                      return a.rank != b.rank ? a.rank < b.rank : a.since < b.since;
                    });
  for (std::size_t i = 0; i < count; ++i)
    candidates[i].connection->CloseOnce();
  return count;
}

void Connections::CloseQuiet() {
  for (const auto &c : snapshot())
    if (const Phase phase = c->phase(); phase == Phase::kIdle || phase == Phase::kLinger)
      c->CloseIfQuiet();
}

std::size_t Connections::size() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

} // namespace web::detail
