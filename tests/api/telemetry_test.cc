// What operators switch on: trace export (Zipkin and Jaeger), statistics to MetricsUrl
// and the log's time format, seen from outside the service process.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>

#include "tests/fixtures/capture_server.h"
#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/service.h"
#include "tests/fixtures/thrift_reader.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One exported span, from either format, ids as lower-case hex.
struct SeenSpan {
  // An empty parent means a root span, and peer_ip stays empty when the span names no peer. Both
  // readers below fill these fields alike, so one set of expectations serves both formats.
  std::string trace, id, parent, name, kind, service, peer_ip;
  std::map<std::string, std::string> tags;
};

// Prints the id as 16 zero-padded digits and keeps the last `digits` of them, which must be 0 to
// 16. Thrift ids arrive signed; the cast shows their bits, so -1 gives ffffffffffffffff. The
// buffer holds 16 digits and the terminator.
std::string Hex(int64_t v, int digits = 16) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf).substr(16 - digits);
}

// Flattens the spans of all captured posts into one list, since the service may spread them over
// several batches. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::vector<SeenSpan> FromZipkin(const std::vector<testkit::CapturedRequest>& reqs) {
  std::vector<SeenSpan> out;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/api/v2/spans");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    rapidjson::Document d;
    EXPECT_FALSE(d.Parse(r.body.c_str()).HasParseError()) << r.body;
    // Iterating a value that is not an array would trip RapidJSON's own assertion, so such a body
    // adds no spans.
    if (!d.IsArray()) continue;
    for (const auto& s : d.GetArray()) {
      SeenSpan x;
      x.trace = s["traceId"].GetString();
      x.id = s["id"].GetString();
      // Root spans leave the member out, and RapidJSON asserts on reading an absent one, hence the
      // test first.
      if (s.HasMember("parentId")) x.parent = s["parentId"].GetString();
      x.name = s["name"].GetString();
      x.kind = s["kind"].GetString();
      x.service = s["localEndpoint"]["serviceName"].GetString();
      if (s.HasMember("remoteEndpoint")) x.peer_ip = s["remoteEndpoint"]["ipv4"].GetString();
      for (const auto& t : s["tags"].GetObject()) x.tags[t.name.GetString()] = t.value.GetString();
      out.push_back(std::move(x));
    }
  }
  return out;
}

// Reads the same facts as FromZipkin from Thrift, where fields are known by number instead of
// name: field 1 of the batch describes the service once for its spans, and field 2 is the list of
// spans.
std::vector<SeenSpan> FromJaeger(const std::vector<testkit::CapturedRequest>& reqs) {
  std::vector<SeenSpan> out;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/api/traces");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-thrift");
    auto batch = testkit::ReadThriftStruct(r.body);
    EXPECT_TRUE(batch.has_value());
    if (!batch) continue;
    for (const auto& s : (*batch)[2].items) {
      SeenSpan x;
      // The 128-bit trace id travels as two 64-bit halves, the high one in field 2 and the low one
      // in field 1. High 0 and low 0xabc00a give 26 zeros followed by abc00a, the form that
      // TraceOf produces.
      x.trace = Hex(s[2].i) + Hex(s[1].i);
      x.id = Hex(s[3].i);
      // Zero stands for no parent here; leaving the text empty matches a Zipkin span without
      // parentId.
      if (s[4].i != 0) x.parent = Hex(s[4].i);
      x.name = s[5].s;
      x.service = (*batch)[1][1].s;
      EXPECT_EQ(s[7].i, 1);
      for (const auto& t : s[10].items) {
        // Field 2 of a tag says which field holds the value: 0 is text in field 3, 2 is a boolean
        // in field 5, and other types are read as an integer from field 6. Turning them into text
        // lets a status of 200 compare as "200", as with Zipkin.
        std::string v = t[2].i == 0   ? t[3].s
                        : t[2].i == 2 ? (t[5].i ? "true" : "false")
                                      : std::to_string(t[6].i);
        x.tags[t[1].s] = v;
      }
      // Kind and peer are ordinary tags in this format, so they are lifted out to match the Zipkin
      // reader. A missing tag reads as "", which makes the kind CLIENT and leaves the peer empty.
      x.kind = x.tags["span.kind"] == "server" ? "SERVER" : "CLIENT";
      x.peer_ip = x.tags["net.peer.ip"];
      out.push_back(std::move(x));
    }
  }
  return out;
}

