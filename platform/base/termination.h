#pragma once

// SIGINT and SIGTERM for a program whose main thread waits for them: blocked before any
// other thread starts (threads take their mask from the thread that starts them, so none
// of them can be ended by the signal before the program has stopped in order), then
// waited for.

#include <csignal>

namespace platform {

class TerminationSignals {
 public:
  // Blocks both in the calling thread and in every thread it starts from now on.
  TerminationSignals();
  // Waits for one of them; the one that came.
  int Wait() const;

 private:
  sigset_t set_;
};

}  // namespace platform
