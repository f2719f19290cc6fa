#include "platform/httpclient/post_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>

#include "platform/base/host_port.h"

namespace platform::httpclient {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxHead = 16384;
// Bodies of answers larger than this are not read: the connection is closed instead.
constexpr uint64_t kMaxAnswerBody = 1 << 20;

// The answer to one post: its status, and whether the connection can carry the next.
struct Answer {
  int status = 0;
  bool keep = false;
};

using AnswerParser = bhttp::response_parser<bhttp::string_body>;

// The status of an answer whose status line has been read.
int StatusOf(const AnswerParser& p) { return static_cast<int>(p.get().result_int()); }

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits for `events` on `fd` until the deadline.
Status Wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = MillisLeft(deadline);
    if (left == 0) return Err("timeout");
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, left);
    if (r > 0) return {};
    if (r == 0) return Err("timeout");
    if (errno != EINTR) return Err(std::string("poll: ") + std::strerror(errno));
  }
}

std::string TlsError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  if (e == 0) return std::string(what);
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Out of line: GCC 12 warns falsely about strings built in the inlined TLS loop.
[[gnu::noinline]] Error TlsFailure(const char* what, SSL* ssl) {
  if (!ssl) return Err(std::string(what) + ": connection closed");
  std::string text = TlsError(what);
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  return Err(text);
}

}  // namespace

// One connection: a non-blocking socket and, for https, a TLS session whose records
// pass through memory buffers, so that every socket write can refuse SIGPIPE.
struct PostClient::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  BIO* in = nullptr;    // network to TLS
  BIO* out = nullptr;   // TLS to network
  std::string pending;  // plain bytes read but not yet consumed

  ~Conn() {
    if (ssl) SSL_free(ssl);  // frees both memory buffers
    if (fd >= 0) ::close(fd);
  }

  Status SendRaw(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto st = Wait(fd, POLLOUT, deadline); !st) return Err("write: " + st.error().message);
        continue;
      }
      return Err(std::string("write: ") + std::strerror(errno));
    }
    return {};
  }

  // Some bytes from the socket; empty at the end of the stream.
  Result<std::string> RecvRaw(Clock::time_point deadline) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = Wait(fd, POLLIN, deadline); !st) return Err("read: " + st.error().message);
        continue;
      }
      return Err(std::string("read: ") + std::strerror(errno));
    }
  }

  // Sends what TLS has written into its outgoing buffer.
  Status Flush(Clock::time_point deadline) {
    char buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
      if (auto st = SendRaw(std::string_view(buf, static_cast<size_t>(n)), deadline); !st) {
        return st;
      }
    }
    return {};
  }

  // Runs a TLS step until it completes, moving records between socket and session.
  template <class Op>
  Result<int> Tls(Op op, Clock::time_point deadline, const char* what) {
    for (;;) {
      ERR_clear_error();
      int r = op();
      if (auto st = Flush(deadline); !st) return st.error();
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_WRITE) continue;
      if (e != SSL_ERROR_WANT_READ) return TlsFailure(what, ssl);
      auto got = RecvRaw(deadline);
      if (!got) return got.error();
      if (got->empty()) return TlsFailure(what, nullptr);
      BIO_write(in, got->data(), static_cast<int>(got->size()));
    }
  }

  Status Write(std::string_view data, Clock::time_point deadline) {
    if (!ssl) return SendRaw(data, deadline);
    while (!data.empty()) {
      auto n = Tls([&] { return SSL_write(ssl, data.data(), static_cast<int>(data.size())); },
                   deadline, "tls write");
      if (!n) return n.error();
      data.remove_prefix(static_cast<size_t>(*n));
    }
    return {};
  }

  // Appends some bytes of the answer to `pending`; false at the end of the stream.
  Result<bool> Read(Clock::time_point deadline) {
    if (!ssl) {
      auto got = RecvRaw(deadline);
      if (!got) return got.error();
      pending += *got;
      return !got->empty();
    }
    char buf[16384];
    auto n = Tls([&] { return SSL_read(ssl, buf, sizeof buf); }, deadline, "tls read");
    if (!n) return n.error();
    pending.append(buf, static_cast<size_t>(*n));
    return *n > 0;
  }

  // Reads the answer to the post just written. Once its head is in, the status stands:
  // the body is read only to keep the connection, and a body that is cut short, malformed,
  // larger than kMaxAnswerBody or running to the end of the stream costs the connection
  // alone. `answered` tells whether any of it came.
  Result<Answer> ReadAnswer(Clock::time_point deadline, bool& answered) {
    AnswerParser parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(kMaxAnswerBody);
    parser.eager(true);
    pending.clear();
    for (;;) {
      auto more = Read(deadline);
      if (!more || !*more) {
        if (parser.is_header_done()) return Answer{StatusOf(parser), false};
        if (!more) return more.error();
        return Err("connection closed before an answer");
      }
      answered = true;
      boost::system::error_code ec;
      pending.erase(0, parser.put(boost::asio::buffer(pending), ec));
      if (ec == bhttp::error::need_more) ec = {};
      // A body over the limit may be refused by its declared length, before the head is
      // done; the status line has been read by then.
      bool head = parser.is_header_done() || ec == bhttp::error::body_limit;
      if (ec && !head) return Err("not an HTTP answer: " + ec.message());
      if (!head) continue;
      bool keep = !ec && parser.keep_alive();
      if (parser.is_done() || !keep) return Answer{StatusOf(parser), keep};
    }
  }
};