// Builds a W3C traceparent: version, trace id, parent span id, flags. The trace id starts at
// offset 3 and is 32 long; the flags start at 3 + 32 + 1 + 16 + 1 = 53. The tests cut the header
// at these offsets.
std::string Traceparent(const std::string& trace, bool sampled) {
  return "00-" + trace + "-00f067aa0ba902b7-" + (sampled ? "01" : "00");
}

// A recognisable trace id for request i: for 15 it is 26 zeros followed by abc00f.
std::string TraceOf(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", 0xabc000 + i);
  return buf;
}

// Runs the same traffic against each exporter, then joins three views of every sampled trace by
// its ids: the spans collected, the traceparent the backend received and the service's log.
TEST(TraceExport, SpansCarryTheIdsOfLogsAndBackendCalls) {
  for (std::string batcher : {"zipkin", "jaeger"}) {
    SCOPED_TRACE(batcher);
    bool jaeger = batcher == "jaeger";
    testkit::CaptureServer collector;
    testkit::FakeBackend backend;
    testkit::ServiceFiles files;
    files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
    files.main_extra = "Telemetry:\n  Name: tn-traced\n  Batcher: " + batcher +
                       "\n  Endpoint: " + collector.Url(jaeger ? "/api/traces" : "/api/v2/spans") +
                       "\n";
    auto proc = files.Start();
    ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();

    // 10 new traces, 5 joined sampled, 5 joined unsampled.
    for (int i = 0; i < 20; ++i) {
      Headers h = {{"userId", "u1"}, {"appId", "a1"}};
      if (i >= 10) h.emplace_back("traceparent", Traceparent(TraceOf(i), i < 15));
      ASSERT_EQ(testkit::HttpDo(files.port, "POST", "/katn/base/getLabel", h).status, 200);
    }
    // The stop sends what is still queued.
    proc->Signal(SIGTERM);
    // The collector is read after the process has ended, when no further batch can arrive.
    ASSERT_EQ(proc->Wait(15s), 0);

    auto spans = jaeger ? FromJaeger(collector.Requests()) : FromZipkin(collector.Requests());
    std::map<std::string, std::vector<SeenSpan>> traces;
    for (const auto& s : spans) traces[s.trace].push_back(s);
    // 10 new and 5 joined sampled traces make 15; the 5 whose caller said unsampled must not be
    // exported.
    ASSERT_EQ(traces.size(), 15u);
    for (int i = 15; i < 20; ++i) EXPECT_EQ(traces.count(TraceOf(i)), 0u);

    std::map<std::string, std::string> sent;  // trace -> traceparent the backend saw
    for (const auto& call : backend.Calls()) {
      auto tp = call.metadata.find("traceparent");
      ASSERT_NE(tp, call.metadata.end());
      // Keyed by the 32 digits of the trace id, so the 20 entries expected below also show that no
      // two requests shared a trace.
      sent[tp->second.substr(3, 32)] = tp->second;
    }
    ASSERT_EQ(sent.size(), 20u);
    // Unsampled requests still pass their trace on to the backend, with the caller's flag kept at
    // 00.
    for (int i = 15; i < 20; ++i) EXPECT_EQ(sent[TraceOf(i)].substr(53), "00");

    for (const auto& [trace, list] : traces) {
      SCOPED_TRACE(trace);
      ASSERT_EQ(list.size(), 2u);
      // The order in which the two spans were exported is not relied on; the kind tells them
      // apart.
      const SeenSpan& server = list[0].kind == "SERVER" ? list[0] : list[1];
      const SeenSpan& client = list[0].kind == "SERVER" ? list[1] : list[0];
      EXPECT_EQ(server.kind, "SERVER");
      EXPECT_EQ(client.kind, "CLIENT");
      EXPECT_EQ(server.service, "tn-traced");
      EXPECT_EQ(server.name, "/katn/base/getLabel");
      EXPECT_EQ(server.tags.at("http.method"), "POST");
      EXPECT_EQ(server.tags.at("http.route"), "/katn/base/getLabel");
      EXPECT_EQ(server.tags.at("http.status_code"), "200");
      EXPECT_EQ(server.peer_ip, "127.0.0.1");
      // rfind at position 0 is a prefix test. It picks out the ids made by TraceOf, whose server
      // span must have the caller's span as parent; a new trace has none.
      bool joined = trace.rfind("00000000000000000000000000abc", 0) == 0;
      EXPECT_EQ(server.parent, joined ? "00f067aa0ba902b7" : "");
      EXPECT_EQ(client.parent, server.id);
      EXPECT_EQ(client.name, "/tncol.tnbase/GetLabelAction");
      EXPECT_EQ(client.tags.at("rpc.grpc.status_code"), "0");
      EXPECT_EQ(client.tags.at("rpc.call"),
                "direct:/" + backend.address() + "/tncol.tnbase/GetLabelAction");
      // The backend's parent is the client span; the flag says sampled.
      EXPECT_EQ(sent[trace], "00-" + trace + "-" + client.id + "-01");
      // The request's log lines carry the server span's ids.
      EXPECT_NE(proc->out().find("\"trace\":\"" + trace + "\",\"span\":\"" + server.id + "\""),
                std::string::npos);
    }
  }
}

