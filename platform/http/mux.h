#pragma once

#include <map>
#include <string>

#include "platform/http/listener.h"

namespace platform::http {

// The side listeners' handlers: exact paths, plus subtrees for patterns that end in "/"
// (longest wins).
class Mux : public Dispatcher {
 public:
  void Handle(const std::string& pattern, Handler h);
  asio::awaitable<Response> Dispatch(ExchangePtr ex) override;

 private:
  std::map<std::string, Handler> handlers_;
};

}  // namespace platform::http
