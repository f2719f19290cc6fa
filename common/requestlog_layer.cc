#include "common/requestlog_layer.h"

#include <algorithm>
#include <exception>

namespace common {

RequestRecord RecordOf(const platform::http::Exchange& ex) {
  const auto& req = ex.req;
  std::string_view body = req.body();
  // A body larger than what was held was counted as it arrived and dropped.
  uint64_t size = std::max<uint64_t>(ex.body_size, body.size());
  return {
      .path = ex.path,
      .target = req.target(),
      .method = req.method_string(),
      .peer = ex.peer,
      .unread_body = ex.body_consumed < body.size() ? body.substr(ex.body_consumed) : "",
      .unread_size = ex.body_consumed < size ? size - ex.body_consumed : 0,
      .user_agent = req["user-agent"],
      .referer = req["Referer"],
      .user_id = req["userId"],
      .x_forwarded_for = req["x-forwarded-for"],
      .http_client_ip = req["http_client_ip"],
      .remote_addr = req["Remote_addr"],
  };
}

platform::http::Layer MgoLogMiddleware(Recorder& recorder, const std::string& tableName,
                                       const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl,
                                       int64_t c) {
  namespace http = platform::http;
  return [&recorder, &tableName, &ExcludeUrl, c](
             http::ExchangePtr ex,
             const http::Handler& next) -> http::asio::awaitable<http::Response> {
    std::exception_ptr fault;
    http::Response res;
    try {
      res = co_await next(ex);
    } catch (...) {
      fault = std::current_exception();
    }
    recorder.AddMgoLogs(RecordOf(*ex), tableName, ExcludeUrl, c);
    if (fault) std::rethrow_exception(fault);
    co_return res;
  };
}

}  // namespace common
