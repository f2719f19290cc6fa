#include "platform/etcd/client.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "etcd.grpc.pb.h"
#include "platform/base/backoff.h"
#include "platform/base/clock.h"
#include "platform/base/held_back.h"
#include "platform/base/host_port.h"
#include "platform/base/stop.h"
#include "platform/etcd/grpc_log.h"
#include "platform/log/log.h"

namespace platform::etcd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A call, its tries on other members included, ends within this.
constexpr auto kCallTimeout = 5s;
// One try on one member: a member that has not answered by then is left for the next.
constexpr auto kTryTimeout = 2500ms;
// A renewal unanswered by then is sent to another member; several fit in a lease's life.
constexpr auto kRenewTimeout = 1500ms;
// Connecting to one address: a refused connection fails at once, a silent one after this.
constexpr auto kAddressTimeout = 1s;
// A round over every member that reached none starts again after this.
constexpr auto kRoundPause = 200ms;
// Between tries after a failure, so that a member answering "unavailable" is not hammered.
constexpr auto kRetryPause = 100ms;
// A wait for a channel's state looks at its stop this often.
constexpr auto kSlice = 50ms;
// Logins refused in a row are tried again after pauses doubling from the first to the
// last, and reported at most once a minute.
constexpr platform::Backoff::Policy kLoginPause{.first = 1s, .max = 30s};
constexpr auto kReportEvery = std::chrono::minutes(1);
constexpr int kDefaultPort = 2379;

// One configured member: its name and port.
struct Member {
  std::string endpoint;  // as configured
  std::string host;      // IPv6 without brackets
  std::string port;
  std::string authority;  // host:port as calls and TLS name it
};

// A channel to one address of one member.
struct Conn {
  size_t member;
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
};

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

// "host:port", "[v6]:port", "http(s)://" before either; without a port, etcd's own.
Result<Member> ParseEndpoint(const std::string& endpoint) {
  std::string rest = endpoint;
  for (const char* scheme : {"http://", "https://"}) {
    if (rest.rfind(scheme, 0) == 0) rest = rest.substr(std::string(scheme).size());
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  auto hp = HostPort::Parse(
      rest, {.default_port = kDefaultPort, .empty_port = false, .max_port_digits = 5});
  if (!hp) {
    const char* why = "want host:port";
    if (hp.error().code == HostPort::kNoClosingBracket) why = "missing ']'";
    if (hp.error().code == HostPort::kBareIpv6) why = "an IPv6 address needs brackets";
    return Err("etcd endpoint \"" + endpoint + "\": " + why);
  }
  Member m{endpoint, hp->host, std::to_string(hp->port), ""};
  m.authority =
      (m.host.find(':') != std::string::npos ? "[" + m.host + "]" : m.host) + ":" + m.port;
  return m;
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

// What a PEM text holds, as far as TLS needs it.
struct PemContents {
  int certificates = 0;
  bool key = false;
  bool key_matches = false;  // the key belongs to the first certificate
};

PemContents Inspect(const std::string& cert_pem, const std::string& key_pem) {
  PemContents out;
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* first = nullptr;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (!first) {
      first = x;
    } else {
      X509_free(x);
    }
    ++out.certificates;
  }
  BIO_free(bio);
  if (!key_pem.empty()) {
    bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    out.key = key != nullptr;
    out.key_matches = key && first && X509_check_private_key(first, key) == 1;
    EVP_PKEY_free(key);
  }
  if (first) X509_free(first);
  ERR_clear_error();  // what the failed reads left behind
  return out;
}

struct TlsFiles {
  std::string ca, cert, key;
};

// The three files read and checked: CA certificates, a certificate and its key.
Result<TlsFiles> LoadTlsFiles(const Options& opts) {
  TlsFiles f;
  auto ca = ReadPem(opts.ca_file);
  if (!ca) return ca.error();
  auto cert = ReadPem(opts.cert_file);
  if (!cert) return cert.error();
  auto key = ReadPem(opts.key_file);
  if (!key) return key.error();
  if (Inspect(*ca, "").certificates == 0)
    return Err("etcd TLS: " + opts.ca_file + " holds no PEM certificate");
  PemContents pair = Inspect(*cert, *key);
  if (pair.certificates == 0)
    return Err("etcd TLS: " + opts.cert_file + " holds no PEM certificate");
  if (!pair.key) return Err("etcd TLS: " + opts.key_file + " holds no PEM private key");
  if (!pair.key_matches) {
    return Err("etcd TLS: the key in " + opts.key_file + " does not belong to the certificate in " +
               opts.cert_file);
  }
  f.ca = std::move(*ca);
  f.cert = std::move(*cert);
  f.key = std::move(*key);
  return f;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const Options& opts) {
  if (opts.cert_file.empty()) {
    // An https:// member without files of ours: TLS all the same, the server checked
    // against the default roots, no client certificate.
    for (const auto& e : opts.endpoints) {
      if (e.rfind("https://", 0) == 0) return grpc::SslCredentials(grpc::SslCredentialsOptions());
    }
    return grpc::InsecureChannelCredentials();
  }
  auto f = LoadTlsFiles(opts);
  if (!f) return f.error();
  if (opts.insecure_skip_verify) return UnverifiedTls(f->ca, f->cert, f->key);
  return grpc::SslCredentials(
      {.pem_root_certs = f->ca, .pem_private_key = f->key, .pem_cert_chain = f->cert});
}

Error FromGrpc(const grpc::Status& s) {
  if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return Err("context deadline exceeded");
  }
  const std::string& m = s.error_message();
  return Err(m.rfind("etcdserver: ", 0) == 0 ? m : "etcdserver: " + m);
}

