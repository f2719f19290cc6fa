/*
 * Submit puts batches on queue_; worker threads take them in Next, save them in Run and settle
 * them in Finish, or in Lose without a client. mu_ guards the queue, the counters and state_, and
 * is not held while SaveBulk runs. Documents that a save leaves over go to the back of the queue,
 * and the database then counts as down: one probe at a time is let through until a save leaves
 * nothing over. A job stays in the held counts until it is settled, so the buffer's bound covers
 * running saves too.
 */
#include "mongodb/saver.h"

#include <algorithm>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace mongodb {
namespace {

using namespace std::chrono_literals;

// While a flush is under way a failed batch is tried again after this pause only.
constexpr auto kFlushRetry = 200ms;
// Workers wake at least this often to log drops that are due.
constexpr auto kTick = 1s;
// A refusal line quotes at most this many of the database's messages.
constexpr size_t kQuotedRefusals = 3;

std::string RefusalLine(const std::string& collection, size_t batch_size,
                        const std::vector<SaveOutcome::Refusal>& refused) {
  std::string line = "request log: the database refused " + std::to_string(refused.size()) +
                     " of " + std::to_string(batch_size) + " documents for " + collection +
                     " (not sent again):";
  // With 5 refusals the line gives the count 5 but quotes the first three, joined by "; ".
  for (size_t i = 0; i < refused.size() && i < kQuotedRefusals; ++i) {
    line += (i ? "; " : " ") + std::string("code ") + std::to_string(refused[i].code) + " " +
            refused[i].message;
  }
  return line;
}

}  // namespace

BulkSaver::BulkSaver(MongodbSim m, Options o)
    : m_(std::move(m)),
      o_(o),
      backoff_({.first = o.first_backoff, .max = o.max_backoff}),
      drops_(o.report_every),
      refusals_(o.report_every) {
  if (!m_.initialised()) return;
  // Started in the body, when the members that Run uses are built; a count of zero or less still
  // gives one thread.
  for (int i = 0; i < std::max(1, o_.threads); ++i) threads_.emplace_back([this] { Run(); });
}

BulkSaver::~BulkSaver() {
  {
    // Set under mu_, or a worker between its check of stop_ and its wait would miss the wake-up.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void BulkSaver::Submit(const std::string& collection, Batch batch) {
  if (batch.empty()) return;
  if (!m_.initialised()) {  // no pool: nothing to start a save with
    std::lock_guard lk(mu_);
    Drop(collection, batch.size(), "no MongoDB pool");
    return;
  }
  batch.Compact();  // it may wait a long time: hold no spare capacity
  // Measured after Compact and kept in the job, so that exactly this amount is taken off
  // held_bytes later.
  size_t bytes = batch.bytes();
  std::lock_guard lk(mu_);
  if (stats_.held_bytes + bytes > o_.max_bytes) {
    Drop(collection, batch.size(), "buffer full");
    return;
  }
  stats_.held_bytes += bytes;
  stats_.held_docs += batch.size();
  queue_.push_back(Job{collection, std::move(batch), false, bytes});
  work_.notify_one();
}

bool BulkSaver::Flush(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  ++flushing_;
  // Cuts a running back-off short: a worker in Next finds the time reached and probes now.
  resume_at_ = std::min(resume_at_, Clock::now());
  work_.notify_all();
  // An empty queue is not enough, as a running save may put its documents back. Finish lowers
  // running_ and queues the rest under one lock, so this test never falls between the two.
  bool done = idle_.wait_until(lk, deadline, [this] { return queue_.empty() && running_ == 0; });
  --flushing_;
  // What was held back is not left unsaid.
  drops_.Expire();
  ReportDrops(Clock::now());
  refusals_.Expire();
  std::string refusal = LastingRefusalLine(Clock::now());
  lk.unlock();
  if (!refusal.empty()) platform::log::StdLog(refusal);
  return done;
}

BulkSaver::Stats BulkSaver::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

void BulkSaver::Run() {
  Job job;
  bool probe = false;
  while (Next(&job, &probe)) {
    // Once per batch: another try of a batch is not a new save.
    if (!job.again) platform::log::StdLog("save..visit..log " + std::to_string(job.batch.size()));
    if (!m_.connected()) {
      Lose(std::move(job));
      continue;
    }
    SaveOutcome out = m_.SaveBulk(job.collection, job.batch, job.again);
    Finish(std::move(job), probe, std::move(out));
  }
}

bool BulkSaver::Next(Job* job, bool* probe) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop_) return false;
    auto now = Clock::now();
    ReportDrops(now);
    if (!queue_.empty()) {
      if (state_ == State::kUp) {
        *probe = false;
        break;
      }
      // One batch at a time finds out whether the database is back.
      if (state_ == State::kDown && now >= resume_at_) {
        state_ = State::kProbing;
        *probe = true;
        break;
      }
    }
    auto wake = now + kTick;
    // With a probe due in 300 ms the worker sleeps 300 ms, not the whole tick.
    if (state_ == State::kDown && !queue_.empty()) wake = std::min(wake, resume_at_);
    work_.wait_until(lk, wake);
  }
  *job = std::move(queue_.front());
  queue_.pop_front();
  // Raised under the same lock as the pop, so Flush always sees the job either queued or running.
  ++running_;
  return true;
}

