// The pipe between the thread that receives a body and the one that reads it.
#include "kelvara/history/body_pipe.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kelvara {

namespace {

// Blocks waiting to be read; with the one being filled and the one being
// read, at most this many plus two are held at once.
constexpr std::size_t kQueuedBlocks = 4;

// `feed` called as the HTTP client calls its sink: a thrown exception becomes
// the same error it would have been there.
base::Status callFeed(const BodyFeed &feed, std::string_view piece) {
  try {
    return feed(piece);
  } catch (const std::exception &e) {
    return base::Fail(std::string("httpclient: body sink failed: ") + e.what());
  } catch (...) {
    return base::Fail("httpclient: body sink failed");
  }
}

// Blocks of the body handed from the receiving thread to the reading one.
class Pipe {
public:
  Pipe(const BodyFeed &feed, std::size_t blockSize) : feed_(feed), blockSize_(blockSize) {
    filling_.reserve(blockSize_);
  }

  ~Pipe() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      abandoned_ = true;
    }
    changed_.notify_all();
    if (reader_.joinable())
      reader_.join();
  }

  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;

  /// Starts the reading thread; false when no thread could be had.
  bool Start() {
    try {
      reader_ = std::thread([this] { read(); });
      return true;
    } catch (const std::system_error &) {
      return false;
    }
  }

  /// Copies `piece` into blocks of blockSize bytes, handing each one over as
  /// it fills; the reader's error once known.
  base::Status Push(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), blockSize_ - filling_.size());
      filling_.append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (filling_.size() == blockSize_)
        if (auto s = hand(); !s)
          return s;
    }
    return failure();
  }

  /// Hands over the last block and waits until it has been read; the
  /// reader's error if it had one.
  base::Status Close() {
    if (!filling_.empty())
      (void)hand();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    reader_.join();
    return error_ ? base::Status(base::Fail(*error_)) : base::Status();
  }

private:
  base::Status failure() {
    std::lock_guard lock(mutex_);
    return error_ ? base::Status(base::Fail(*error_)) : base::Status();
  }

  base::Status hand() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return error_ || queue_.size() < kQueuedBlocks; });
    if (error_)
      return base::Fail(*error_);
    queue_.push_back(std::move(filling_));
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      filling_ = std::string();
      filling_.reserve(blockSize_);
    }
    filling_.clear();
    lock.unlock();
    changed_.notify_all();
    return {};
  }

  void read() {
    std::string block;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!block.empty()) {
          block.clear();
          spare_.push_back(std::move(block));
          block = std::string();
        }
        changed_.wait(lock, [this] { return abandoned_ || closed_ || !queue_.empty(); });
        if (abandoned_ || queue_.empty())
          return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      changed_.notify_all();
      base::Status s = callFeed(feed_, block);
      if (!s) {
        {
          std::lock_guard lock(mutex_);
          error_ = s.error();
        }
        changed_.notify_all();
        return;
      }
    }
  }

  const BodyFeed &feed_;
  const std::size_t blockSize_;
  std::string filling_; ///< only the receiving thread touches it
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;    ///< guarded by mutex_
  std::vector<std::string> spare_;   ///< read blocks kept for reuse; guarded by mutex_
  std::optional<base::Error> error_; ///< the reader's error; guarded by mutex_
  bool closed_ = false;              ///< no more blocks; guarded by mutex_
  bool abandoned_ = false;           ///< stop without reading the rest; guarded by mutex_
  std::thread reader_;
};

} // namespace

bool severalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return false;
  return CPU_COUNT(&set) > 1;
}

base::Result<httpclient::Response> receiveInto(bool pipelined, const BodyFeed &feed,
                                               const Transfer &transfer, std::size_t blockSize) {
  if (!pipelined)
    return transfer(feed);
  Pipe pipe(feed, blockSize == 0 ? 1 : blockSize);
  if (!pipe.Start())
    return transfer(feed);
  auto response = transfer([&pipe](std::string_view piece) { return pipe.Push(piece); });
  // The reader's error came from bytes that arrived before anything the
  // transfer could fail on afterwards, so it is the result, as it would have
  // been had it stopped the transfer at once.
  if (auto read = pipe.Close(); !read)
    return base::Fail(read.error());
  return response;
}

} // namespace kelvara
