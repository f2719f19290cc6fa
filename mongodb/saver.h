#pragma once

// Saves batches of documents through one MongodbSim on threads of its own (libmongoc
// blocks), and keeps the batches that could not be saved for another try: while the
// database is away they wait in a buffer bounded in bytes, and one batch at a time
// probes it with a growing back-off; once a probe gets through, all of them go. Only
// when the buffer is full are new batches dropped (counted, and logged once a minute).
// Without a client (the address could not be used) each batch still starts its save and
// is then dropped; without a pool at all it is dropped at once. A refusal that retrying
// does not change by itself (a login refused) is logged once a minute with its count
// while the batch goes on being tried.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mongodb/mongodb.h"
#include "platform/base/backoff.h"
#include "platform/base/held_back.h"

namespace platform::metrics {
class Registry;
}

namespace mongodb {

class BulkSaver {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Memory that batches waiting for a save may hold; a batch that does not fit is
    // dropped.
    size_t max_bytes = 256u << 20;
    int threads = 1;
    // The wait before the next probe of a database that failed: from `first_backoff`,
    // doubling up to `max_backoff`, each wait jittered by up to a quarter either way.
    std::chrono::milliseconds first_backoff{500};
    std::chrono::milliseconds max_backoff{5000};
    // Drops and lasting refusals are logged at most this often.
    std::chrono::milliseconds report_every{60000};
    // Where drops and refusals are counted, if anywhere.
    platform::metrics::Registry* metrics = nullptr;
  };

  // Counts since the saver started.
  struct Stats {
    int64_t stored = 0;      // documents the database took
    int64_t duplicates = 0;  // of those, found already stored when sent again
    int64_t refused = 0;     // documents the database refused (logged, not sent again)
    int64_t dropped = 0;     // documents dropped because the buffer was full
    int64_t failures = 0;    // attempts that failed as a whole and were kept for later
    size_t held_docs = 0;    // documents waiting or being saved now
    size_t held_bytes = 0;
  };

  // Without an opened pool in `m` no thread is started: every batch is dropped.
  BulkSaver(MongodbSim m, Options o);
  // Stops the threads; a save in progress is finished first (it is bounded by the
  // client's timeouts). What is still held is lost: call Flush before.
  ~BulkSaver();
  BulkSaver(const BulkSaver&) = delete;
  BulkSaver& operator=(const BulkSaver&) = delete;

  // Hands `batch` over for saving into `collection`; never blocks on the database.
  void Submit(const std::string& collection, Batch batch);
  // Saves everything held, batches waiting for a retry included, trying again at once
  // while the database refuses, until `deadline`. True when nothing is left.
  bool Flush(Clock::time_point deadline);
  Stats stats() const;

 private:
  enum class State { kUp, kDown, kProbing };
  struct Job {
    std::string collection;
    Batch batch;
    bool again = false;  // sent before
    size_t bytes = 0;    // accounted in held_bytes_
  };

  void Run();
  // Takes the next job the state allows, or returns false when stopping.
  bool Next(Job* job, bool* probe);
  void Finish(Job job, bool probe, SaveOutcome outcome);
  // A job that had no client to save with: dropped.
  void Lose(Job job);
  void Drop(const std::string& collection, size_t docs, const char* why);
  void ReportDrops(Clock::time_point now);  // with mu_ held
  // The line of the lasting refusals held back, when one is due; with mu_ held.
  std::string LastingRefusalLine(Clock::time_point now);

  MongodbSim m_;
  const Options o_;
  mutable std::mutex mu_;
  std::condition_variable work_, idle_;
  std::deque<Job> queue_;
  int running_ = 0;
  bool stop_ = false;
  int flushing_ = 0;
  State state_ = State::kUp;
  Clock::time_point resume_at_{};
  platform::Backoff backoff_;
  Stats stats_;
  // Batches dropped and not yet logged (with their documents and the last reason).
  platform::HeldBack drops_;
  int64_t unreported_docs_ = 0;
  std::string drop_reason_;
  std::string drop_collection_;
  // Lasting refusals not yet logged, with the database's last text.
  platform::HeldBack refusals_;
  std::string refusal_text_;
  std::vector<std::thread> threads_;
};

}  // namespace mongodb