TEST(TraceExport, SamplesAtTheRatioOncePerTrace) {
  testkit::CaptureServer collector;
  testkit::FakeBackend backend;
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
  files.main_extra = "Telemetry:\n  Batcher: zipkin\n  Sampler: 0.3\n  Endpoint: " +
                     collector.Url("/api/v2/spans") + "\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  // The requests carry no traceparent, so each starts its own trace and is sampled on its own. The
  // count then has a variance of 300 * 0.3 * 0.7 = 63, a standard deviation of about 7.9.
  constexpr int kN = 300;
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(testkit::HttpDo(files.port, "POST", "/katn/base/getLabel",
                              {{"userId", "u1"}, {"appId", "a1"}})
                  .status,
              200);
  }
  proc->Signal(SIGTERM);
  ASSERT_EQ(proc->Wait(15s), 0);
  std::map<std::string, int> per_trace;
  for (const auto& s : FromZipkin(collector.Requests())) ++per_trace[s.trace];
  // 90 expected; 55 to 125 is 4.4 standard deviations either way.
  EXPECT_GE(per_trace.size(), 55u);
  EXPECT_LE(per_trace.size(), 125u);
  for (const auto& [trace, n] : per_trace) EXPECT_EQ(n, 2) << trace;  // both spans or none
  size_t flagged = 0;
  for (const auto& call : backend.Calls()) {
    const std::string& tp = call.metadata.find("traceparent")->second;
    bool sampled = tp.substr(53) == "01";
    flagged += sampled;
    // The flag sent to the backend and the export must come from one decision: 01 exactly when the
    // collector has the trace.
    EXPECT_EQ(sampled, per_trace.count(tp.substr(3, 32)) == 1) << tp;
  }
  // With the check in the loop, equal counts rule out an exported trace that no backend call
  // belongs to.
  EXPECT_EQ(flagged, per_trace.size());
}

TEST(TraceExport, CollectorDownCostsRequestsNothingAndIsLoggedOnce) {
  testkit::FakeBackend backend;
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
  // Port 1 on the loopback address is expected to have no listener, so deliveries fail. Sampler is
  // left out, which the start-up line checked at the end reports as 1.
  files.main_extra = "Telemetry:\n  Batcher: jaeger\n  Endpoint: http://127.0.0.1:1/api/traces\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  // Three seconds of traffic: three batches fail.
  auto end = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(testkit::HttpDo(files.port, "POST", "/katn/base/getLabel",
                              {{"userId", "u1"}, {"appId", "a1"}})
                  .status,
              200);
    std::this_thread::sleep_for(50ms);
  }
  proc->Signal(SIGTERM);
  ASSERT_EQ(proc->Wait(15s), 0);
  std::string err = proc->err();
  size_t lines = 0;
  // Counts occurrences: each search resumes one character after the start of the last match.
  for (size_t p = 0;
       (p = err.find("trace export to http://127.0.0.1:1/api/traces", p)) != std::string::npos;
       ++p) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("not delivered"), std::string::npos) << err;
  // The start-up notice contains the text counted above, but it goes to standard output and so
  // does not add to the count on standard error.
  EXPECT_NE(proc->out().find("trace export to http://127.0.0.1:1/api/traces (jaeger), sampler 1"),
            std::string::npos);
}

