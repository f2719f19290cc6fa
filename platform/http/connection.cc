#include "platform/http/connection.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {
namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// What an HTTP/2 client sends first, in clear as over TLS.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A connection before its protocol is known (the TLS handshake, the first bytes): the
// drain closes it like an idle one.
class Pending : public ConnBase {
 public:
  explicit Pending(beast::tcp_stream& s) : ConnBase(s.get_executor()), stream_(&s) {}
  void Drain() override { Cut(); }
  void Cut() override {
    if (stream_) stream_->close();
  }
  // The stream moves on to its protocol (or is closed): nothing here reaches it after.
  void Done() { stream_ = nullptr; }

 private:
  beast::tcp_stream* stream_;
};

// Registers a Pending connection for the time of a scope.
class PendingScope {
 public:
  PendingScope(ConnTable& table, beast::tcp_stream& s)
      : table_(table), pending_(std::make_shared<Pending>(s)) {
    table_.Add(pending_);
  }
  ~PendingScope() {
    pending_->Done();
    table_.Remove(pending_.get());
  }

 private:
  ConnTable& table_;
  std::shared_ptr<Pending> pending_;
};

bool AlpnChoseH2(TlsStream& s) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  return std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2";
}

}  // namespace

void ConnTable::Add(const std::shared_ptr<ConnBase>& c) {
  std::lock_guard lk(mu_);
  conns_[c.get()] = c;
}

void ConnTable::Remove(ConnBase* c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

size_t ConnTable::size() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void ConnTable::Post(std::function<void(ConnBase&)> fn) {
  std::lock_guard lk(mu_);
  for (auto& [p, weak] : conns_) {
    if (auto c = weak.lock()) asio::post(c->executor, [c, fn] { fn(*c); });
  }
}

void ClientLeft(Exchange& ex) {
  ex.client_left = true;
  ex.ctx->Cancel();
}

asio::awaitable<void> ServeConnection(asio::ip::tcp::socket sock, asio::ssl::context* tls,
                                      ConnEnv env) {
  beast::tcp_stream plain(std::move(sock));
  const Timeouts& timeouts = env.options.timeouts;
  if (tls) {
    TlsStream s(std::move(plain), *tls);
    {
      PendingScope pending(*env.table, Lowest(s));
      Lowest(s).expires_after(timeouts.read);
      auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kUseTuple);
      if (ec || env.table->draining) {
        Lowest(s).close();
        co_return;
      }
      Lowest(s).expires_never();
    }
    if (env.options.http2 && AlpnChoseH2(s)) {
      co_await ServeHttp2(std::move(s), {}, std::move(env));
    } else {
      co_await ServeHttp1(std::move(s), {}, std::move(env));
    }
    co_return;
  }
  beast::flat_buffer buf;
  if (!env.options.http2) co_return co_await ServeHttp1(std::move(plain), std::move(buf), env);
  // HTTP/2 in clear is known by its preface (prior knowledge); the bytes read to tell are
  // the first of whichever protocol it is.
  {
    PendingScope pending(*env.table, plain);
    plain.expires_after(timeouts.idle);
    for (;;) {
      std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
      size_t n = std::min(got.size(), kPreface.size());
      if (got.substr(0, n) != kPreface.substr(0, n) || n == kPreface.size()) break;
      auto [ec, read] = co_await plain.async_read_some(buf.prepare(4096), kUseTuple);
      if (ec || env.table->draining) {
        plain.close();
        co_return;
      }
      buf.commit(read);
    }
    plain.expires_never();
  }
  std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
  if (got.substr(0, kPreface.size()) == kPreface) {
    co_await ServeHttp2(std::move(plain), std::string(got), std::move(env));
  } else {
    co_await ServeHttp1(std::move(plain), std::move(buf), std::move(env));
  }
}

}  // namespace platform::http
