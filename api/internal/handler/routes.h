#pragma once

#include "api/internal/svc/service_context.h"
#include "platform/http/binding.h"
#include "platform/http/server.h"

namespace handler {

// One row of the route table: method, path, handler factory and the binding table of
// the route's request record. Rows are in the order the routes are added.
struct RouteRow {
  const char* method;
  const char* path;
  platform::http::Handler (*make)(const svc::ServiceContext&);
  const std::vector<platform::http::binding::Field>& (*fields)();
};
const std::vector<RouteRow>& RouteTable();

// Builds the twelve handlers and adds the route table to the server.
void RegisterHandlers(platform::http::RestServer& server, const svc::ServiceContext& serverCtx);

platform::http::Handler IsCollActionHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler BCActionHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler LabelActionHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler GetLabelActionHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler ListHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler AddLabelHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler ShowSearchScreenHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler AddSearchScreenHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler CheckSearchScreenHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler DelSearchScreenHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler NewestBiddingHandler(const svc::ServiceContext& svcCtx);
platform::http::Handler IncludedHandler(const svc::ServiceContext& svcCtx);

}  // namespace handler
