/*
 * Chooses how much of a request body to hold, then reads it by that plan. The exchange carries the
 * plan in and the form verdict and status out. BodyRefusal turns a failed read into an empty
 * answer that closes the connection.
 */
#include "platform/http/body.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "platform/http/form.h"

namespace platform::http {

BodyPlan PlanBody(const Request& req, int64_t max_bytes) {
  BodyPlan plan;
  if (max_bytes > 0) plan.limit = static_cast<uint64_t>(max_bytes);
  if (req[bhttp::field::content_encoding].find("gzip") != std::string_view::npos) {
    // A smaller route limit still wins; a larger one drops to kMaxBodyBytes.
    plan.limit = std::min(plan.limit, kMaxBodyBytes);
  } else if (req[bhttp::field::content_type].find("application/json") != std::string_view::npos) {
    plan.hold = kMaxJsonBody + kMaxRecordedBody;
  } else {
    plan.hold = kMaxRecordedBody;
  }
  return plan;
}

bool ExpectsContinue(const Request& req) {
  return req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue");
}

asio::awaitable<Status> ReadBody(Exchange& ex) {
  if (ex.body_status) co_return *ex.body_status;
  if (!ex.read_body) {
    ex.body_size = ex.req.body().size();
    ex.body_status.emplace();
    co_return *ex.body_status;
  }
  BodyPlan plan = ex.body_plan;
  // A gzip body's form is checked once decoded, by the binding.
  std::unique_ptr<FormCheck> check;
  if (ex.req[bhttp::field::content_encoding].find("gzip") == std::string_view::npos)
    check = FormCheck::For(ex.req[bhttp::field::content_type]);
  // The tap borrows check, which this coroutine's frame keeps alive while the read is awaited.
  if (check) plan.tap = [&check](std::string_view bytes) { check->Feed(bytes); };
  Status st = co_await ex.read_body(plan);
  // Without a streamed check ex.form is not set here, and BindFields then checks the held body
  // itself.
  if (st && check) ex.form = check->Finish();
  ex.body_status = st;
  co_return st;
}

Response BodyRefusal(Exchange& ex, const Error& why) {
  ex.close_after = true;
  return EmptyReply(why.CodeIn(ErrorDomain::kHttpStatus) == 413 ? bhttp::status::payload_too_large
                                                                : bhttp::status::bad_request);
}

}  // namespace platform::http
