#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/config/settings.h"

namespace platform::rpc {

// Follows the backend instances registered in etcd under Key + "/": reads them, then
// watches for changes on a thread of its own; read errors are logged and retried after
// a second. Every change hands the full address list to `on_change`.
class Discovery {
 public:
  using OnChange = std::function<void(std::vector<std::string>)>;
  static Result<std::unique_ptr<Discovery>> Start(const config::EtcdConf& conf, OnChange on_change);
  virtual ~Discovery() = default;
};

}  // namespace platform::rpc