Status ToStatus(const grpc::Status& s) {
  if (s.ok()) return {};
  return FromGrpc(s);
}

// The member did not answer (down, hung, cut off from the cluster's leader): another may.
bool Unreachable(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::UNAVAILABLE ||
         s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// The cluster does not take the token: a member that restarted has forgotten it, or it
// timed out. A watch is refused with a reason instead of a status.
bool TokenRefused(const grpc::Status& s, const std::string& watch_refusal = "") {
  return s.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
         s.error_message() == "etcdserver: revision of auth store is old" ||
         watch_refusal == "etcdserver: permission denied" ||
         watch_refusal == "etcdserver: invalid auth token";
}

// The refusal of a login by a cluster whose authentication is off.
bool AuthNotEnabled(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
         s.error_message() == "etcdserver: authentication is not enabled";
}

// What ends a wait: a caller's stop and the client's own Cancel (either may be one that
// never stops).
struct Stops {
  std::stop_token caller, cancel;

  bool operator()() const { return caller.stop_requested() || cancel.stop_requested(); }
  // Waits `d` unless stopped first; false when stopped.
  bool Pause(Clock::duration d) const { return !SleepFor(d, caller, cancel); }
};

// Waits until `channel` is connected (true), its connection failed, `until` passed or
// `stopped` asked for.
bool Reach(grpc::Channel& channel, Clock::time_point until, const Stops& stopped) {
  for (;;) {
    auto s = channel.GetState(true);
    if (s == GRPC_CHANNEL_READY) return true;
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN) return false;
    if (stopped() || Clock::now() >= until) return false;
    channel.WaitForStateChange(s, ToSystem(std::min(until, Clock::now() + kSlice)));
  }
}

class ClientImpl : public Client {
 public:
  ClientImpl(const Options& opts, std::vector<Member> members,
             std::shared_ptr<grpc::ChannelCredentials> creds)
      : opts_(opts), members_(std::move(members)), creds_(std::move(creds)) {}

  // Reaches a first member, starting with a random one so that instances spread over
  // the cluster.
  Status Start() {
    Stops stopped{opts_.cancel, {}};
    size_t first = std::uniform_int_distribution<size_t>(0, members_.size() - 1)(rng_);
    auto conn = Dial(first, Clock::now() + opts_.dial_timeout, stopped);
    if (!conn) return conn.error();
    {
      std::lock_guard lk(mu_);
      conn_ = std::move(*conn);
    }
    if (Account()) return ToStatus(Login());
    return {};
  }

  Result<Snapshot> GetPrefix(const std::string& prefix) override {
    etcdserverpb::RangeRequest req;
    req.set_key(prefix);
    req.set_range_end(PrefixEnd(prefix));
    etcdserverpb::RangeResponse resp;
    auto st = Call([&](Conn& c, grpc::ClientContext* ctx) { return c.kv->Range(ctx, req, &resp); });
    if (!st.ok()) return FromGrpc(st);
    Snapshot out;
    out.revision = resp.header().revision();
    for (const auto& kv : resp.kvs()) out.kvs.push_back({kv.key(), kv.value()});
    return out;
  }