TEST(MetricsUrl, TheLastWindowIsPostedAtStop) {
  testkit::CaptureServer sink;
  testkit::FakeBackend backend;
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
  files.main_extra = "MetricsUrl: " + sink.Url("/metrics/tnbase") + "\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  for (int i = 0; i < 12; ++i) {
    testkit::HttpDo(files.port, "POST", "/katn/base/getLabel", {{"userId", "u"}, {"appId", "a"}});
  }
  // Statuses are not checked in this test; what matters is that the requests are counted.
  for (int i = 0; i < 3; ++i) testkit::HttpDo(files.port, "POST", "/katn/base/included");
  proc->Signal(SIGTERM);
  ASSERT_EQ(proc->Wait(15s), 0);
  auto reqs = sink.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // well within the first minute: the stop's window only
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/metrics/tnbase");
  rapidjson::Document d;
  ASSERT_FALSE(d.Parse(reqs[0].body.c_str()).HasParseError()) << reqs[0].body;
  // The zeroed buffer and the length one short keep the name terminated even if gethostname cuts
  // it.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(d["name"].GetString(), "tnbase-api");
  EXPECT_STREQ(d["host"].GetString(), host);
  EXPECT_EQ(d["total"]["requests"].GetInt(), 15);
  // This 12 is the number of routes, not the 12 getLabel calls. Just two routes were called, so
  // routes without traffic are reported too.
  ASSERT_EQ(d["routes"].Size(), 12u);
  std::map<std::string, int> requests;
  for (const auto& r : d["routes"].GetArray()) {
    EXPECT_STREQ(r["method"].GetString(), "POST");
    requests[r["path"].GetString()] = r["requests"].GetInt();
    // Not strict, because a route without traffic or with a single request can have equal figures.
    EXPECT_GE(r["p99_ms"].GetDouble(), r["p50_ms"].GetDouble());
    EXPECT_GE(r["max_ms"].GetDouble(), r["p99_ms"].GetDouble());
  }
  EXPECT_EQ(requests["/katn/base/getLabel"], 12);
  EXPECT_EQ(requests["/katn/base/included"], 3);
  EXPECT_EQ(requests["/katn/base/newest"], 0);
}

TEST(LogTimeFormat, TimestampsFollowTheLayout) {
  testkit::ServiceFiles files;
  // The layout is written as Go's reference time: 2006 is the year, 01 the month, 02 the day, 15
  // the hour and 04 the minute.
  files.main_extra = "Log:\n  TimeFormat: \"2006-01-02 15:04\"\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  testkit::HttpDo(files.port, "POST", "/katn/base/nothing");
  testkit::HttpDo(files.port, "POST", "/katn/base/included");
  proc->Signal(SIGTERM);
  ASSERT_EQ(proc->Wait(15s), 0);
  std::smatch m;
  // A named copy, because the matches in m point into the string that was searched.
  std::string out = proc->out();
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(R"re(\{"@timestamp":"([^"]*)","level":"info".*/katn/base/included)re")))
      << out;
  // The whole timestamp has to match, so added seconds or a zone would fail.
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"re(\d{4}-\d\d-\d\d \d\d:\d\d)re"))) << m[1];
}

TEST(OperatorSwitches, UnusableSettingsEndStartUp) {
  struct Case {
    const char* name;
    std::string main_extra;
    std::string err;
  } cases[] = {
      {"unreadable time format", "Log:\n  TimeFormat: yyyy-MM-dd HH:mm\n",
       "log time format \"yyyy-MM-dd HH:mm\": cannot read \"yyyy\""},
      {"trace endpoint without a scheme",
       "Telemetry:\n  Endpoint: zipkin:9411/api/v2/spans\n  Batcher: zipkin\n",
       "trace export: url zipkin:9411/api/v2/spans: only http:// and https:// are supported"},
      {"metrics url without a scheme", "MetricsUrl: stats.example.com/in\n",
       "MetricsUrl: url stats.example.com/in: only http:// and https:// are supported"},
  };
  // There is no wait for the port: the process has to end by itself with status 1, name the
  // setting on standard error and never announce the server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ServiceFiles files;
    files.main_extra = c.main_extra;
    auto proc = files.Start();
    EXPECT_EQ(proc->Wait(15s), 1);
    EXPECT_NE(proc->err().find(c.err), std::string::npos) << proc->err();
    EXPECT_EQ(proc->out().find("Starting server"), std::string::npos);
  }
}

}  // namespace
