/*
 * Builds the schemas that tie the keys of the main, db and routes files to the members of Config,
 * Db and Routes. Each function builds its schema on the first call and returns the same object
 * from then on. That object is never deleted, so references to it stay valid until the process
 * ends.
 */
#include "api/internal/config/config.h"

namespace config {

using platform::config::Optional;
using platform::config::Schema;

const Schema<Config>& ConfigSchema() {
  static const auto* s = [] {
    Schema<GatewayConf> gateway;
    gateway.Text("ServerCode", &GatewayConf::ServerCode)
        .TextList("Etcd", &GatewayConf::Etcd)
        .Text("User", &GatewayConf::User, Optional())
        .Text("Pass", &GatewayConf::Pass, Optional());
    auto* s = new Schema<Config>();
    // Embed reads the server settings from the top level, beside the service's own keys, while
    // Section reads a nested block.
    s->Embed(&Config::Rest, platform::config::RestConfSchema())
        .Int("Webrpcport", &Config::Webrpcport)
        .Section("Gateway", &Config::Gateway, gateway)
        .Section("TnBase", &Config::TnBase, platform::config::RpcClientConfSchema(), Optional())
        .Text("MgoLogsName", &Config::MgoLogsName)
        .Int("MgoLogsCount", &Config::MgoLogsCount);
    return s;
  }();
  return *s;
}

const Schema<Db>& DbSchema() {
  static const auto* s = [] {
    auto* s = new Schema<Db>();
    s->Section("mongo", &Db::Mongo, entity::MongoSchema(), Optional());
    return s;
  }();
  return *s;
}

const Schema<Routes>& RoutesSchema() {
  static const auto* s = [] {
    auto* s = new Schema<Routes>();
    s->TextList("ExcludeRoute", &Routes::ExcludeRoute);
    return s;
  }();
  return *s;
}

}  // namespace config
