#include "platform/base/poster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = Poster::Clock;

// The outcomes a poster reports, kept for the test to read.
class Outcomes {
 public:
  PostQueue::OnSent Hear() {
    return [this](const Status& st) {
      std::lock_guard lk(mu_);
      seen_.push_back(st ? "ok" : st.error().message);
      cv_.notify_all();
    };
  }
  // Waits (bounded) until `n` outcomes are in; all of them.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A queue that also tells when the poster has finished with it.
class Queue : public PostQueue {
 public:
  using PostQueue::PostQueue;
  void Finished() override { finished_ = true; }
  bool finished() const { return finished_; }

 private:
  std::atomic<bool> finished_{false};
};

// A receiver: takes every body but "refuse", which fails; "slow" takes until its deadline.
struct Receiver {
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<Clock::duration> time_left;  // from each send's start to its deadline

  Poster::Send Send() {
    return [this](const std::string& body, Clock::time_point deadline) -> Status {
      {
        std::lock_guard lk(mu);
        got.push_back(body);
        time_left.push_back(deadline - Clock::now());
      }
      if (body == "slow") std::this_thread::sleep_until(deadline);
      if (body == "refuse") return Err("refused");
      return {};
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST(Poster, SendsInOrderEachWithinItsTimeLimitAndReportsEachOutcome) {
  Outcomes outcomes;
  auto queue = std::make_shared<Queue>(10, outcomes.Hear());
  Receiver r;
  auto poster = Poster::Start(r.Send(), queue, 5s);
  for (const char* b : {"a", "refuse", "c"}) queue->Add(b);
  EXPECT_EQ(outcomes.Wait(3), (std::vector<std::string>{"ok", "refused", "ok"}));
  EXPECT_EQ(r.Got(), (std::vector<std::string>{"a", "refuse", "c"}));
  for (auto left : r.time_left) {
    EXPECT_GT(left, 2s);
    EXPECT_LE(left, 5s);
  }
  EXPECT_FALSE(queue->finished());
  poster->Stop(Clock::now() + 10s);
  EXPECT_TRUE(queue->finished());
}

TEST(Poster, StopSendsWhatIsLeftWithinItsDeadline) {
  auto queue = std::make_shared<Queue>(10);
  Receiver r;
  // The first send holds the thread until its time limit; meanwhile more comes.
  auto poster = Poster::Start(r.Send(), queue, 300ms);
  queue->Add("slow");
  for (const char* b : {"b", "c"}) queue->Add(b);
  poster->Stop(Clock::now() + 10s);
  EXPECT_TRUE(queue->finished());
  EXPECT_EQ(r.Got(), (std::vector<std::string>{"slow", "b", "c"}));
}

TEST(Poster, AStopWhoseDeadlinePassesLeavesTheThreadToFinishByItself) {
  auto queue = std::make_shared<Queue>(10);
  Receiver r;
  auto poster = Poster::Start(r.Send(), queue, 2s);
  queue->Add("slow");
  for (int i = 0; i < 1000 && r.Got().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.Got().size(), 1u);
  queue->Add("late");
  poster->Stop(Clock::now() + 50ms);  // returns while "slow" is still being sent
  poster.reset();
  // The thread owns what it uses: it ends by itself, without sending what came too late
  // for the stop.
  for (int i = 0; i < 500 && !queue->finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(queue->finished());
  EXPECT_EQ(r.Got(), (std::vector<std::string>{"slow"}));
}

TEST(PostQueue, WhileBodiesWaitTheOldestGiveWay) {
  Outcomes outcomes;
  auto queue = std::make_shared<Queue>(2, outcomes.Hear());
  for (const char* b : {"1", "2", "3", "4"}) queue->Add(b);
  Receiver r;
  auto poster = Poster::Start(r.Send(), queue, 5s);
  outcomes.Wait(2);
  poster->Stop(Clock::now() + 10s);
  EXPECT_EQ(r.Got(), (std::vector<std::string>{"3", "4"}));
}

}  // namespace
}  // namespace platform
