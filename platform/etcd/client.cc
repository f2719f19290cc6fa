#include "platform/etcd/client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "etcd.grpc.pb.h"
#include "platform/base/clock.h"

namespace platform::etcd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCallTimeout = std::chrono::seconds(5);
// A dial looks at its cancel flag this often.
constexpr auto kDialSlice = std::chrono::milliseconds(100);

std::string PrefixEnd(std::string p) {
  for (int i = static_cast<int>(p.size()) - 1; i >= 0; --i) {
    if (static_cast<unsigned char>(p[i]) < 0xff) {
      p[i] = static_cast<char>(p[i] + 1);
      p.resize(i + 1);
      return p;
    }
  }
  return std::string(1, '\0');
}

std::string StripScheme(const std::string& e) {
  for (const char* s : {"http://", "https://"}) {
    if (e.rfind(s, 0) == 0) return e.substr(std::string(s).size());
  }
  return e;
}

Result<std::string> ReadPem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("open " + path + ": no such file or directory");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// TLS with our client certificate that accepts whatever certificate the server shows:
// neither its chain nor its name is checked.
std::shared_ptr<grpc::ChannelCredentials> UnverifiedTls(const std::string& ca,
                                                        const std::string& cert,
                                                        const std::string& key) {
  namespace gx = grpc::experimental;
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      ca, std::vector<gx::IdentityKeyCertPair>{{key, cert}});
  gx::TlsChannelCredentialsOptions tls;
  tls.set_certificate_provider(provider);
  tls.watch_root_certs();
  tls.watch_identity_key_cert_pairs();
  tls.set_verify_server_certs(false);
  tls.set_check_call_host(false);
  tls.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  return gx::TlsCredentials(tls);
}

Status FromGrpc(const grpc::Status& s) {
  if (s.ok()) return {};
  if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
    return Err("context deadline exceeded");
  return Err("etcdserver: " + s.error_message());
}

class ClientImpl : public Client {
 public:
  ClientImpl(std::shared_ptr<grpc::Channel> ch, std::vector<std::string> endpoints)
      : channel_(std::move(ch)),
        kv_(etcdserverpb::KV::NewStub(channel_)),
        lease_(etcdserverpb::Lease::NewStub(channel_)),
        watch_(etcdserverpb::Watch::NewStub(channel_)),
        auth_(etcdserverpb::Auth::NewStub(channel_)),
        endpoints_(std::move(endpoints)) {}

  Status Authenticate(const std::string& user, const std::string& password) {
    etcdserverpb::AuthenticateRequest req;
    req.set_name(user);
    req.set_password(password);
    etcdserverpb::AuthenticateResponse resp;
    auto ctx = Unary();
    if (auto st = FromGrpc(auth_->Authenticate(ctx.get(), req, &resp)); !st) return st;
    token_ = resp.token();
    return {};
  }

  Result<std::vector<KeyValue>> GetPrefix(const std::string& prefix) override {
    etcdserverpb::RangeRequest req;
    req.set_key(prefix);
    req.set_range_end(PrefixEnd(prefix));
    etcdserverpb::RangeResponse resp;
    auto ctx = Unary();
    if (auto st = FromGrpc(kv_->Range(ctx.get(), req, &resp)); !st) return st.error();
    std::vector<KeyValue> out;
    for (const auto& kv : resp.kvs()) out.push_back({kv.key(), kv.value()});
    return out;
  }

  Status Put(const std::string& key, const std::string& value, int64_t lease) override {
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    req.set_lease(lease);
    etcdserverpb::PutResponse resp;
    auto ctx = Unary();
    return FromGrpc(kv_->Put(ctx.get(), req, &resp));
  }

  Result<int64_t> Grant(int64_t ttl) override {
    etcdserverpb::LeaseGrantRequest req;
    req.set_ttl(ttl);
    etcdserverpb::LeaseGrantResponse resp;
    auto ctx = Unary();
    if (auto st = FromGrpc(lease_->LeaseGrant(ctx.get(), req, &resp)); !st) return st.error();
    if (!resp.error().empty()) return Err(resp.error());
    return resp.id();
  }

  Status Revoke(int64_t lease) override {
    etcdserverpb::LeaseRevokeRequest req;
    req.set_id(lease);
    etcdserverpb::LeaseRevokeResponse resp;
    auto ctx = Unary();
    return FromGrpc(lease_->LeaseRevoke(ctx.get(), req, &resp));
  }

