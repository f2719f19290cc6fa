// The metrics layer: every answer counted under the route's path, in the registry it was
// given.

#include "platform/http/layers/metrics.h"

#include "platform/metrics/metrics.h"
#include "tests/platform/layers/layer_fixture.h"

namespace platform::http::layers {
namespace {

// Runs one metrics layer three times over scripted handlers, with two 200 answers and one 503,
// then looks for the resulting lines in the registry's serialized text.
TEST_F(LayerTest, MetricsCountEveryAnswerUnderThePath) {
  metrics::Registry registry;
  Layer layer = Metrics(&registry, "/katn/base/newest");
  Handler ok = Answer(bhttp::status::ok);
  Handler unavailable = Answer(bhttp::status::service_unavailable);
  Run(layer, NewExchange(), ok);
  Run(layer, NewExchange(), ok);
  Run(layer, NewExchange(), unavailable);
  std::string text = registry.Serialize();
  // The request counter is split by code, 2 and 1, while the duration count has only the path
  // label and so takes in all 3 runs.
  for (const char* line :
       {R"(http_server_requests_code_total{code="200",path="/katn/base/newest"} 2)",
        R"(http_server_requests_code_total{code="503",path="/katn/base/newest"} 1)",
        R"(http_server_requests_duration_ms_count{path="/katn/base/newest"} 3)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace platform::http::layers