void BulkSaver::Finish(Job job, bool probe, SaveOutcome out) {
  std::string refusal, lasting;
  if (!out.refused.empty()) {
    // Worded before the lock and before job.collection is moved into the retry below.
    refusal = RefusalLine(job.collection, job.batch.size(), out.refused);
    if (o_.metrics) o_.metrics->CountRefusedLogDocs(job.collection, out.refused.size());
  }
  {
    std::lock_guard lk(mu_);
    --running_;
    stats_.stored += out.inserted + out.duplicates;
    stats_.duplicates += out.duplicates;
    stats_.refused += static_cast<int64_t>(out.refused.size());
    // The whole job is released, then only what is left is added again: of 100 documents with 60
    // inserted, 10 duplicates and 2 refused, 70 count as stored and 28 are held again.
    stats_.held_bytes -= job.bytes;
    stats_.held_docs -= job.batch.size();
    if (out.lasting) {
      refusal_text_ = out.error.message;
      refusals_.Count();
    } else if (refusals_.pending() > 0) {
      refusals_.Expire();  // the refusals have ended: their count goes out now
    }
    lasting = LastingRefusalLine(Clock::now());
    if (!out.again.empty()) {
      // Kept for another try: the database is taken to be away until a probe gets through.
      ++stats_.failures;
      Job retry{std::move(job.collection), std::move(out.again), true, 0};
      retry.batch.Compact();
      retry.bytes = retry.batch.bytes();
      stats_.held_bytes += retry.bytes;
      stats_.held_docs += retry.batch.size();
      queue_.push_back(std::move(retry));
      // Saves that fail together count as one failure: the first turns kUp to kDown, and the
      // others, not being probes, leave the wait alone. Otherwise four workers would grow the
      // back-off four steps at once.
      if (probe || state_ == State::kUp) {
        state_ = State::kDown;
        if (flushing_) {
          resume_at_ = Clock::now() + kFlushRetry;
        } else {
          resume_at_ = Clock::now() + backoff_.Next();
        }
      }
      // A save begun before the outage ends it just as a probe does, if it leaves nothing over.
      work_.notify_one();  // a waiting worker recomputes its wake-up
    } else if (state_ != State::kUp) {
      state_ = State::kUp;
      backoff_.Reset();
      work_.notify_all();
    }
    idle_.notify_all();
  }
  if (!lasting.empty()) platform::log::StdLog(lasting);
  if (!refusal.empty()) platform::log::Error(refusal);
}

void BulkSaver::Lose(Job job) {
  std::lock_guard lk(mu_);
  --running_;
  stats_.held_bytes -= job.bytes;
  stats_.held_docs -= job.batch.size();
  Drop(job.collection, job.batch.size(), "no MongoDB client");
  idle_.notify_all();
}

// Call with mu_ held. Only the latest reason and collection are kept, so a line standing for
// several batches names the last one's.
void BulkSaver::Drop(const std::string& collection, size_t docs, const char* why) {
  stats_.dropped += static_cast<int64_t>(docs);
  if (o_.metrics) o_.metrics->CountDroppedLogBatch(collection, docs);
  drops_.Count();
  unreported_docs_ += static_cast<int64_t>(docs);
  drop_reason_ = why;
  drop_collection_ = collection;
  ReportDrops(Clock::now());
}

void BulkSaver::ReportDrops(Clock::time_point now) {
  auto batches = drops_.Due(now);
  if (!batches) return;
  // Emptied together with the batch count that Due has just handed over, so both cover the same
  // period.
  std::string docs = std::to_string(std::exchange(unreported_docs_, 0));
  std::string what = *batches == 1
                         ? "a batch of " + docs + " documents for " + drop_collection_
                         : std::to_string(*batches) + " batches (" + docs + " documents) for " +
                               drop_collection_ + " since the last report";
  platform::log::Error("request log: " + drop_reason_ + ": dropped " + what + " (" +
                       std::to_string(stats_.dropped) + " documents dropped in all, " +
                       std::to_string(stats_.held_docs) + " held)");
}

// Returns the line instead of logging it, so that callers write it after releasing mu_.
std::string BulkSaver::LastingRefusalLine(Clock::time_point now) {
  auto n = refusals_.Due(now);
  if (!n) return "";
  std::string line = "mgo savebulk error: " + refusal_text_;
  if (*n > 1) line += platform::SinceLastReport(*n);
  return line;
}

}  // namespace mongodb
