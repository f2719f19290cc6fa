/*
 * Builds the tables that tie configuration keys to members of the settings records, one table per
 * record. Each accessor constructs its table on the first call and returns the same object from
 * then on. The server's table nests the logger's and the RPC client's nests etcd's, so a first
 * call can trigger the build of another table. Such calls must not form a cycle: re-entering a
 * static's initialization is undefined behaviour.
 */
#include "platform/config/settings.h"

namespace platform::config {

const Schema<LogConf>& LogConfSchema() {
  // The language runs this initializer once even when threads race for the first call. The object
  // is never deleted, so the reference stays valid for destructors that run at exit.
  static const auto* s = [] {
    auto* s = new Schema<LogConf>();
    // Defaults are text, for numbers too, and exist only here: a LogConf built without the schema
    // has StackCooldownMillis 0, not 100.
    s->Text("ServiceName", &LogConf::ServiceName, Optional())
        .Text("Mode", &LogConf::Mode, Options(Default("console"), {"console", "file", "volume"}))
        .Text("Encoding", &LogConf::Encoding, Options(Default("json"), {"json", "plain"}))
        .Text("TimeFormat", &LogConf::TimeFormat, Optional())
        .Text("Path", &LogConf::Path, Default("logs"))
        .Text("Level", &LogConf::Level, Options(Default("info"), {"info", "error", "severe"}))
        .Bool("Compress", &LogConf::Compress, Optional())
        .Int("KeepDays", &LogConf::KeepDays, Optional())
        .Int("StackCooldownMillis", &LogConf::StackCooldownMillis, Default("100"));
    return s;
  }();
  return *s;
}

const Schema<RestConf>& RestConfSchema() {
  static const auto* s = [] {
    // The sub-schemas down to signature are locals that end with this lambda, so Section and
    // SectionList must not keep references to them.
    Schema<PrometheusConf> prometheus;
    prometheus.Text("Host", &PrometheusConf::Host, Optional())
        .Int("Port", &PrometheusConf::Port, Default("9101"))
        .Text("Path", &PrometheusConf::Path, Default("/metrics"));
    Schema<TelemetryConf> telemetry;
    telemetry.Text("Name", &TelemetryConf::Name, Optional())
        .Text("Endpoint", &TelemetryConf::Endpoint, Optional())
        .Float("Sampler", &TelemetryConf::Sampler, Default("1.0"))
        .Text("Batcher", &TelemetryConf::Batcher, Options(Default("jaeger"), {"jaeger", "zipkin"}));
    Schema<PrivateKeyConf> key;
    key.Text("Fingerprint", &PrivateKeyConf::Fingerprint).Text("KeyFile", &PrivateKeyConf::KeyFile);
    Schema<SignatureConf> signature;
    signature.Bool("Strict", &SignatureConf::Strict, Default("false"))
        .Text("Expiry", &SignatureConf::Expiry, Default("1h"))
        .SectionList("PrivateKeys", &SignatureConf::PrivateKeys, key, Optional());

    auto* s = new Schema<RestConf>();
    // Name and Port are the only entries here with neither a default nor Optional().
    s->Text("Name", &RestConf::Name)
        .Section("Log", &RestConf::Log, LogConfSchema(), Optional())
        .Text("Mode", &RestConf::Mode, Options(Default("pro"), {"dev", "test", "rt", "pre", "pro"}))
        .Text("MetricsUrl", &RestConf::MetricsUrl, Optional())
        .Section("Prometheus", &RestConf::Prometheus, prometheus, Optional())
        .Section("Telemetry", &RestConf::Telemetry, telemetry, Optional())
        .Text("Host", &RestConf::Host, Default("0.0.0.0"))
        .Int("Port", &RestConf::Port)
        .Text("CertFile", &RestConf::CertFile, Optional())
        .Text("KeyFile", &RestConf::KeyFile, Optional())
        .Bool("Verbose", &RestConf::Verbose, Optional())
        .Int("MaxConns", &RestConf::MaxConns, Default("10000"))
        .Int("MaxBytes", &RestConf::MaxBytes, Default("1048576"))
        .Int("Timeout", &RestConf::Timeout, Default("3000"))
        .Int("CpuThreshold", &RestConf::CpuThreshold, Range(Default("900"), 0, 1000))
        .Section("Signature", &RestConf::Signature, signature, Optional());
    return s;
  }();
  return *s;
}

const Schema<EtcdConf>& EtcdConfSchema() {
  static const auto* s = [] {
    auto* s = new Schema<EtcdConf>();
    // PresentWith ties the key and CA files to CertFile; the etcd client reads all three once its
    // certificate path is non-empty. User and Pass have no such tie, though the client logs in
    // only when both are non-empty.
    s->TextList("Hosts", &EtcdConf::Hosts)
        .Text("Key", &EtcdConf::Key)
        .Text("User", &EtcdConf::User, Optional())
        .Text("Pass", &EtcdConf::Pass, Optional())
        .Text("CertFile", &EtcdConf::CertFile, Optional())
        .Text("CertKeyFile", &EtcdConf::CertKeyFile, PresentWith(Optional(), "CertFile"))
        .Text("CACertFile", &EtcdConf::CACertFile, PresentWith(Optional(), "CertFile"))
        .Bool("InsecureSkipVerify", &EtcdConf::InsecureSkipVerify, Optional());
    return s;
  }();
  return *s;
}

const Schema<RpcClientConf>& RpcClientConfSchema() {
  static const auto* s = [] {
    auto* s = new Schema<RpcClientConf>();
    // Etcd, Endpoints and Target are each optional by themselves, so code that needs an address
    // must handle none or several being set.
    s->Section("Etcd", &RpcClientConf::Etcd, EtcdConfSchema(), Optional())
        .TextList("Endpoints", &RpcClientConf::Endpoints, Optional())
        .Text("Target", &RpcClientConf::Target, Optional())
        .Text("App", &RpcClientConf::App, Optional())
        .Text("Token", &RpcClientConf::Token, Optional())
        .Bool("NonBlock", &RpcClientConf::NonBlock, Optional())
        .Int("Timeout", &RpcClientConf::Timeout, Default("2000"));
    return s;
  }();
  return *s;
}

}  // namespace platform::config
