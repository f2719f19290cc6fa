#pragma once

namespace platform::rpc {

// Sends gRPC's own error messages to the service's error log and drops its informational
// and warning ones; for every gRPC channel of the process (backend client and etcd).
// Takes effect once; later calls change nothing.
void RouteGrpcLogs();

}  // namespace platform::rpc
