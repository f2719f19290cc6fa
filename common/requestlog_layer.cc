#include "common/requestlog_layer.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <exception>

namespace common {

RequestRecord RecordOf(const platform::http::Exchange& ex) {
  const auto& req = ex.req;
  std::string_view body = req.body();
  // A body larger than what was held was counted as it arrived and dropped.
  uint64_t size = std::max<uint64_t>(ex.body_size, body.size());
  RequestRecord r{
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
  return r;
}

namespace {

// Records after the handler, on the request's own task, whether it answered or faulted (a
// fault then goes on to the fault catcher, after the recording).
class MgoLogGuard : public platform::http::Guard {
 public:
  MgoLogGuard(Recorder& recorder, const std::string& tableName,
              const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl, int64_t c)
      : recorder_(recorder), tableName_(tableName), ExcludeUrl_(ExcludeUrl), c_(c) {}
  void After(platform::http::Exchange& ex, platform::http::Response&) override { Record(ex); }
  std::optional<platform::http::Response> Fault(platform::http::Exchange& ex,
                                                const std::exception_ptr&) override {
    Record(ex);
    return std::nullopt;
  }

 private:
  void Record(const platform::http::Exchange& ex) {
    recorder_.AddMgoLogs(RecordOf(ex), tableName_, ExcludeUrl_, c_);
  }
  Recorder& recorder_;
  const std::string& tableName_;
  const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl_;
  int64_t c_;
};

}  // namespace

platform::http::Layer MgoLogMiddleware(Recorder& recorder, const std::string& tableName,
                                       const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl,
                                       int64_t c) {
  return std::make_shared<MgoLogGuard>(recorder, tableName, ExcludeUrl, c);
}

}  // namespace common
