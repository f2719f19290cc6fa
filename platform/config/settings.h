#pragma once

// The framework's own settings records (server, logger, metrics, tracing, RPC client),
// embedded in the service's configuration, with the schemas that fill them.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/config/schema.h"

namespace platform::config {

struct LogConf {
  std::string ServiceName;
  std::string Mode;
  std::string Encoding;
  std::string TimeFormat;
  std::string Path;
  std::string Level;
  bool Compress = false;
  int64_t KeepDays = 0;
  int64_t StackCooldownMillis = 0;
};

struct PrometheusConf {
  std::string Host;
  int64_t Port = 0;
  std::string Path;
};

struct TelemetryConf {
  std::string Name;
  std::string Endpoint;
  double Sampler = 0;
  std::string Batcher;
};

struct PrivateKeyConf {
  std::string Fingerprint;
  std::string KeyFile;
};

struct SignatureConf {
  bool Strict = false;
  std::string Expiry;
  std::vector<PrivateKeyConf> PrivateKeys;
};

// HTTP server settings; their keys stand at the top level of the main file.
struct RestConf {
  std::string Name;
  LogConf Log;
  std::string Mode;
  std::string MetricsUrl;
  PrometheusConf Prometheus;
  TelemetryConf Telemetry;
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  bool Verbose = false;
  int64_t MaxConns = 0;
  int64_t MaxBytes = 0;
  int64_t Timeout = 0;
  int64_t CpuThreshold = 0;
  SignatureConf Signature;
};

struct EtcdConf {
  std::vector<std::string> Hosts;
  std::string Key;
  std::string User;
  std::string Pass;
  std::string CertFile;
  std::string CertKeyFile;
  std::string CACertFile;
  bool InsecureSkipVerify = false;
};

struct RpcClientConf {
  EtcdConf Etcd;
  std::vector<std::string> Endpoints;
  std::string Target;
  std::string App;
  std::string Token;
  bool NonBlock = false;
  int64_t Timeout = 0;
};

const Schema<LogConf>& LogConfSchema();
const Schema<RestConf>& RestConfSchema();
const Schema<EtcdConf>& EtcdConfSchema();
const Schema<RpcClientConf>& RpcClientConfSchema();

}  // namespace platform::config
