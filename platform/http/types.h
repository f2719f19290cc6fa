#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/deadlines.h"
#include "platform/http/message.h"
#include "platform/log/log.h"
#include "platform/trace/span.h"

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

// One request on its way through the layers. Shared: the route's coroutines hold it, and
// the connection's departure watch and drain reach it through weak pointers.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (in_flight) in_flight->fetch_sub(1, std::memory_order_acq_rel);
  }

  Request req;                         // the body (what is held of it) is filled by read_body
  std::string peer;                    // "host:port" of the client
  DeadlineQueue* deadlines = nullptr;  // of the thread that serves the request
  std::string path;                    // the decoded URL path
  size_t body_consumed = 0;            // bytes of the body a handler has read
  uint64_t body_size = 0;              // bytes of the body as the handler sees it, held or dropped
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
  // the error's HTTP status is the one to answer (413 past the limit, 400 otherwise), and
  // req.body() then holds what arrived. Set by the connection.
  std::function<asio::awaitable<Status>(const BodyPlan& plan)> read_body;
  // Counts the exchanges alive for the server's drain; set by the connection.
  std::shared_ptr<std::atomic<int64_t>> in_flight;

  // What the layers keep of the request between their steps: when it entered them, its
  // server span, its deadline and whether the body was still coming when that passed.
  std::chrono::steady_clock::time_point started;
  std::optional<trace::ServerSpan> span;
  std::optional<DeadlineQueue::Entry> deadline;
  bool body_pending_at_deadline = false;
};

using ExchangePtr = std::shared_ptr<Exchange>;
using Handler = std::function<asio::awaitable<Response>(ExchangePtr)>;

// A protection layer, as steps around the layers inside it: Before them (it may answer
// instead, and then neither the inner layers nor its After run), after they answered, and
// when they fault. Steps never wait, so a route's layers cost no coroutine of their own;
// a layer that must wait (for the body) says so in NeedsWait and waits in Wait, which may
// answer like Before. The per-request state a layer keeps lives in the Exchange.
class Guard {
 public:
  virtual ~Guard() = default;
  virtual std::optional<Response> Before(Exchange& ex) { return std::nullopt; }
  virtual bool NeedsWait(const Exchange& ex) const { return false; }
  virtual asio::awaitable<std::optional<Response>> Wait(ExchangePtr ex);
  virtual void After(Exchange& ex, Response& res) {}
  // An answer stands for the fault (the outer layers see it); none passes the fault on.
  virtual std::optional<Response> Fault(Exchange& ex, const std::exception_ptr& fault) {
    return std::nullopt;
  }
};
using Layer = std::shared_ptr<Guard>;

// Runs `layers` (outermost first) around `handler`: every Before in order, the handler,
// then every After (or Fault) in reverse. Layers and handler outlive the runs.
asio::awaitable<Response> RunLayers(const std::vector<Layer>& layers, const Handler& handler,
                                    ExchangePtr ex);

// The declared body length, or -1 when none is declared (chunked or absent).
long long DeclaredLength(const Request& req);

// Plain replies used by the frame.
Response Reply(bhttp::status status, std::string body = {},
               std::string content_type = "text/plain; charset=utf-8");
Response EmptyReply(bhttp::status status);

}  // namespace platform::http
