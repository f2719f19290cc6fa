/*
 * Blocks SIGINT and SIGTERM on construction, so that one arriving early stays pending until Wait
 * collects it.
 */
#include "platform/base/termination.h"

#include <pthread.h>

namespace platform {

TerminationSignals::TerminationSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int TerminationSignals::Wait() const {
  int sig = 0;
  sigwait(&set_, &sig);
  return sig;
}

}  // namespace platform