  Status Put(const std::string& key, const std::string& value, int64_t lease) override {
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    req.set_lease(lease);
    etcdserverpb::PutResponse resp;
    return ToStatus(
        Call([&](Conn& c, grpc::ClientContext* ctx) { return c.kv->Put(ctx, req, &resp); }));
  }

  Result<int64_t> Grant(int64_t ttl) override {
    etcdserverpb::LeaseGrantRequest req;
    req.set_ttl(ttl);
    etcdserverpb::LeaseGrantResponse resp;
    auto st = Call(
        [&](Conn& c, grpc::ClientContext* ctx) { return c.lease->LeaseGrant(ctx, req, &resp); });
    if (!st.ok()) return FromGrpc(st);
    if (!resp.error().empty()) return Err(resp.error());
    return resp.id();
  }

  Status Revoke(int64_t lease) override {
    etcdserverpb::LeaseRevokeRequest req;
    req.set_id(lease);
    etcdserverpb::LeaseRevokeResponse resp;
    return ToStatus(Call(
        [&](Conn& c, grpc::ClientContext* ctx) { return c.lease->LeaseRevoke(ctx, req, &resp); }));
  }

  // Each renewal is a short stream of its own with a deadline: a member that stops
  // answering costs one renewal's wait, and the next goes to another member.
  Status KeepAlive(int64_t lease, std::stop_token stop) override {
    Stops stopped{stop, cancel_.get_token()};
    etcdserverpb::LeaseKeepAliveRequest req;
    req.set_id(lease);
    // Until the first answer the lease is taken to last as long as a call may.
    auto expires = Clock::now() + kCallTimeout;
    bool logged_in = false;
    while (!stopped()) {
      auto conn = Current();
      std::string token = Token();
      grpc::ClientContext ctx;
      ctx.set_deadline(ToSystem(std::min(expires, Clock::now() + kRenewTimeout)));
      if (!token.empty()) ctx.AddMetadata("token", token);
      Streaming streaming(this, &ctx);
      etcdserverpb::LeaseKeepAliveResponse resp;
      auto stream = conn->lease->LeaseKeepAlive(&ctx);
      bool answered = stream->Write(req) && stream->Read(&resp);
      if (answered) stream->WritesDone();
      grpc::Status st = stream->Finish();
      if (answered) {
        if (resp.ttl() <= 0) return Err("etcdserver: requested lease not found");
        expires = Clock::now() + std::chrono::seconds(resp.ttl());
        logged_in = false;
        stopped.Pause(std::chrono::milliseconds(resp.ttl() * 1000 / 3));  // a third of its life
        continue;
      }
      if (stopped()) break;
      if (Clock::now() >= expires) return Err("lease lost: " + FromGrpc(st).message);
      if (Account() && !logged_in && TokenRefused(st)) {
        logged_in = true;
        Relogin(token);
        continue;
      }
      if (Unreachable(st)) (void)Failover(conn, expires, stopped);
      stopped.Pause(kRetryPause);
    }
    return {};
  }

  Status WatchPrefix(const std::string& prefix, int64_t revision, std::stop_token stop,
                     const std::function<void(const WatchEvent&)>& on_event) override {
    Stops stopped{stop, cancel_.get_token()};
    auto conn = Current();
    std::string token = Token();
    grpc::ClientContext ctx;
    if (!token.empty()) ctx.AddMetadata("token", token);
    // A member cut off from the cluster's leader ends the watch instead of going quiet.
    ctx.AddMetadata("hasleader", "true");
    Streaming streaming(this, &ctx);
    auto stream = conn->watch->Watch(&ctx);
    etcdserverpb::WatchRequest req;
    auto* create = req.mutable_create_request();
    create->set_key(prefix);
    create->set_range_end(PrefixEnd(prefix));
    if (revision > 0) create->set_start_revision(revision);
    Status ended = Err("watch ended");
    std::string refusal;
    bool ours = false;  // we end the stream, rather than the server or the connection
    if (stream->Write(req)) {
      etcdserverpb::WatchResponse resp;
      while (stream->Read(&resp)) {
        if (stop.stop_requested()) {
          ours = true;
          break;
        }
        if (resp.canceled()) {
          refusal = resp.compact_revision() > 0 ? "mvcc: required revision has been compacted"
                                                : resp.cancel_reason();
          ended = Err("watch canceled: " + refusal);
          ours = true;
          break;
        }
        for (const auto& e : resp.events()) {
          on_event({e.type() == etcdserverpb::Event::PUT, e.kv().key(), e.kv().value()});
        }
      }
    }
    if (ours) ctx.TryCancel();
    grpc::Status st = stream->Finish();
    if (!st.ok() && st.error_code() != grpc::StatusCode::CANCELLED) ended = FromGrpc(st);
    if (stopped()) return ended;
    if (Account() && TokenRefused(st, refusal)) {
      Relogin(token);
    } else if (Unreachable(st)) {
      (void)Failover(conn, Clock::now() + kCallTimeout, stopped);
    }
    return ended;
  }

