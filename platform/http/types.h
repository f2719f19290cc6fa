#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/log.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// One request on its way through the layers. Shared, because the time limit lets the
// inner layers run on after the client has had its answer.
struct Exchange {
  Request req;               // the body is filled by ReadBody
  std::string peer;          // "host:port" of the client
  std::string path;          // the decoded URL path
  size_t body_consumed = 0;  // bytes of the body a handler has read
  bool body_read = false;
  bool close_after = false;  // the connection must not serve another request
  ContextPtr ctx = std::make_shared<Context>();
  log::Logger logger;
  // Whether the client has closed its side of the connection; set by the connection.
  std::function<bool()> client_gone;
  // Reads the body into req.body() (bounded); set by the connection.
  std::function<asio::awaitable<Status>()> read_body;
};

using ExchangePtr = std::shared_ptr<Exchange>;
using Handler = std::function<asio::awaitable<Response>(ExchangePtr)>;
// A layer either calls `next` once or answers by itself.
using Layer = std::function<asio::awaitable<Response>(ExchangePtr, const Handler& next)>;

// The declared body length, or -1 when none is declared (chunked or absent).
long long DeclaredLength(const Request& req);

// Plain replies used by the frame.
Response Reply(bhttp::status status, std::string body = {},
               std::string content_type = "text/plain; charset=utf-8");
Response EmptyReply(bhttp::status status);

}  // namespace platform::http
