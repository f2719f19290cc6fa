#pragma once

// A small blocking HTTP/1.1 client that POSTs to one URL (http:// or https://), for the
// threads that send spans and statistics away. It never runs on an io thread. Every post
// is bounded by its deadline: connecting, the TLS handshake, writing and reading the
// answer all stop when it passes (only the name lookup is the system's own).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::httpclient {

struct Url {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  int port = 0;
  std::string target;  // path and query, at least "/"
};

// Reads an http:// or https:// URL; anything else is an error naming it.
Result<Url> ParseUrl(std::string_view url);

class PostClient {
 public:
  struct Options {
    std::string ca_file;  // trusted roots for https (PEM); empty: the system's
  };
  static Result<std::unique_ptr<PostClient>> Create(std::string_view url, Options opts);
  static Result<std::unique_ptr<PostClient>> Create(std::string_view url) {
    return Create(url, Options{});
  }
  ~PostClient();

  // Sends one POST and reads the answer. The connection is kept for the next post when
  // the server allows; a kept connection the server has meanwhile closed is replaced
  // once. Errors: no connection, the deadline passed, a TLS failure, or a status outside
  // 2xx (the error then carries that HTTP status).
  Status Post(std::string_view content_type, std::string_view body,
              std::chrono::steady_clock::time_point deadline);

 private:
  struct Conn;
  PostClient(Url url, void* tls_ctx);
  Status Connect(std::chrono::steady_clock::time_point deadline);
  void Close();

  Url url_;
  void* tls_ctx_ = nullptr;  // SSL_CTX for https
  std::unique_ptr<Conn> conn_;
};

}  // namespace platform::httpclient
