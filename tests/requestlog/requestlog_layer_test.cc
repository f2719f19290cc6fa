// The request-log middleware on its own, over a recorder without a database: what it
// hands the recorder shows in the recorder's drop count.

#include "common/requestlog_layer.h"

#include <re2/re2.h>

#include <stdexcept>

#include "mongodb/mongodb.h"
#include "platform/metrics/metrics.h"
#include "tests/platform/layers/layer_fixture.h"

namespace {

using platform::http::ExchangePtr;
using platform::http::bhttp::status;

class RequestLogLayer : public platform::http::layers::LayerTest {
 protected:
  RequestLogLayer() { excludes_.push_back(std::make_unique<re2::RE2>("^/katn/base/skip")); }

  ExchangePtr At(const std::string& path) {
    auto ex = NewExchange();
    ex->path = path;
    return ex;
  }
  // Documents recorded so far: with no pool and a batch size of 1, each is dropped and
  // counted as it is recorded.
  bool Recorded(int n) {
    std::string want =
        "request_log_dropped_docs_total{collection=\"logs\"} " + std::to_string(n) + "\n";
    return registry_.Serialize().find(want) != std::string::npos;
  }

  platform::metrics::Registry registry_;
  mongodb::MongodbSim unopened_;
  common::Recorder recorder_{unopened_, &registry_};
  std::vector<std::unique_ptr<re2::RE2>> excludes_;
  std::string table_ = "logs";
  platform::http::Layer layer_ = common::MgoLogMiddleware(recorder_, table_, excludes_, 1);
};

TEST_F(RequestLogLayer, RecordsAfterTheHandlerAndAlsoAfterAFault) {
  auto answered = Run(layer_, At("/katn/base/newest"), Answer(status::ok));
  EXPECT_EQ(answered.status(), 200);
  EXPECT_TRUE(Recorded(1));

  auto faulted = Run(layer_, At("/katn/base/newest"), Throw(std::runtime_error("boom")));
  EXPECT_TRUE(faulted.fault);  // passed on to the fault catcher, after the recording
  EXPECT_TRUE(Recorded(2));

  Run(layer_, At("/katn/base/skip/this"), Answer(status::ok));
  EXPECT_TRUE(Recorded(2)) << registry_.Serialize();
  EXPECT_EQ(calls_, 3);
}

TEST_F(RequestLogLayer, TheRecordHoldsWhatNoHandlerRead) {
  auto ex = At("/katn/base/newest");
  ex->req.body() = "{\"a\":1}tail";
  ex->req.set("User-Agent", "ua");
  ex->req.set("userId", "u1");
  ex->body_consumed = 7;
  auto record = common::RecordOf(*ex);
  EXPECT_EQ(record.unread_body, "tail");
  EXPECT_EQ(record.user_agent, "ua");
  EXPECT_EQ(record.user_id, "u1");
  EXPECT_EQ(record.target, "/katn/base/test");
  EXPECT_EQ(record.method, "POST");
  EXPECT_EQ(record.path, "/katn/base/newest");
  ex->body_consumed = 100;  // more than the body: nothing unread
  EXPECT_EQ(common::RecordOf(*ex).unread_body, "");
}

}  // namespace
