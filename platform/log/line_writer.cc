#include "platform/log/line_writer.h"

namespace platform::log {
namespace {

// Once a batch is out, the lines handed over within this time go out together, without
// their callers waking the thread: a busy service pays one wake-up and one write for all
// the lines of a millisecond instead of for every line or two. A thread with nothing to do
// sleeps until a line wakes it, so the first line after a quiet spell goes out at once.
constexpr auto kGather = std::chrono::milliseconds(1);

}  // namespace

LineWriter::LineWriter(std::vector<Output> outputs, size_t max_lines)
    : outputs_(std::move(outputs)), max_lines_(max_lines) {
  thread_ = std::thread([this] { Run(); });
}

LineWriter::~LineWriter() { Stop(); }

void LineWriter::Add(size_t output, std::string_view line) {
  std::unique_lock lk(mu_);
  room_.wait(lk, [this] { return queued_ < max_lines_ || stop_; });
  if (stop_) return;
  waiting_.text.append(line);
  waiting_.text.push_back('\n');
  if (waiting_.stretches.empty() || waiting_.stretches.back().output != output) {
    waiting_.stretches.push_back({output, 0});
  }
  waiting_.stretches.back().end = waiting_.text.size();
  ++queued_;
  ++handed_;
  // Only a sleeping thread needs waking: a busy one looks again before it sleeps, and a
  // gathering one when its time is up or half the queue is taken.
  if (idle_ || queued_ == max_lines_ / 2) {
    idle_ = false;
    lk.unlock();
    wake_.notify_one();
  }
}

void LineWriter::Flush() {
  std::unique_lock lk(mu_);
  uint64_t target = handed_;
  ++flushing_;
  idle_ = false;
  wake_.notify_one();
  written_.wait(lk, [&] { return done_ >= target || ended_; });
  --flushing_;
}

void LineWriter::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_one();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::Run() {
  // The thread's own buffers, swapped with the waiting ones: their capacity is kept, so
  // a steady stream of lines allocates nothing.
  Lines batch;
  bool gather = false;  // a batch has just gone out
  std::unique_lock lk(mu_);
  for (;;) {
    if (gather && !stop_ && flushing_ == 0) {
      wake_.wait_for(lk, kGather,
                     [this] { return stop_ || flushing_ > 0 || queued_ >= max_lines_ / 2; });
      gather = false;
    }
    if (queued_ == 0) {
      if (stop_) break;
      idle_ = true;
      wake_.wait(lk, [this] { return !idle_ || stop_; });
      idle_ = false;
      continue;
    }
    batch.text.swap(waiting_.text);
    batch.stretches.swap(waiting_.stretches);
    size_t lines = queued_;
    bool was_full = queued_ >= max_lines_;
    queued_ = 0;
    lk.unlock();
    if (was_full) room_.notify_all();
    size_t start = 0;
    for (const Stretch& s : batch.stretches) {
      outputs_[s.output](std::string_view(batch.text).substr(start, s.end - start));
      start = s.end;
    }
    batch.text.clear();
    batch.stretches.clear();
    lk.lock();
    done_ += lines;
    written_.notify_all();
    gather = true;
  }
  ended_ = true;
  written_.notify_all();
}

}  // namespace platform::log
