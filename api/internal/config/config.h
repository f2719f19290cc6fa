#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entity/entity.h"
#include "platform/config/settings.h"

namespace config {

struct GatewayConf {
  std::string ServerCode;
  std::vector<std::string> Etcd;
  // The registry's etcd account, used only when both are given (an etcd with
  // authentication on refuses writes without one).
  std::string User;
  std::string Pass;
};

// The main file: the server settings at the top level, then the service's own keys.
struct Config {
  platform::config::RestConf Rest;
  int64_t Webrpcport = 0;
  GatewayConf Gateway;
  platform::config::RpcClientConf TnBase;
  std::string MgoLogsName;
  int64_t MgoLogsCount = 0;
};

// The db file.
struct Db {
  entity::Mongo Mongo;
};

// The routes file.
struct Routes {
  std::vector<std::string> ExcludeRoute;
};

const platform::config::Schema<Config>& ConfigSchema();
const platform::config::Schema<Db>& DbSchema();
const platform::config::Schema<Routes>& RoutesSchema();

}  // namespace config