  void Cancel() override {
    std::lock_guard lk(mu_);
    cancel_.request_stop();
    for (auto* ctx : streams_) ctx->TryCancel();
  }

  const std::vector<std::string>& endpoints() const override { return opts_.endpoints; }

  std::string member() const override { return Describe(*Current()); }

 private:
  // Registers a stream's context for Cancel while it runs.
  class Streaming {
   public:
    Streaming(ClientImpl* c, grpc::ClientContext* ctx) : c_(c), ctx_(ctx) {
      std::lock_guard lk(c_->mu_);
      c_->streams_.push_back(ctx_);
      if (c_->cancel_.stop_requested()) ctx_->TryCancel();
    }
    ~Streaming() {
      std::lock_guard lk(c_->mu_);
      std::erase(c_->streams_, ctx_);
    }

   private:
    ClientImpl* c_;
    grpc::ClientContext* ctx_;
  };

  bool Account() const { return !opts_.user.empty() && !opts_.password.empty(); }

  std::string Describe(const Conn& c) const {
    return members_[c.member].endpoint + " (" + c.address + ")";
  }

  std::shared_ptr<Conn> Current() const {
    std::lock_guard lk(mu_);
    return conn_;
  }

  std::string Token() const {
    std::lock_guard lk(mu_);
    return token_;
  }

