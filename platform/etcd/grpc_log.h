#pragma once

namespace platform::etcd {

// Sends gRPC's own error messages to the service's error log and drops its informational
// and warning ones, for the whole process: the etcd client's channels are the gRPC C++ of
// the service (the backend client, which may discover its backends through etcd, calls it
// too). Takes effect once; later calls change nothing.
void RouteGrpcLogs();

}  // namespace platform::etcd
