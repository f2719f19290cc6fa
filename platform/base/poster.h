#pragma once

// Sends bodies away from a thread of its own (spans to a trace collector, statistics to
// their URL), each send within a time limit: a receiver that is down or slow delays
// nothing but this thread. A stop sends what is still to come, within the stop's deadline
// (a send then ends by it too). What to send, how, and what a failure is worth saying are
// the owner's: a Source hands the bodies over and hears each outcome.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace platform {

class Poster {
 public:
  using Clock = std::chrono::steady_clock;
  // One send of `body`, over by `deadline`.
  using Send = std::function<Status(const std::string& body, Clock::time_point deadline)>;

  // Asked on the poster's thread only, but for Wake.
  class Source {
   public:
    virtual ~Source() = default;
    // The next body. Until `stopping` it may wait for one as long as it sees fit, and
    // returns nothing when it has none by then; stopping, it does not wait, and nothing
    // means that nothing is left.
    virtual std::optional<std::string> Next(bool stopping) = 0;
    // Ends a wait in Next at once: a stop has been asked for. From any thread.
    virtual void Wake() = 0;
    // The outcome of sending the body Next gave last.
    virtual void Sent(const Status& outcome) = 0;
    // After the last send, before the thread ends.
    virtual void Finished() {}
  };

  // Starts the thread; each send may take `send_timeout` at the most.
  static std::unique_ptr<Poster> Start(Send send, std::shared_ptr<Source> source,
                                       Clock::duration send_timeout);
  // Stops within a second.
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Sends what is still to come and ends the thread, by `deadline` at the most: a thread
  // still busy then is left to finish by itself (it owns what it uses).
  void Stop(Clock::time_point deadline);

 private:
  struct Impl;
  explicit Poster(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A Source of bodies handed in from other threads, sent in the order they came; while
// they wait, `capacity` of them at the most: the oldest gives way to a new one.
class PostQueue : public Poster::Source {
 public:
  using OnSent = std::function<void(const Status&)>;

  // `sent` (if any) hears each outcome, on the poster's thread.
  explicit PostQueue(size_t capacity, OnSent sent = nullptr)
      : capacity_(capacity), sent_(std::move(sent)) {}

  void Add(std::string body);

  std::optional<std::string> Next(bool stopping) override;
  void Wake() override;
  void Sent(const Status& outcome) override {
    if (sent_) sent_(outcome);
  }

 private:
  const size_t capacity_;
  const OnSent sent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> bodies_;
  bool woken_ = false;
};

}  // namespace platform
