/*
 * Hooks gRPC's process-wide logger so that only error-severity messages reach the service's log.
 */
#include "platform/etcd/grpc_log.h"

#include <grpc/support/log.h>

#include <mutex>
#include <string>

#include "platform/log/log.h"

namespace platform::etcd {
namespace {

void GrpcLog(gpr_log_func_args* args) {
  if (args->severity == GPR_LOG_SEVERITY_ERROR) log::Error(std::string("grpc: ") + args->message);
}

}  // namespace

void RouteGrpcLogs() {
  static std::once_flag once;
  // Threads racing here wait until the hook is installed.
  std::call_once(once, [] { gpr_set_log_function(GrpcLog); });
}

}  // namespace platform::etcd
