#pragma once

#include <string>

namespace platform::rpc {

// Where the client leaves a line for every finished call and for each notable event (its
// backends changed, a call failed), besides its logs: the debug pages' record of recent
// calls implements it. Called on the io threads, so it must not wait for long.
class CallJournal {
 public:
  virtual void RecordRequest(std::string line) = 0;
  virtual void RecordEvent(std::string line) = 0;

 protected:
  ~CallJournal() = default;
};

}  // namespace platform::rpc