  std::shared_ptr<Conn> MakeConn(size_t member, const std::string& address) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // A server that vanishes without closing the connection (host gone, process stopped)
    // would otherwise leave a watch waiting for ever.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    // Calls and the TLS check name the member as configured, not the address it had.
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, members_[member].authority);
    std::string target = (address[0] == '[' ? "ipv6:" : "ipv4:") + address;
    auto c = std::make_shared<Conn>();
    c->member = member;
    c->address = address;
    c->channel = grpc::CreateCustomChannel(target, creds_, args);
    c->kv = etcdserverpb::KV::NewStub(c->channel);
    c->lease = etcdserverpb::Lease::NewStub(c->channel);
    c->watch = etcdserverpb::Watch::NewStub(c->channel);
    c->auth = etcdserverpb::Auth::NewStub(c->channel);
    return c;
  }

  // Looks for a member that answers, from member `first` on: each member's name is
  // looked up as its turn comes, and each of its addresses tried. Rounds repeat until
  // `deadline` or `stopped`.
  Result<std::shared_ptr<Conn>> Dial(size_t first, Clock::time_point deadline,
                                     const Stops& stopped) {
    std::string lookup_error;
    for (;;) {
      for (size_t i = 0; i < members_.size(); ++i) {
        size_t m = (first + i) % members_.size();
        auto addresses = opts_.lookup(members_[m].host, members_[m].port);
        if (!addresses) lookup_error = addresses.error().message;
        for (const auto& a : addresses ? *addresses : std::vector<std::string>{}) {
          auto conn = MakeConn(m, a);
          if (Reach(*conn->channel, std::min(deadline, Clock::now() + kAddressTimeout), stopped)) {
            return conn;
          }
          if (stopped() || Clock::now() >= deadline) break;
        }
        if (stopped() || Clock::now() >= deadline) break;
      }
      if (stopped()) return Err("context canceled");
      if (Clock::now() >= deadline ||
          !stopped.Pause(std::min<Clock::duration>(kRoundPause, deadline - Clock::now()))) {
        if (stopped()) return Err("context canceled");
        return Err("context deadline exceeded" +
                   (lookup_error.empty() ? "" : " (" + lookup_error + ")"));
      }
    }
  }

  // `failed`'s member did not answer: the next member that does takes its place. Returns
  // the connection in use then (perhaps found by another thread meanwhile).
  Result<std::shared_ptr<Conn>> Failover(const std::shared_ptr<Conn>& failed,
                                         Clock::time_point deadline, const Stops& stopped) {
    std::lock_guard dialing(dial_mu_);
    if (auto c = Current(); c != failed) return c;
    auto next = Dial(failed->member + 1, deadline, stopped);
    if (!next) return next.error();
    if ((*next)->member != failed->member || (*next)->address != failed->address) {
      log::Error("etcd: " + Describe(*failed) + " does not answer; now using " + Describe(**next));
    }
    std::lock_guard lk(mu_);
    conn_ = *next;
    return conn_;
  }

  // One unary call on the member in use; when that member does not answer, again on the
  // next one that does, and when the token is refused, again after one fresh login.
  template <class Rpc>
  grpc::Status Call(const Rpc& rpc, bool with_token = true) {
    auto deadline = Clock::now() + kCallTimeout;
    bool logged_in = false;
    for (;;) {
      auto conn = Current();
      std::string token = with_token ? Token() : "";
      grpc::ClientContext ctx;
      ctx.set_deadline(ToSystem(std::min(deadline, Clock::now() + kTryTimeout)));
      if (!token.empty()) ctx.AddMetadata("token", token);
      grpc::Status st = rpc(*conn, &ctx);
      if (Unreachable(st)) {
        if (Clock::now() + kRetryPause >= deadline || !Failover(conn, deadline, Stops{})) {
          return st;
        }
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      if (with_token && Account() && !logged_in && TokenRefused(st)) {
        logged_in = true;
        if (Relogin(token).ok()) continue;
      }
      return st;
    }
  }

  grpc::Status Login() {
    etcdserverpb::AuthenticateRequest req;
    req.set_name(opts_.user);
    req.set_password(opts_.password);
    etcdserverpb::AuthenticateResponse resp;
    auto st = Call(
        [&](Conn& c, grpc::ClientContext* ctx) { return c.auth->Authenticate(ctx, req, &resp); },
        false);
    // A cluster without authentication takes every call without a token: the account is
    // not needed there.
    if (AuthNotEnabled(st)) return grpc::Status::OK;
    if (st.ok()) {
      std::lock_guard lk(mu_);
      token_ = resp.token();
    }
    return st;
  }

  // Replaces the token `refused` with a fresh login, unless another call already did or
  // logins are paused after refusals.
  grpc::Status Relogin(const std::string& refused) {
    std::lock_guard lk(login_mu_);
    if (Token() != refused) return grpc::Status::OK;
    auto now = Clock::now();
    if (now < next_login_) return last_login_;
    auto st = Login();
    if (st.ok()) {
      login_pause_.Reset();
      return st;
    }
    last_login_ = st;
    next_login_ = now + login_pause_.Next(rng_);
    if (login_refusals_.Occurred(now)) {
      log::Error("etcd: login as " + opts_.user + ": " + FromGrpc(st).message);
    }
    return st;
  }

  const Options opts_;
  const std::vector<Member> members_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;

  mutable std::mutex mu_;  // guards conn_, token_ and streams_
  std::shared_ptr<Conn> conn_;
  std::string token_;
  std::vector<grpc::ClientContext*> streams_;
  std::stop_source cancel_;

  std::mutex dial_mu_;  // one failover at a time

  std::mutex login_mu_;  // one login at a time; guards the members below
  std::mt19937_64 rng_{std::random_device{}()};
  Clock::time_point next_login_{};
  Backoff login_pause_{kLoginPause};
  HeldBack login_refusals_{kReportEvery};
  grpc::Status last_login_;
};

}  // namespace

Result<std::vector<std::string>> SystemLookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Err("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    std::string address;
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      address = std::string(text) + ":" + port;
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                sizeof text);
      address = "[" + std::string(text) + "]:" + port;
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeaddrinfo(found);
  if (out.empty()) return Err("lookup " + host + ": no address");
  return out;
}

Status CheckTlsFiles(const Options& opts) {
  if (opts.cert_file.empty()) return {};
  auto files = LoadTlsFiles(opts);
  if (!files) return files.error();
  return {};
}

Result<std::unique_ptr<Client>> Client::Connect(const Options& opts) {
  RouteGrpcLogs();
  if (opts.endpoints.empty()) return Err("etcdclient: no available endpoints");
  std::vector<Member> members;
  for (const auto& e : opts.endpoints) {
    auto m = ParseEndpoint(e);
    if (!m) return m.error();
    members.push_back(std::move(*m));
  }
  auto creds = Credentials(opts);
  if (!creds) return creds.error();
  auto client = std::make_unique<ClientImpl>(opts, std::move(members), std::move(*creds));
  if (auto st = client->Start(); !st) return st.error();
  return std::unique_ptr<Client>(std::move(client));
}

}  // namespace platform::etcd
