#include "platform/http/listener.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "platform/base/file_limit.h"
#include "platform/base/held_back.h"
#include "platform/http/connection.h"

namespace platform::http {
namespace {

using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// An accept that fails for want of descriptors or memory is retried after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptLogEvery = std::chrono::seconds(1);
// Descriptors kept free for the service's own connections (backends, etcd, MongoDB, log
// files): clients past this many wait in the listen backlog rather than take the ones a
// backend call needs, which would fail every request in progress.
// (Half of a limit too small for that.)
uint64_t ReservedFiles(uint64_t limit) {
  return std::min<uint64_t>(std::max<uint64_t>(128, limit / 20), limit / 2);
}
// Requests cut by a drain get this long to unwind, so that they still leave their traces.
constexpr auto kCutGrace = std::chrono::milliseconds(500);

std::string PeerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// ALPN: HTTP/2 when the client offers it, else HTTP/1.1; a client that offers neither
// gets a fatal alert rather than a protocol it did not ask for. A client that offers no
// ALPN at all is not asked, and speaks HTTP/1.1.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  static constexpr std::string_view kPreferred[] = {"h2", "http/1.1"};
  for (std::string_view want : kPreferred) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

Response Reply(bhttp::status status, std::string body, std::string content_type) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

Response EmptyReply(bhttp::status status) {
  Response res{status, 11};
  return res;
}

struct Listener::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Dispatcher& d, ListenOptions o)
      : io(io), dispatcher(d), options(o), acceptor(io) {}

  asio::awaitable<void> Accept() {
    auto self = shared_from_this();
    asio::steady_timer pause(acceptor.get_executor());
    HeldBack refusals(kAcceptLogEvery);
    uint64_t limit = CurrentFileLimit().soft;
    uint64_t reserve = ReservedFiles(limit);
    // Descriptors are numbered lowest free first, so an accepted one numbered past the
    // ceiling means every one below it is taken.
    uint64_t ceiling = limit - reserve;
    // Out of descriptors (EMFILE, ENFILE, or all but the reserve taken) or memory:
    // retrying at once would spin on the same error while the backlog waits. Pause, and
    // say so once a second at most.
    auto wait = [&](const std::string& why) -> asio::awaitable<void> {
      if (refusals.Occurred(SteadyClock::now())) {
        log::Error("http: accept on port " + std::to_string(local_port) + ": " + why);
      }
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kUseTuple);
    };
    for (;;) {
      if (reserve_taken) {
        co_await wait("Too many open files; accepting again in 100ms (" + std::to_string(reserve) +
                      " of the " + std::to_string(limit) +
                      " allowed are kept for the service's own connections)");
        if (!acceptor.is_open()) co_return;
        int probe = ::dup(acceptor.native_handle());
        if (probe >= 0) ::close(probe);
        reserve_taken = probe < 0 || static_cast<uint64_t>(probe) >= ceiling;
        continue;
      }
      tcp::socket sock(NextExecutor());
      auto [ec] = co_await acceptor.async_accept(sock, kUseTuple);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        if (ec == asio::error::connection_aborted) continue;  // that client's loss only
        co_await wait(ec.message() + "; accepting again in 100ms");
        continue;
      }
      reserve_taken = static_cast<uint64_t>(sock.native_handle()) >= ceiling;
      boost::system::error_code pec;
      auto ep = sock.remote_endpoint(pec);
      sock.set_option(tcp::no_delay(true), pec);
      ConnEnv env{.dispatcher = &dispatcher,
                  .table = table,
                  .options = options,
                  .peer = pec ? "" : PeerText(ep)};
      auto ex = sock.get_executor();
      asio::co_spawn(ex, ServeConnection(std::move(sock), tls.get(), std::move(env)),
                     asio::detached);
    }
  }

  // A connection's coroutine runs on a strand of the shared context, or, when the
  // connections are spread, on one of the single-threaded contexts in turn.
  asio::any_io_executor NextExecutor() {
    if (spread.empty()) return asio::make_strand(io);
    return spread[next_spread++ % spread.size()];
  }

  asio::io_context& io;
  Dispatcher& dispatcher;
  ListenOptions options;
  tcp::acceptor acceptor;
  int local_port = 0;
  std::unique_ptr<asio::ssl::context> tls;
  std::vector<asio::any_io_executor> spread;
  size_t next_spread = 0;
  bool reserve_taken = false;  // clients hold every descriptor but the reserve
  std::shared_ptr<ConnTable> table = std::make_shared<ConnTable>();
};

Listener::Listener(asio::io_context& io, Dispatcher& d, ListenOptions options)
    : impl_(std::make_shared<Impl>(io, d, options)) {}
Listener::~Listener() { Stop(); }

Status CheckConfiguredPort(const std::string& host, int64_t port) {
  if (port >= 1 && port <= 65535) return {};
  return Err("listen tcp " + host + ":" + std::to_string(port) + ": invalid port");
}

Status Listener::Listen(const std::string& host, int64_t port, const std::string& cert_file,
                        const std::string& key_file) {
  if (port < 0 || port > 65535)
    return Err("listen tcp " + host + ":" + std::to_string(port) + ": invalid port");
  boost::system::error_code ec;
  if (!cert_file.empty() || !key_file.empty()) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert_file, ec);
    if (ec) return Err("open " + cert_file + ": " + ec.message());
    ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
    if (ec) return Err("open " + key_file + ": " + ec.message());
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // Renegotiation costs the server a handshake each time a client asks, and HTTP/2
    // forbids it.
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
    if (impl_->options.http2)
      SSL_CTX_set_alpn_select_cb(ctx->native_handle(), SelectProtocol, nullptr);
    impl_->tls = std::move(ctx);
  }
  asio::ip::address addr;
  if (host.empty()) {
    // All interfaces: dual-stack where the machine has IPv6, else IPv4.
    tcp::acceptor probe(impl_->io);
    probe.open(tcp::v6(), ec);
    addr = ec ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address_v6::any();
    ec.clear();
  } else {
    addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty())
        return Err("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
      addr = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return Err(where + ec.message());
  if (addr.is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    return Err(where + "bind: " + ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(where + ec.message());
  impl_->local_port = a.local_endpoint(ec).port();
  asio::co_spawn(a.get_executor(), impl_->Accept(), asio::detached);
  return {};
}

void Listener::SpreadConnections(std::vector<asio::any_io_executor> executors) {
  impl_->spread = std::move(executors);
}

void Listener::Stop() {
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

bool Listener::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto table = impl_->table;
  table->draining = true;
  Stop();
  // Idle connections close now; busy ones once their requests are answered.
  table->Post([](ConnBase& c) { c.Drain(); });
  auto finished = [&] { return table->in_flight->load() == 0 && table->size() == 0; };
  while (!finished() && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (finished()) return true;
  table->Post([](ConnBase& c) { c.Cut(); });
  auto grace = SteadyClock::now() + kCutGrace;
  while (table->in_flight->load() > 0 && SteadyClock::now() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Listener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace platform::http
