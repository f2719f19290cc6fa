#pragma once

#include <functional>
#include <vector>

#include "api/internal/svc/service_context.h"
#include "platform/http/binding.h"
#include "platform/http/rest_server.h"

namespace handler {

// One row of the route table, the whole route: method and path, the binding table of its
// request record, and its handler (bind -> the route's logic -> reply), made from the
// record's binder and the route's backend call. Rows are in the order the routes are added.
struct RouteRow {
  const char* method;
  const char* path;
  std::function<platform::http::Handler(const svc::ServiceContext&)> make;
  std::function<const std::vector<platform::http::binding::Field>&()> fields;
};
const std::vector<RouteRow>& RouteTable();

// Builds the twelve handlers and adds the route table to the server.
void RegisterHandlers(platform::http::RestServer& server, const svc::ServiceContext& serverCtx);

}  // namespace handler
