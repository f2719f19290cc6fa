// Trace context, sampling, span records, both export formats and the exporter's thread
// against a capture server on loopback.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <set>
#include <thread>

#include "platform/trace/exporter.h"
#include "platform/trace/jaeger_thrift.h"
#include "platform/trace/span.h"
#include "platform/trace/zipkin.h"
#include "tests/fixtures/capture_server.h"
#include "tests/fixtures/thrift_reader.h"

namespace platform::trace {
namespace {

using namespace std::chrono_literals;

// Both ids are lower case hex, 32 and 16 digits; the table below shows that the same trace id in
// capitals is refused.
constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParent[] = "00f067aa0ba902b7";

// The low and high 64 bits of a 32-digit trace id, as Jaeger carries them.
int64_t Hex(std::string_view s) { return static_cast<int64_t>(std::stoull(std::string(s), 0, 16)); }

// Only the lowest flag bit decides sampling: 09 is binary 1001, so it counts as sampled. Text
// after the flags is accepted for version 01 but refused for 00. Version ff, ids of all zeros,
// capitals and missing flags make the whole header invalid.
TEST(TraceContext, ReadsTraceParent) {
  struct Case {
    std::string header;
    bool valid;
    bool sampled;
  } cases[] = {
      {std::string("00-") + kTrace + "-" + kParent + "-01", true, true},
      {std::string("00-") + kTrace + "-" + kParent + "-00", true, false},
      {std::string("00-") + kTrace + "-" + kParent + "-09", true, true},  // other flags kept out
      {std::string("01-") + kTrace + "-" + kParent + "-01-later", true, true},
      {std::string("00-") + kTrace + "-" + kParent + "-01-extra", false, false},
      {std::string("ff-") + kTrace + "-" + kParent + "-01", false, false},
      {std::string("00-") + "00000000000000000000000000000000-" + kParent + "-01", false, false},
      {std::string("00-") + kTrace + "-0000000000000000-01", false, false},
      {std::string("00-") + "4BF92F3577B34DA6A3CE929D0E0E4736-" + kParent + "-01", false, false},
      {std::string("00-") + kTrace + "-" + kParent, false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto p = ParseTraceParent(c.header);
    ASSERT_EQ(p.has_value(), c.valid);
    // The assertion above has already compared validity, so an empty result here is an expected
    // refusal with no fields to check.
    if (!p) continue;
    EXPECT_EQ(p->trace_id, kTrace);
    EXPECT_EQ(p->parent_id, kParent);
    EXPECT_EQ(p->sampled, c.sampled);
  }
  // The writer puts out version 00 and turns a negative decision into flags 00, so the header is
  // still sent on for an unsampled trace.
  EXPECT_EQ(FormatTraceParent(kTrace, kParent, false),
            std::string("00-") + kTrace + "-" + kParent + "-00");
}

TEST(TraceContext, SamplesAtTheRatioAndAlikeForOneTrace) {
  for (double ratio : {0.0, 0.1, 0.5, 0.9, 1.0}) {
    SCOPED_TRACE(ratio);
    Tracer tracer(ratio, false);
    int sampled = 0;
    constexpr int kN = 20000;
    for (int i = 0; i < kN; ++i) {
      std::string id = NewTraceId();
      bool s = tracer.Sample(id);
      // The decision must depend on the trace id alone and not on a fresh random draw, or spans of
      // one trace could be kept in part.
      EXPECT_EQ(s, tracer.Sample(id));
      sampled += s;
    }
    // Binomial: 4.5 standard deviations at most 0.016 for 20000 draws.
    EXPECT_NEAR(static_cast<double>(sampled) / kN, ratio, 0.016);
  }
  EXPECT_TRUE(Tracer(7, false).Sample(kTrace));    // clamped to 1
  EXPECT_FALSE(Tracer(-1, false).Sample(kTrace));  // clamped to 0
}

// Runs one request with one outgoing call through a tracer. A decision in the incoming header
// beats the local ratio, and the ratio counts only for a new trace. The client span takes its
// trace and parent from the context that the server span has filled.
TEST(TraceContext, SpansFollowTheDecisionOfTheTrace) {
  struct Case {
    const char* name;
    std::string incoming;
    double ratio;
    // Passed to the Tracer. When false, the sampling decision is still made and sent on, but no
    // span is queued.
    bool recording;
    bool sampled;   // decision on the context and in the traceparent sent on
    bool recorded;  // server and client span in the queue
  } cases[] = {
      {"new trace, ratio 1", "", 1, true, true, true},
      {"new trace, ratio 0", "", 0, true, false, false},
      {"incoming sampled wins over ratio 0", std::string("00-") + kTrace + "-" + kParent + "-01", 0,
       true, true, true},
      {"incoming unsampled wins over ratio 1", std::string("00-") + kTrace + "-" + kParent + "-00",
       1, true, false, false},
      {"sampled but not exported", "", 1, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracer tracer(c.ratio, c.recording);
    Context ctx;
    // Fills ctx at once, with the ids of the header or new ones, so the client span must be
    // started after it.
    ServerSpan server(tracer, ctx, c.incoming);
    ASSERT_EQ(ctx.trace_id.size(), 32u);
    ASSERT_EQ(ctx.span_id.size(), 16u);
    if (!c.incoming.empty()) {
      EXPECT_EQ(ctx.trace_id, kTrace);
    }
    EXPECT_EQ(ctx.sampled, c.sampled);
    // The tracer pointer is set only if spans are to be recorded. In the last row ctx.sampled is
    // true while this pointer is null.
    EXPECT_EQ(ctx.tracer != nullptr, c.recorded);

    auto client =
        ClientSpan::Start(&ctx, "/tncol.tnbase/List", "direct:/127.0.0.1:1/tncol.tnbase/List");
    auto sent = ParseTraceParent(client.traceparent());
    ASSERT_TRUE(sent.has_value()) << client.traceparent();
    EXPECT_EQ(sent->trace_id, ctx.trace_id);
    EXPECT_NE(sent->parent_id, ctx.span_id);  // the client span's own id
    EXPECT_EQ(sent->sampled, c.sampled);
    // Status 5 is NotFound in gRPC, and it must show up both as the error mark and as a tag. The
    // client span ends before the server span, which fixes their order in the queue.
    client.End(5);
    server.End("/katn/base/collList", "POST", 200, "127.0.0.1:5555");

    // The deadline is the present moment, so Take returns what is queued without waiting, even
    // though fewer than 10 spans are there.
    auto spans = tracer.Take(10, std::chrono::steady_clock::now());
    if (!c.recorded) {
      EXPECT_TRUE(spans.empty());
      continue;
    }
    ASSERT_EQ(spans.size(), 2u);
    const Span& cs = spans[0];
    const Span& ss = spans[1];
    EXPECT_EQ(ss.kind, Kind::kServer);
    EXPECT_EQ(ss.id, ctx.span_id);
    // A trace that starts here has a root span with no parent; otherwise the parent is the
    // caller's span from the header.
    EXPECT_EQ(ss.parent_id, c.incoming.empty() ? "" : kParent);
    EXPECT_EQ(ss.name, "/katn/base/collList");
    EXPECT_EQ(ss.peer_ip, "127.0.0.1");
    EXPECT_EQ(ss.peer_port, 5555);
    EXPECT_FALSE(ss.error);
    EXPECT_EQ(cs.kind, Kind::kClient);
    EXPECT_EQ(cs.id, sent->parent_id);
    EXPECT_EQ(cs.parent_id, ss.id);
    EXPECT_EQ(cs.trace_id, ss.trace_id);
    EXPECT_EQ(cs.name, "/tncol.tnbase/List");
    EXPECT_TRUE(cs.error);  // NotFound
    // A missing tag yields a visible marker, so a failed comparison shows that the tag was absent
    // and not merely empty.
    auto tag = [](const Span& s, const std::string& k) {
      for (const auto& [key, v] : s.tags) {
        if (key == k) return v;
      }
      return std::string("<none>");
    };
    EXPECT_EQ(tag(cs, "rpc.grpc.status_code"), "5");
    EXPECT_EQ(tag(cs, "rpc.call"), "direct:/127.0.0.1:1/tncol.tnbase/List");
    EXPECT_EQ(tag(ss, "http.status_code"), "200");
    EXPECT_EQ(tag(ss, "http.method"), "POST");
    EXPECT_EQ(tag(ss, "http.route"), "/katn/base/collList");
  }
  // A call outside any request carries no trace.
  EXPECT_TRUE(ClientSpan::Start(nullptr, "/m", "c").traceparent().empty());
}

// With room for 8, the first 8 of 20 spans stay and 12 are counted as dropped. Reading that count
// resets it to zero. The two calls of Take then get 5 and the remaining 3, which leaves the queue
// empty for the waiting part.
TEST(TraceQueue, FullQueueDropsAndCounts) {
  Tracer tracer(1, true, 8);
  for (int i = 0; i < 20; ++i) tracer.Record(Span{NewTraceId(), NewSpanId()});
  EXPECT_EQ(tracer.TakeDropped(), 12u);
  EXPECT_EQ(tracer.TakeDropped(), 0u);
  auto first = tracer.Take(5, std::chrono::steady_clock::now());
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(tracer.Take(5, std::chrono::steady_clock::now()).size(), 3u);
  // A waiting Take wakes as soon as its batch is full, long before its deadline.
  std::thread producer([&] {
    for (int i = 0; i < 4; ++i) tracer.Record(Span{NewTraceId(), NewSpanId()});
  });
  // Whether the producer records before or after this call begins, the batch is complete with its
  // fourth span.
  auto batch = tracer.Take(4, std::chrono::steady_clock::now() + 30s);
  producer.join();
  EXPECT_EQ(batch.size(), 4u);
}

// A server span and the client span below it, used by both format tests. Times are in
// microseconds: the client starts 100 after the server and ends at 1000, inside the server's 1500.
// The values are given by position, so they must follow the order of the fields in Span.
std::vector<Span> SampleSpans() {
  Span server{kTrace,
              "1111111111111111",
              kParent,
              "/katn/base/getLabel",
              Kind::kServer,
              1700000000000000,
              1500,
              "10.1.2.3",
              40000,
              true,
              {{"http.method", "POST"}, {"http.status_code", "503"}}};
  // Unlike the server span, this one has no peer and no error, so the encoders have to leave those
  // parts out. The quote and the angle brackets in its note test escaping.
  Span client{kTrace,
              "2222222222222222",
              "1111111111111111",
              "/tncol.tnbase/GetLabelAction",
              Kind::kClient,
              1700000000000100,
              900,
              "",
              0,
              false,
              {{"rpc.grpc.status_code", "0"}, {"note", "quote \" and <tag>"}}};
  return {server, client};
}

TEST(SpanFormats, ZipkinJson) {
  std::string body = EncodeZipkin(SampleSpans(), "tnbase-api");
  rapidjson::Document d;
  ASSERT_FALSE(d.Parse(body.c_str()).HasParseError()) << body;
  ASSERT_TRUE(d.IsArray());
  ASSERT_EQ(d.Size(), 2u);
  const auto& s = d[0];
  EXPECT_STREQ(s["traceId"].GetString(), kTrace);
  EXPECT_STREQ(s["id"].GetString(), "1111111111111111");
  EXPECT_STREQ(s["parentId"].GetString(), kParent);
  EXPECT_STREQ(s["name"].GetString(), "/katn/base/getLabel");
  EXPECT_STREQ(s["kind"].GetString(), "SERVER");
  EXPECT_EQ(s["timestamp"].GetInt64(), 1700000000000000);
  EXPECT_EQ(s["duration"].GetInt64(), 1500);
  EXPECT_STREQ(s["localEndpoint"]["serviceName"].GetString(), "tnbase-api");
  EXPECT_STREQ(s["remoteEndpoint"]["ipv4"].GetString(), "10.1.2.3");
  EXPECT_EQ(s["remoteEndpoint"]["port"].GetInt(), 40000);
  EXPECT_STREQ(s["tags"]["http.status_code"].GetString(), "503");
  // The span's error flag is not among its tags; the encoder adds it as a tag, and for the client
  // span it must add none.
  EXPECT_STREQ(s["tags"]["error"].GetString(), "true");
  const auto& c = d[1];
  EXPECT_STREQ(c["kind"].GetString(), "CLIENT");
  EXPECT_STREQ(c["parentId"].GetString(), "1111111111111111");
  EXPECT_FALSE(c.HasMember("remoteEndpoint"));
  EXPECT_FALSE(c["tags"].HasMember("error"));
  EXPECT_STREQ(c["tags"]["note"].GetString(), "quote \" and <tag>");
}

// Numbers in brackets after a struct are Thrift field ids, while those after items are list
// positions counted from 0. So [2].items[0][3] is the span id of the first span in the batch.
TEST(SpanFormats, JaegerThriftBatch) {
  std::string body = EncodeJaeger(SampleSpans(), "tnbase-api", "host-1");
  auto batch = testkit::ReadThriftStruct(body);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)[1][1].s, "tnbase-api");  // process.serviceName
  ASSERT_EQ((*batch)[1][2].items.size(), 1u);
  EXPECT_EQ((*batch)[1][2].items[0][1].s, "hostname");
  EXPECT_EQ((*batch)[1][2].items[0][3].s, "host-1");
  const auto& spans = (*batch)[2].items;
  ASSERT_EQ(spans.size(), 2u);
  const auto& s = spans[0];
  // Jaeger carries the trace id as two signed 64-bit halves, the last 16 digits being the low one.
  // That half begins with a, so its top bit is set and the number is negative; Hex converts the
  // same way.
  EXPECT_EQ(s[1].i, Hex(std::string(kTrace).substr(16)));     // traceIdLow
  EXPECT_EQ(s[2].i, Hex(std::string(kTrace).substr(0, 16)));  // traceIdHigh
  EXPECT_EQ(s[3].i, Hex("1111111111111111"));
  EXPECT_EQ(s[4].i, Hex(kParent));
  EXPECT_EQ(s[5].s, "/katn/base/getLabel");
  EXPECT_EQ(s[7].i, 1);  // sampled
  EXPECT_EQ(s[8].i, 1700000000000000);
  EXPECT_EQ(s[9].i, 1500);
  // The map points into the decoded batch, which must stay alive and unchanged while the tags are
  // checked.
  std::map<std::string, const testkit::ThriftValue*> tags;
  for (const auto& t : s[10].items) tags[t[1].s] = &t;
  ASSERT_TRUE(tags.count("span.kind"));
  EXPECT_EQ((*tags["span.kind"])[3].s, "server");
  EXPECT_EQ((*tags["http.status_code"])[3].s, "503");
  // Field 2 of a tag tells its type, and the value sits in a field chosen by that type: 3 for
  // strings, 5 for booleans, 6 for integers such as the port.
  EXPECT_EQ((*tags["error"])[2].i, 2);  // BOOL
  EXPECT_EQ((*tags["error"])[5].i, 1);
  EXPECT_EQ((*tags["net.peer.ip"])[3].s, "10.1.2.3");
  EXPECT_EQ((*tags["net.peer.port"])[6].i, 40000);
  const auto& c = spans[1];
  EXPECT_EQ(c[4].i, Hex("1111111111111111"));
  EXPECT_EQ(c[10].items[0][3].s, "client");
  // A span id with the top bit set stays the same 64 bits.
  auto high = SampleSpans();
  high[0].id = "f000000000000001";
  auto again = testkit::ReadThriftStruct(EncodeJaeger(high, "x", ""));
  ASSERT_TRUE(again.has_value());
  // The field is signed, so it is compared after a cast back to unsigned; the bits have to be
  // those of the id's hex digits.
  EXPECT_EQ(static_cast<uint64_t>((*again)[2].items[0][3].i), 0xf000000000000001u);
  EXPECT_FALSE((*again)[1].has(2));  // no host, no process tags
}

// Counts the spans of all captured batches, decoding them in the batcher's format.
size_t CountSpans(const std::vector<testkit::CapturedRequest>& reqs, bool jaeger) {
  // A Jaeger body is a struct with its spans in field 2, a Zipkin body is the array itself. A body
  // that cannot be decoded adds nothing and so shows up as a total that is too small.
  size_t n = 0;
  for (const auto& r : reqs) {
    if (jaeger) {
      auto b = testkit::ReadThriftStruct(r.body);
      if (b) n += (*b)[2].items.size();
    } else {
      rapidjson::Document d;
      d.Parse(r.body.c_str());
      if (d.IsArray()) n += d.Size();
    }
  }
  return n;
}

TEST(Exporter, SendsBatchesOfAtMost512) {
  for (std::string batcher : {"zipkin", "jaeger"}) {
    SCOPED_TRACE(batcher);
    bool jaeger = batcher == "jaeger";
    testkit::CaptureServer collector;
    auto tracer = std::make_shared<Tracer>(1, true);
    Exporter::Settings s;
    s.endpoint = collector.Url(jaeger ? "/api/traces" : "/api/v2/spans");
    s.batcher = batcher;
    s.service = "svc";
    auto exporter = Exporter::Start(s, tracer);
    ASSERT_TRUE(exporter) << exporter.error().message;
    // 1100 spans make two batches of 512 and a rest of 76, hence the wait for three requests.
    for (int i = 0; i < 1100; ++i) tracer->Record(Span{NewTraceId(), NewSpanId(), "", "op"});
    // Two full batches leave at once, the rest within the second.
    ASSERT_TRUE(collector.WaitFor(3, 10s));
    (*exporter)->Stop(std::chrono::steady_clock::now() + 5s);
    auto reqs = collector.Requests();
    EXPECT_EQ(CountSpans(reqs, jaeger), 1100u);
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, jaeger ? "/api/traces" : "/api/v2/spans");
      EXPECT_EQ(r.headers.at("content-type"), jaeger ? "application/x-thrift" : "application/json");
      // Counts one request at a time, because the total above would also be right if a batch were
      // too large.
      EXPECT_LE(CountSpans({r}, jaeger), 512u);
    }
    // Every batch went over one kept connection.
    EXPECT_EQ(collector.connections(), 1);
  }
}

