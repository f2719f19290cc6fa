#pragma once

#include <string>

namespace platform::metrics {

// The metrics agent: off until the metrics listener is configured.
void Enable();
bool Enabled();

void ObserveHttp(const std::string& path, int code, double ms);
void ObserveRpc(const std::string& method, int code, double ms);
void CountDroppedLogBatch(const std::string& collection, size_t docs);
// Request-log documents the database refused for good.
void CountRefusedLogDocs(const std::string& collection, size_t docs);

// The Prometheus text exposition of everything recorded.
std::string Serialize();

}  // namespace platform::metrics
