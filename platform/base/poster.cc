/*
 * Runs a detached thread that takes bodies from a Source, sends each and reports the outcome back.
 * The thread and its Poster share one Impl, whose mutex guards the stop and done flags. Stop sets
 * its flag before waking the Source, so the woken loop sees it, then waits for done.
 */
#include "platform/base/poster.h"

#include <algorithm>
#include <thread>

namespace platform {

struct Poster::Impl {
  Send send;
  std::shared_ptr<Source> source;
  Clock::duration send_timeout;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool done = false;
  Clock::time_point stop_deadline;

  bool Stopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

  // A send's deadline from now; once stopping, never past the stop's.
  Clock::time_point SendDeadline() {
    auto d = Clock::now() + send_timeout;
    std::lock_guard lk(mu);
    return stopping ? std::min(d, stop_deadline) : d;
  }

  void Run() {
    for (;;) {
      // Read before Next: an empty answer ends the loop only when Next was told of the stop.
      bool stop = Stopping();
      auto body = source->Next(stop);
      if (!body) {
        if (stop) break;
        continue;
      }
      auto deadline = SendDeadline();
      // Out of time: the body just taken is dropped without a Sent call.
      if (Clock::now() >= deadline) break;
      source->Sent(send(*body, deadline));
    }
    source->Finished();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
};

std::unique_ptr<Poster> Poster::Start(Send send, std::shared_ptr<Source> source,
                                      Clock::duration send_timeout) {
  auto impl = std::make_shared<Impl>();
  impl->send = std::move(send);
  impl->source = std::move(source);
  impl->send_timeout = send_timeout;
  // The thread's own reference keeps Impl alive if Stop gives up waiting.
  std::thread([impl] { impl->Run(); }).detach();
  return std::unique_ptr<Poster>(new Poster(std::move(impl)));
}

Poster::~Poster() { Stop(Clock::now() + std::chrono::seconds(1)); }

void Poster::Stop(Clock::time_point deadline) {
  {
    std::lock_guard lk(impl_->mu);
    // The first call fixes the send deadline; later ones, the destructor's included, only wait.
    if (!impl_->stopping) {
      impl_->stopping = true;
      impl_->stop_deadline = deadline;
    }
  }
  impl_->source->Wake();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_until(lk, deadline, [&] { return impl_->done; });
}

void PostQueue::Add(std::string body) {
  std::lock_guard lk(mu_);
  if (bodies_.size() >= capacity_) bodies_.pop_front();
  bodies_.push_back(std::move(body));
  cv_.notify_all();
}

std::optional<std::string> PostQueue::Next(bool stopping) {
  std::unique_lock lk(mu_);
  // woken_ is never reset, so a Wake that comes before this wait still ends it.
  if (!stopping) cv_.wait(lk, [&] { return woken_ || !bodies_.empty(); });
  if (bodies_.empty()) return std::nullopt;
  std::string body = std::move(bodies_.front());
  bodies_.pop_front();
  return body;
}

void PostQueue::Wake() {
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_all();
}

}  // namespace platform
