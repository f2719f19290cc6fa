#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/message.h"
#include "platform/log/log.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// How a body is read: past `limit` bytes it is refused (413); its first `hold` bytes are
// kept in req.body(), the rest is counted and dropped as it arrives; `tap`, when set,
// sees every byte, held or not.
struct BodyPlan {
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  uint64_t hold = std::numeric_limits<uint64_t>::max();
  std::function<void(std::string_view)> tap;
};

// One request on its way through the layers. Shared, because the time limit lets the
// inner layers run on after the client has had its answer.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (in_flight) in_flight->fetch_sub(1, std::memory_order_acq_rel);
  }

  Request req;               // the body (what is held of it) is filled by read_body
  std::string peer;          // "host:port" of the client
  std::string path;          // the decoded URL path
  size_t body_consumed = 0;  // bytes of the body a handler has read
  uint64_t body_size = 0;    // bytes of the body as the handler sees it, held or dropped
  bool body_read = false;
  bool body_pending = false;  // a body read is waiting for the client's bytes
  bool close_after = false;   // the connection must not serve another request
  bool client_left = false;   // the connection saw the client go while the request ran
  bool client_fault = false;  // the answer is the client's doing: no mark on the route
  ContextPtr ctx = std::make_shared<Context>();
  log::Logger logger;
  // Whether the client has gone away (closed its side, or reset); set by the connection.
  std::function<bool()> client_gone;
  // How the body is to be read (set by the body-size layer), the read's result once it has
  // run (ReadBody in body.h reads at most once), and the verdict on a form body checked
  // as it streamed in.
  BodyPlan body_plan;
  std::optional<Status> body_status;
  std::optional<Status> form;
  // Reads the body by the plan, sending "100 Continue" first when the client waits for it;
  // the error's code is the status to answer (413 past the limit, 400 otherwise), and
  // req.body() then holds what arrived. Set by the connection.
  std::function<asio::awaitable<Status>(const BodyPlan& plan)> read_body;
  // Called once when the connection sees the client go, after ctx is cancelled; set by a
  // layer that waits for it.
  std::function<void()> on_client_left;
  // Counts the exchanges alive for the server's drain; set by the connection.
  std::shared_ptr<std::atomic<int64_t>> in_flight;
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