  Status KeepAlive(int64_t lease, const std::atomic<bool>& stop) override {
    auto ctx = Stream();
    auto stream = lease_->LeaseKeepAlive(ctx.get());
    etcdserverpb::LeaseKeepAliveRequest req;
    req.set_id(lease);
    etcdserverpb::LeaseKeepAliveResponse resp;
    while (!stop) {
      if (!stream->Write(req) || !stream->Read(&resp)) break;
      if (resp.ttl() <= 0) {
        Done(ctx.get());
        ctx->TryCancel();
        stream->Finish();
        return Err("etcdserver: requested lease not found");
      }
      // Renew at a third of the lease's time to live.
      auto next = Clock::now() + std::chrono::milliseconds(resp.ttl() * 1000 / 3);
      while (!stop && Clock::now() < next && !ctx_cancelled_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (ctx_cancelled_) break;
    }
    Done(ctx.get());
    ctx->TryCancel();
    auto st = stream->Finish();
    return st.ok() ? Status{} : FromGrpc(st);
  }

  Status WatchPrefix(const std::string& prefix, const std::atomic<bool>& stop,
                     const std::function<void(const WatchEvent&)>& on_event) override {
    auto ctx = Stream();
    auto stream = watch_->Watch(ctx.get());
    etcdserverpb::WatchRequest req;
    req.mutable_create_request()->set_key(prefix);
    req.mutable_create_request()->set_range_end(PrefixEnd(prefix));
    if (!stream->Write(req)) {
      Done(ctx.get());
      return FromGrpc(stream->Finish());
    }
    etcdserverpb::WatchResponse resp;
    while (!stop && stream->Read(&resp)) {
      if (resp.canceled()) break;
      for (const auto& e : resp.events()) {
        on_event({e.type() == etcdserverpb::Event::PUT, e.kv().key(), e.kv().value()});
      }
    }
    Done(ctx.get());
    ctx->TryCancel();
    auto st = stream->Finish();
    return st.ok() ? Err("watch ended") : FromGrpc(st);
  }

  void Cancel() override {
    std::lock_guard lk(mu_);
    ctx_cancelled_ = true;
    if (stream_ctx_) stream_ctx_->TryCancel();
  }

  const std::vector<std::string>& endpoints() const override { return endpoints_; }

 private:
  std::unique_ptr<grpc::ClientContext> Unary() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(ToSystem(Clock::now() + kCallTimeout));
    if (!token_.empty()) ctx->AddMetadata("token", token_);
    return ctx;
  }
  std::unique_ptr<grpc::ClientContext> Stream() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    if (!token_.empty()) ctx->AddMetadata("token", token_);
    std::lock_guard lk(mu_);
    stream_ctx_ = ctx.get();
    if (ctx_cancelled_) ctx->TryCancel();
    return ctx;
  }
  void Done(grpc::ClientContext* ctx) {
    std::lock_guard lk(mu_);
    if (stream_ctx_ == ctx) stream_ctx_ = nullptr;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease_;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch_;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth_;
  std::vector<std::string> endpoints_;
  std::string token_;
  std::mutex mu_;
  grpc::ClientContext* stream_ctx_ = nullptr;
  std::atomic<bool> ctx_cancelled_{false};
};

}  // namespace

Result<std::unique_ptr<Client>> Client::Connect(const Options& opts) {
  if (opts.endpoints.empty()) return Err("etcdclient: no available endpoints");
  std::string target;
  if (opts.endpoints.size() == 1) {
    target = StripScheme(opts.endpoints[0]);
  } else {
    target = "ipv4:";
    for (size_t i = 0; i < opts.endpoints.size(); ++i) {
      if (i) target += ",";
      target += StripScheme(opts.endpoints[i]);
    }
  }
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (!opts.cert_file.empty()) {
    auto ca = ReadPem(opts.ca_file);
    if (!ca) return ca.error();
    auto cert = ReadPem(opts.cert_file);
    if (!cert) return cert.error();
    auto key = ReadPem(opts.key_file);
    if (!key) return key.error();
    creds = opts.insecure_skip_verify
                ? UnverifiedTls(*ca, *cert, *key)
                : grpc::SslCredentials(
                      {.pem_root_certs = *ca, .pem_private_key = *key, .pem_cert_chain = *cert});
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A server that vanishes without closing the connection (host gone, process stopped)
  // would otherwise leave a keep-alive or watch stream waiting for ever.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  auto deadline = Clock::now() + opts.dial_timeout;
  for (;;) {
    auto slice = std::min(deadline, Clock::now() + kDialSlice);
    if (channel->WaitForConnected(ToSystem(slice))) break;
    if (Clock::now() >= deadline) return Err("context deadline exceeded");
    if (opts.cancel && *opts.cancel) return Err("context canceled");
  }
  auto client = std::make_unique<ClientImpl>(channel, opts.endpoints);
  if (!opts.user.empty() && !opts.password.empty()) {
    if (auto st = client->Authenticate(opts.user, opts.password); !st) return st.error();
  }
  return std::unique_ptr<Client>(std::move(client));
}

}  // namespace platform::etcd