Result<Url> ParseUrl(std::string_view s) {
  Url u;
  std::string_view rest;
  if (s.rfind("http://", 0) == 0) {
    rest = s.substr(7);
  } else if (s.rfind("https://", 0) == 0) {
    rest = s.substr(8);
    u.tls = true;
  } else {
    return Err("url " + std::string(s) + ": only http:// and https:// are supported");
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target[0] == '?') u.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) {
    return Err("url " + std::string(s) + ": credentials in the address are not supported");
  }
  auto hp = HostPort::Parse(authority, {.default_port = u.tls ? 443 : 80});
  if (!hp) {
    switch (hp.error().code) {
      case HostPort::kNoClosingBracket:
      case HostPort::kAfterBracket:
        return Err("url " + std::string(s) + ": bad host");
      case HostPort::kNoHost:
        return Err("url " + std::string(s) + ": no host");
      case HostPort::kBareIpv6:  // nothing before the first colon is no host, as ":80" is
        if (authority.front() == ':') return Err("url " + std::string(s) + ": no host");
        [[fallthrough]];
      default:  // a bad port, or a second colon without brackets
        return Err("url " + std::string(s) + ": bad port");
    }
  }
  u.host = std::move(hp->host);
  u.port = hp->port;
  return u;
}

Result<std::unique_ptr<PostClient>> PostClient::Create(std::string_view text, Options opts) {
  auto url = ParseUrl(text);
  if (!url) return url.error();
  SSL_CTX* ctx = nullptr;
  if (url->tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return Err(TlsError("tls"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    int ok = opts.ca_file.empty()
                 ? SSL_CTX_set_default_verify_paths(ctx)
                 : SSL_CTX_load_verify_locations(ctx, opts.ca_file.c_str(), nullptr);
    if (ok != 1) {
      std::string err = TlsError(("trusted certificates " + opts.ca_file).c_str());
      SSL_CTX_free(ctx);
      return Err(err);
    }
  }
  return std::unique_ptr<PostClient>(new PostClient(std::move(*url), ctx));
}

PostClient::PostClient(Url url, void* tls_ctx) : url_(std::move(url)), tls_ctx_(tls_ctx) {}

PostClient::~PostClient() {
  Close();
  if (tls_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

void PostClient::Close() { conn_.reset(); }

Status PostClient::Connect(Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(url_.port);
  if (int rc = ::getaddrinfo(url_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Err("lookup " + url_.host + ": " + gai_strerror(rc));
  }
  std::string last = "no address";
  auto conn = std::make_unique<Conn>();
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (auto st = Wait(fd, POLLOUT, deadline); !st) {
        last = st.error().message;
        ::close(fd);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r != 0) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn->fd = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (conn->fd < 0) return Err("connect " + url_.host + ":" + port + ": " + last);
  if (tls_ctx_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    conn->in = BIO_new(BIO_s_mem());
    conn->out = BIO_new(BIO_s_mem());
    SSL_set_bio(conn->ssl, conn->in, conn->out);
    SSL_set_connect_state(conn->ssl);
    in6_addr ip6;
    in_addr ip4;
    bool literal = inet_pton(AF_INET, url_.host.c_str(), &ip4) == 1 ||
                   inet_pton(AF_INET6, url_.host.c_str(), &ip6) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn->ssl), url_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(conn->ssl, url_.host.c_str());
      SSL_set1_host(conn->ssl, url_.host.c_str());
    }
    SSL* ssl = conn->ssl;
    if (auto r = conn->Tls([ssl] { return SSL_do_handshake(ssl); }, deadline, "tls handshake");
        !r) {
      return r.error();
    }
  }
  conn_ = std::move(conn);
  return {};
}

Status PostClient::Post(std::string_view content_type, std::string_view body,
                        Clock::time_point deadline) {
  std::string head = "POST " + url_.target + " HTTP/1.1\r\nHost: ";
  bool v6 = url_.host.find(':') != std::string::npos;
  head += v6 ? "[" + url_.host + "]" : url_.host;
  if (url_.port != (url_.tls ? 443 : 80)) head += ":" + std::to_string(url_.port);
  head += "\r\nUser-Agent: tnbase-api\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";

  for (int attempt = 0;; ++attempt) {
    bool reused = conn_ != nullptr;
    if (!conn_) {
      if (auto st = Connect(deadline); !st) return st;
    }
    bool answered = false;
    Status sent = conn_->Write(head, deadline);
    if (sent) sent = conn_->Write(body, deadline);
    Result<Answer> answer = sent ? conn_->ReadAnswer(deadline, answered) : sent.error();
    if (!answer) {
      Close();
      // A kept connection the server closed in the meantime fails at once: once, a fresh
      // one takes its place. A post that got any answer is never sent twice.
      if (reused && attempt == 0 && !answered) continue;
      return answer.error();
    }
    if (!answer->keep) Close();
    if (answer->status < 200 || answer->status > 299) {
      return HttpError(answer->status, "status " + std::to_string(answer->status));
    }
    return {};
  }
}

}  // namespace platform::httpclient
