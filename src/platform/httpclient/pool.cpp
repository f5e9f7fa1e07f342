// The pool of idle connections. A sweeper thread closes connections as they
// pass 90 s idle; it runs only while the pool holds any, so an idle process
// keeps neither sockets nor the thread.
#include "platform/httpclient/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace httpclient {
namespace {

class Pool {
public:
  std::unique_ptr<Connection> Take(const std::string &key) {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle &i) { return i.key == key; });
        if (it == idle_.rend())
          return nullptr;
        c = std::move(it->connection);
        idle_.erase(std::next(it).base());
      }
      if (c->LooksReusable())
        return c;
    } // one that the server has closed is closed here, outside the lock
  }

  void Give(const std::string &key, std::unique_ptr<Connection> connection) {
    std::unique_ptr<Connection> oldest;
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdleConnections) {
      oldest = std::move(idle_.front().connection);
      idle_.pop_front();
    }
    idle_.push_back({key, std::move(connection), Clock::now()});
    if (!sweeping_) {
      sweeping_ = true;
      try {
        std::thread([this] { sweep(); }).detach();
      } catch (const std::system_error &) {
        sweeping_ = false; // swept by the next Give instead
      }
    }
  }

private:
  struct Idle {
    std::string key;
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  // Closes connections as they pass the limit; ends when none is left.
  void sweep() {
    std::unique_lock lock(mutex_);
    while (!idle_.empty()) {
      auto due = idle_.front().since + kIdleLimit;
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::vector<std::unique_ptr<Connection>> expired;
      auto cutoff = Clock::now() - kIdleLimit;
      while (!idle_.empty() && idle_.front().since <= cutoff) {
        expired.push_back(std::move(idle_.front().connection));
        idle_.pop_front();
      }
      lock.unlock();
      expired.clear();
      lock.lock();
    }
    sweeping_ = false;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Idle> idle_; ///< oldest first
  bool sweeping_ = false;
};

// Never freed: the sweeper may still be waiting when the process ends.
Pool &pool() {
  static Pool *const p = new Pool;
  return *p;
}

} // namespace

std::unique_ptr<Connection> TakeIdle(const std::string &key) {
  return pool().Take(key);
}

void GiveIdle(const std::string &key, std::unique_ptr<Connection> connection) {
  pool().Give(key, std::move(connection));
}

} // namespace httpclient