TEST(Exporter, StopSendsWhatIsQueued) {
  testkit::CaptureServer collector;
  auto tracer = std::make_shared<Tracer>(1, true);
  Exporter::Settings s;
  s.endpoint = collector.Url("/api/v2/spans");
  s.batcher = "zipkin";
  // Ten spans are also far fewer than a full batch of 512, so neither time nor size can send them
  // before the stop.
  s.interval = std::chrono::hours(1);  // only a stop sends
  auto exporter = Exporter::Start(s, tracer);
  ASSERT_TRUE(exporter);
  for (int i = 0; i < 10; ++i) tracer->Record(Span{NewTraceId(), NewSpanId(), "", "op"});
  (*exporter)->Stop(std::chrono::steady_clock::now() + 5s);
  // Read without waiting: by the time Stop returns, the queued spans must have arrived.
  EXPECT_EQ(CountSpans(collector.Requests(), false), 10u);
}

// The two ways a collector can fail: a port where nothing is expected to listen, which refuses
// quickly, and a server that takes the request but does not answer, which holds each post until
// its timeout.
TEST(Exporter, CollectorDownOrSilentCostsTheCallersNothing) {
  struct Case {
    const char* name;
    bool silent;
  } cases[] = {{"down", false}, {"silent", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string endpoint;
    // Declared outside the branch, and before the exporter, so that the server outlives the
    // exporter that posts to it.
    std::unique_ptr<testkit::CaptureServer> collector;
    if (c.silent) {
      collector = std::make_unique<testkit::CaptureServer>();
      collector->SetSilent(true);
      endpoint = collector->Url("/api/v2/spans");
    } else {
      endpoint = "http://127.0.0.1:1/api/v2/spans";
    }
    auto tracer = std::make_shared<Tracer>(1, true, 100);
    Exporter::Settings s;
    s.endpoint = endpoint;
    s.batcher = "zipkin";
    s.interval = 20ms;
    // Much longer than the 20 ms interval, so in the silent case new spans pile up while a post is
    // hanging.
    s.post_timeout = 300ms;
    testing::internal::CaptureStderr();
    auto exporter = Exporter::Start(s, tracer);
    ASSERT_TRUE(exporter);
    // Spans keep coming while every post fails or hangs: the queue stays bounded and
    // Record returns at once (a full queue drops).
    for (int i = 0; i < 50; ++i) {
      // 50 rounds of 20 make 1000 spans over at least a second, ten times what the queue of 100
      // can hold.
      for (int k = 0; k < 20; ++k) tracer->Record(Span{NewTraceId(), NewSpanId(), "", "op"});
      EXPECT_LE(tracer->queued(), 100u);
      std::this_thread::sleep_for(20ms);
    }
    (*exporter)->Stop(std::chrono::steady_clock::now() + 2s);
    std::string err = testing::internal::GetCapturedStderr();
    // Many failed batches, one line: failures are logged once a minute at most.
    size_t lines = 0;
    for (size_t p = 0; (p = err.find("trace export to " + endpoint, p)) != std::string::npos; ++p) {
      ++lines;
    }
    // Each case captures its own output and has its own exporter, so the one line is expected once
    // per case.
    EXPECT_EQ(lines, 1u) << err;
    if (c.silent) {
      // The first batch reached it and hung; the later ones timed out with it.
      EXPECT_GE(collector->Requests().size(), 1u);
      collector->SetSilent(false);
    }
  }
}

// The first endpoint lacks its scheme, and the error must quote it so that the faulty setting can
// be found.
TEST(Exporter, RefusesWhatItCannotSendTo) {
  auto tracer = std::make_shared<Tracer>(1, true);
  Exporter::Settings s;
  s.batcher = "zipkin";
  s.endpoint = "zipkin:9411/api/v2/spans";
  auto e = Exporter::Start(s, tracer);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("zipkin:9411/api/v2/spans"), std::string::npos);
  // With a well-formed endpoint in place, the unknown batcher is the only reason left for the
  // second refusal.
  s.endpoint = "http://zipkin:9411/api/v2/spans";
  s.batcher = "otlp";
  EXPECT_FALSE(Exporter::Start(s, tracer));
}

}  // namespace
}  // namespace platform::trace
