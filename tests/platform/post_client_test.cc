// The exporters' POST client: URLs, kept connections, statuses, time limits, and https
// against a TLS server made here with a throw-away CA.

#include "platform/httpclient/post_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/fixtures/capture_server.h"
#include "tests/fixtures/certs.h"

namespace platform::httpclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks how addresses are parsed, then drives PostClient against servers on loopback:
// CaptureServer for plain HTTP and a small OpenSSL server for https. Each post takes a deadline
// and gives back success or an error, while the server counts what reached it. Setting the two
// side by side shows whether a connection was reused, replaced or given up before a request was
// sent.
TEST(Url, ReadsHttpAndHttps) {
  // Without a port the scheme decides, 80 or 443. An empty path becomes /, even before a query, so
  // h:8080?q=1 gives the target /?q=1. Rows with ok false leave the remaining fields at their
  // defaults, as these are not compared.
  struct Case {
    std::string in;
    bool ok;
    bool tls;
    std::string host;
    int port;
    std::string target;
  } cases[] = {
      {"http://zipkin:9411/api/v2/spans", true, false, "zipkin", 9411, "/api/v2/spans"},
      {"http://jaeger:14268/api/traces?format=jaeger.thrift", true, false, "jaeger", 14268,
       "/api/traces?format=jaeger.thrift"},
      {"https://collector.example.com/v1", true, true, "collector.example.com", 443, "/v1"},
      {"http://10.0.0.1", true, false, "10.0.0.1", 80, "/"},
      {"http://[::1]:8080/x", true, false, "::1", 8080, "/x"},
      {"http://h:8080?q=1", true, false, "h", 8080, "/?q=1"},
      {"zipkin:9411/api/v2/spans", false},
      {"udp://jaeger:6831", false},
      {"http://:80/", false},
      {"http://h:99999/", false},
      {"http://h:x/", false},
      {"http://user:pw@h/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_EQ(u.ok(), c.ok);
    // A refused address has no parsed value to compare, only an error, which must quote the input.
    if (!u) {
      EXPECT_NE(u.error().message.find(c.in), std::string::npos);
      continue;
    }
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(PostClient, KeepsTheConnectionAndReadsTheStatus) {
  testkit::CaptureServer server;
  auto client = PostClient::Create(server.Url("/in"));
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    auto st =
        (*client)->Post("application/json", "{\"n\":" + std::to_string(i) + "}", Clock::now() + 5s);
    EXPECT_TRUE(st) << st.error().message;
  }
  // A 500 comes back as an error with its status in the kHttpStatus domain, but the connection
  // stays in use, hence 4 requests over 1 connection below.
  server.SetStatus(500);
  auto st = (*client)->Post("application/json", "{}", Clock::now() + 5s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().CodeIn(platform::ErrorDomain::kHttpStatus), 500);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(reqs[1].body, "{\"n\":1}");
  EXPECT_EQ(reqs[1].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json");
}

TEST(PostClient, ReplacesAConnectionTheServerClosed) {
  testkit::CaptureServer server;
  // With the server closing after each answer, a kept connection is of no use to the next post.
  // The client has to open another without failing the post: 3 posts, 3 connections.
  server.SetCloseAfterAnswer(true);
  auto client = PostClient::Create(server.Url("/in"));
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    auto st = (*client)->Post("text/plain", "x", Clock::now() + 5s);
    EXPECT_TRUE(st) << st.error().message;
  }
  EXPECT_EQ(server.Requests().size(), 3u);  // none sent twice
  EXPECT_EQ(server.connections(), 3);
}

TEST(PostClient, EveryWaitEndsAtTheDeadline) {
  struct Case {
    const char* name;
    // Prepares the server and returns the address to post to, so that a row can also point away
    // from the server.
    std::function<std::string(testkit::CaptureServer&)> setup;
    std::string error_has;
  } cases[] = {
      {"silent server",
       [](auto& s) {
         s.SetSilent(true);
         return s.Url("/in");
       },
       "timeout"},
      {"nobody listening", [](auto&) { return std::string("http://127.0.0.1:1/in"); },
       "connect 127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::CaptureServer server;
    auto client = PostClient::Create(c.setup(server));
    ASSERT_TRUE(client);
    auto st = (*client)->Post("text/plain", "x", Clock::now() + 300ms);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find(c.error_has), std::string::npos) << st.error().message;
    server.SetSilent(false);
  }
}

// Answers of every shape: the status stands however the body goes, and the connection is
// kept only when the answer's end is known and its body fits.
TEST(PostClient, ReadsAnswersOfEveryShape) {
  const std::string big(2 << 20, 'b');  // past the client's limit for an answer's body
  char big_hex[16];
  // Chunk sizes are written in hex without a prefix: 2 << 20 is 2097152 bytes, which gives 200000.
  std::snprintf(big_hex, sizeof big_hex, "%zx", big.size());
  // A chunked body ends at its zero chunk and a declared one after Content-Length bytes, so the
  // second post can reuse the connection. A body past the limit, an HTTP/1.0 answer or a body that
  // ends with the stream costs a second connection, yet the post still succeeds on its 2xx status.
  struct Case {
    const char* name;
    std::string answer;
    bool close_after;
    int status;
    int connections;  // after two posts
  } cases[] = {
      {"chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, 200,
       1},
      {"refusal with a body", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", false, 503, 1},
      {"declared body past the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false,
       200, 2},
      {"chunked body past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(big_hex) + "\r\n" +
           big + "\r\n0\r\n\r\n",
       false, 200, 2},
      {"HTTP/1.0 answer", "HTTP/1.0 202 Accepted\r\nContent-Length: 0\r\n\r\n", false, 202, 2},
      {"body up to the end of the stream", "HTTP/1.1 202 Accepted\r\n\r\nsome", true, 202, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::CaptureServer server;
    server.SetAnswer(c.answer);
    server.SetCloseAfterAnswer(c.close_after);
    auto client = PostClient::Create(server.Url("/in"));
    ASSERT_TRUE(client);
    for (int i = 0; i < 2; ++i) {
      auto st = (*client)->Post("text/plain", "x", Clock::now() + 5s);
      if (c.status / 100 == 2) {
        EXPECT_TRUE(st) << st.error().message;
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().CodeIn(platform::ErrorDomain::kHttpStatus), c.status);
      }
    }
    EXPECT_EQ(server.Requests().size(), 2u);  // none sent twice
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// A TLS server on loopback answering 202 to every request, one connection at a time.
class TlsServer {
 public:
  // The socket listens before the constructor returns, so a client can connect at once; early
  // connections wait in the backlog until Run accepts them.
  TlsServer(const testkit::TestCerts& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certs.server_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the system pick a free one, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Run uses ctx_ and fd_.
    thread_ = std::thread([this] { Run(); });
  }
  // Run looks at stop_ only between connections, so the join can wait for the current one to end.
  // The socket and the context are released after the join because the thread uses both.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int answered() const { return answered_; }

 private:
  // Serves one connection to its end before accepting the next. Bytes gather in buf until a whole
  // request is there, then one answer goes out and reading goes on, so several posts can share a
  // connection.
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 100 ms, so that stop_ is looked at again even when no client comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      // Limits each wait for data to 2 s, so a client that goes quiet cannot hold the thread for
      // good.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate breaks off the handshake, so its request is never
      // counted.
      if (SSL_accept(ssl) == 1) {
        std::string buf;
        char chunk[4096];
        int n;
        while ((n = SSL_read(ssl, chunk, sizeof chunk)) > 0) {
          buf.append(chunk, static_cast<size_t>(n));
          size_t end = buf.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          size_t cl = buf.find("Content-Length: ");
          // The 16 skips the header's name, colon and space, and stoul stops at the line's end.
          // This relies on the client spelling the header exactly so.
          size_t length = std::stoul(buf.substr(cl + 16));
          // The 4 is the blank line's length: with a body of {} the request is whole at end + 6
          // bytes.
          if (buf.size() < end + 4 + length) continue;
          buf.erase(0, end + 4 + length);
          std::string answer = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
          ++answered_;  // before the client can see the answer
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        }
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_;
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST(PostClient, HttpsVerifiesTheServer) {
  testkit::TestCerts certs("IP:127.0.0.1");
  ASSERT_TRUE(certs.ok);
  testkit::TestCerts other("IP:127.0.0.1");  // a CA that did not sign the server
  ASSERT_TRUE(other.ok);
  testkit::TestCerts wrong_name("DNS:other.example");
  ASSERT_TRUE(wrong_name.ok);
  // Each failing row has one thing wrong. With the unknown CA the name fits but the signer does
  // not; wrong_name is checked against its own CA, so only the name can fail.
  struct Case {
    const char* name;
    const testkit::TestCerts& server;
    std::string ca;
    std::string error_has;  // empty: succeeds
  } cases[] = {
      {"trusted", certs, certs.ca.string(), ""},
      {"unknown CA", certs, other.ca.string(), "certificate verify failed"},
      {"certificate for another name", wrong_name, wrong_name.ca.string(),
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, so the client is destroyed first. The other way round, a kept
    // connection could hold Run in SSL_read until its 2 s limit.
    TlsServer server(c.server);
    auto client =
        PostClient::Create("https://127.0.0.1:" + std::to_string(server.port()) + "/in", {c.ca});
    // Create succeeds in every row; a bad certificate shows only in Post, when the connection is
    // made.
    ASSERT_TRUE(client) << client.error().message;
    for (int i = 0; i < 2; ++i) {
      auto st = (*client)->Post("application/json", "{}", Clock::now() + 5s);
      if (c.error_has.empty()) {
        EXPECT_TRUE(st) << st.error().message;
      } else {
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message.find(c.error_has), std::string::npos) << st.error().message;
      }
    }
    // Zero answers show that the client gave up before the server had a whole request.
    EXPECT_EQ(server.answered(), c.error_has.empty() ? 2 : 0);
  }
}

TEST(PostClient, AddressesItCannotUseAreNamed) {
  // Outside brackets the host ends at the first colon: a:b:9411 gives the host a and the port
  // b:9411, which is not a number.
  struct Case {
    const char* url;
    const char* why;
  } cases[] = {
      {"http://:9411/api", "no host"},
      {"http://::1:9411/api", "no host"},  // IPv6 without brackets: nothing before the colon
      {"http://a:b:9411/api", "bad port"},
      {"http://host:99999/api", "bad port"},
      {"http://[::1/api", "bad host"},
      {"http://u:p@host/api", "credentials in the address are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = PostClient::Create(c.url);
    ASSERT_FALSE(client);
    // The whole message is compared, so a change to its wording or form has to be made here too.
    EXPECT_EQ(client.error().message, std::string("url ") + c.url + ": " + c.why);
  }
}

}  // namespace
}  // namespace platform::httpclient
