#pragma once

// A request body on its way in: how much of it is held in memory, when it is asked for,
// and the answer when it cannot be read.

#include "platform/http/limits.h"
#include "platform/http/types.h"

namespace platform::http {

// The plan for a body under a route's size limit `max_bytes` (0 or less: none). Only what
// someone reads is held: a gzip body whole (bounded by kMaxBodyBytes), the JSON that
// binding decodes, and what the request log keeps of the rest; the remainder of a larger
// body is counted and dropped as it arrives.
BodyPlan PlanBody(const Request& req, int64_t max_bytes);

// Whether the client waits for "100 Continue" before it sends the body (HTTP/1.1 only).
bool ExpectsContinue(const Request& req);

// Reads the body by ex.body_plan, once: later calls give the first one's result. A form
// body (form-urlencoded, multipart/form-data) is checked as it streams in, and the
// verdict kept in ex.form. An exchange without a connection (read_body unset) holds its
// whole body already. The error's HTTP status is the one to answer.
asio::awaitable<Status> ReadBody(Exchange& ex);

// The answer to a body that could not be read (413 past the limit, else 400, both empty);
// the connection then closes, since what is left of the body was never read.
Response BodyRefusal(Exchange& ex, const Error& why);

}  // namespace platform::http
