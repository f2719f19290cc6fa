#pragma once

// The service log's writing thread. Callers hand lines over and go on; the thread takes
// everything handed over since it last looked and writes it, lines in a row for the same
// output with one call, in the order they were handed over; then it gathers what comes
// within a millisecond for its next write, and sleeps once nothing is left. A crash loses
// at most the lines of that last millisecond, and a busy service writes many lines per
// system call instead of one, with no wake-up per line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::log {

class LineWriter {
 public:
  // Writes lines of one output, each ending in '\n', all of them at once.
  using Output = std::function<void(std::string_view lines)>;

  // Handing a line over waits while `max_lines` lines wait to be written: a disk that
  // cannot keep up slows the callers down rather than the memory growing without end.
  LineWriter(std::vector<Output> outputs, size_t max_lines);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Hands one line (without its '\n') over to `outputs[output]`; dropped once stopped.
  void Add(size_t output, std::string_view line);
  // Returns once every line handed over before the call has been written.
  void Flush();
  // Writes what waits, then ends the thread; later lines are dropped.
  void Stop();

 private:
  void Run();

  const std::vector<Output> outputs_;
  const size_t max_lines_;

  std::mutex mu_;
  std::condition_variable wake_;     // the thread: lines wait, or stop
  std::condition_variable room_;     // callers: the queue has room again
  std::condition_variable written_;  // Flush: lines have been written
  // Lines in a row for one output.
  struct Stretch {
    size_t output;
    size_t end;  // in the text, past the run's last '\n'
  };
  struct Lines {
    std::string text;  // the lines handed over, '\n' after each
    std::vector<Stretch> stretches;
  };
  Lines waiting_;
  size_t queued_ = 0;    // lines waiting
  int flushing_ = 0;     // callers of Flush waiting
  uint64_t handed_ = 0;  // lines handed over since the start
  uint64_t done_ = 0;    // of them, written (or dropped by a failed output)
  bool idle_ = false;    // the thread sleeps until woken
  bool stop_ = false;
  bool ended_ = false;  // the thread has written everything and ended
  std::thread thread_;
};

}  // namespace platform::log
