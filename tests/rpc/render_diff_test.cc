// The generated renderers against the reflection renderer: random messages of every type of
// tnbase.proto must come out byte for byte the same, errors included.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/rpc/proto_json.h"
#include "tnbase.pb.h"
#include "tnbase.render.h"

namespace platform::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Values chosen to hit every rule: zeros that are left out, the limits of int64, floats on
// both sides of the notation switch, NaN and infinities, texts that need escaping, CJK text
// and broken UTF-8.
const int64_t kInts[] = {0,
                         1,
                         -1,
                         std::numeric_limits<int64_t>::max(),
                         std::numeric_limits<int64_t>::min(),
                         (int64_t{1} << 53) + 1,
                         1765700000};
const float kFloats[] = {0.0f,
                         -0.0f,
                         0.1f,
                         12.5f,
                         -3.25f,
                         1e-6f,
                         9.99e-7f,
                         1e-7f,
                         1e20f,
                         1e21f,
                         std::numeric_limits<float>::denorm_min(),
                         std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
const char* const kTexts[] = {
    "",     "a",        "广东",           "深圳市某某医院信息化建设项目",
    "<>&",  "\u2028",   "\u2029",         "\"",
    "\\",   "\n\r\t",   "\x01\x1f\x7f",   "😀",
    "\xff", "\xe2\x80", "x\xed\xa0\x80y", "\xc0\xaf",
    "é",
};

class Filler {
 public:
  explicit Filler(uint32_t seed) : rng_(seed) {}

  // Sets about two fields in three, each to a random value; sub-messages are present
  // (possibly empty) down to `depth` levels.
  void Fill(Message& m, int depth) {
    const Descriptor* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (Pick(3) == 0) continue;
      if (f->is_repeated()) {
        for (size_t n = Pick(4); n > 0; --n) Add(m, f, depth);
      } else {
        Set(m, f, depth);
      }
    }
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  int64_t Int() {
    if (Pick(4) == 0) return static_cast<int64_t>(rng_());
    return kInts[Pick(std::size(kInts))];
  }
  // NaN and the infinities fail the whole rendering: rarer, so most messages get through.
  float Float() {
    if (Pick(4) == 0) {
      uint32_t bits = static_cast<uint32_t>(rng_());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return std::isfinite(f) ? f : 1.5f;
    }
    size_t i = Pick(std::size(kFloats));
    if (std::isfinite(kFloats[i]) || Pick(4) == 0) return kFloats[i];
    return kFloats[i % 4];
  }
  std::string Text() {
    std::string s;
    for (size_t n = Pick(4); n > 0; --n) s += kTexts[Pick(std::size(kTexts))];
    return s;
  }

  void Set(Message& m, const FieldDescriptor* f, int depth) {
    const auto* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT64:
        return r->SetInt64(&m, f, Int());
      case FieldDescriptor::CPPTYPE_BOOL:
        return r->SetBool(&m, f, Pick(2));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return r->SetFloat(&m, f, Float());
      case FieldDescriptor::CPPTYPE_STRING:
        return r->SetString(&m, f, Text());
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        Message* sub = r->MutableMessage(&m, f);
        if (depth > 0) Fill(*sub, depth - 1);
        return;
      }
      default:
        FAIL() << "tnbase.proto has no field of the type of " << f->full_name();
    }
  }
  void Add(Message& m, const FieldDescriptor* f, int depth) {
    const auto* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        return r->AddString(&m, f, Text());
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        Message* sub = r->AddMessage(&m, f);
        if (depth > 0) Fill(*sub, depth - 1);
        return;
      }
      default:
        FAIL() << "tnbase.proto has no repeated field of the type of " << f->full_name();
    }
  }

  std::mt19937_64 rng_;
};

struct Rendered {
  bool ok;
  std::string text;  // the bytes written, up to the failure when there is one
  std::string error;
};

template <class F>
Rendered Render(F&& render) {
  Rendered r;
  Status st = render(r.text);
  r.ok = st.ok();
  if (!st) r.error = st.error().message;
  return r;
}

void ExpectSame(const Rendered& generated, const Rendered& reference) {
  EXPECT_EQ(generated.ok, reference.ok);
  EXPECT_EQ(generated.error, reference.error);
  EXPECT_EQ(generated.text, reference.text);
}

// Renders `m` whole and each of its fields as "data", by both renderers and through the
// public entry points; every result must match reflection's.
void CheckBothWays(const Message& m) {
  std::string prefix = "prefix";  // output is appended, never replaced
  Rendered ref = Render([&](std::string& out) {
    out = prefix;
    return AppendMessageByReflection(out, m);
  });
  Rendered gen = Render([&](std::string& out) {
    out = prefix;
    auto st = tncol::render::AppendKnown(out, m);
    if (!st) return Status(Err("not generated"));
    return *st;
  });
  ExpectSame(gen, ref);
  ExpectSame(Render([&](std::string& out) {
               out = prefix;
               return AppendMessage(out, m);
             }),
             ref);
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const std::string& name = d->field(i)->name();
    SCOPED_TRACE("data field " + name);
    Rendered ref_field = Render([&](std::string& out) {
      out = prefix;
      return AppendDataFieldByReflection(out, m, name);
    });
    Rendered gen_field = Render([&](std::string& out) {
      out = prefix;
      auto st = tncol::render::AppendKnownDataField(out, m, name);
      if (!st) return Status(Err("not generated"));
      return *st;
    });
    ExpectSame(gen_field, ref_field);
    ExpectSame(Render([&](std::string& out) {
                 out = prefix;
                 return AppendDataField(out, m, name);
               }),
               ref_field);
  }
}

const google::protobuf::FileDescriptor* TnbaseFile() {
  return tncol::NewsetBiddingResp::descriptor()->file();
}

TEST(RenderDiff, RandomMessagesOfEveryTypeRenderAlike) {
  const auto* file = TnbaseFile();
  ASSERT_EQ(file->message_type_count(), 29);
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (int t = 0; t < file->message_type_count(); ++t) {
    const Descriptor* d = file->message_type(t);
    SCOPED_TRACE(d->name());
    for (uint32_t seed = 0; seed < 300; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::unique_ptr<Message> m(factory->GetPrototype(d)->New());
      Filler(seed * 31 + t).Fill(*m, static_cast<int>(seed % 3));
      CheckBothWays(*m);
      if (HasFailure()) return;  // one case shows the fault; a thousand copies do not help
    }
  }
}

TEST(RenderDiff, EdgeValuesOneAtATime) {
  // Each float and each integer alone in a reply, so that no NaN hides the others.
  for (float f : kFloats) {
    SCOPED_TRACE(std::to_string(f) + (std::signbit(f) ? " (negative)" : ""));
    tncol::IncludedResp r;
    r.set_bidfield(f);
    CheckBothWays(r);
    tncol::IncludedResp last;
    last.set_error_code(-1);
    last.set_push(f);
    CheckBothWays(last);
  }
  for (int64_t v : kInts) {
    SCOPED_TRACE(v);
    tncol::NewsetBiddingResp r;
    r.set_err_code(v);
    auto* e = r.mutable_data()->add_list();
    e->set_bidamount(v);
    e->set_publishtime(v);
    CheckBothWays(r);
  }
  for (const char* s : kTexts) {
    SCOPED_TRACE(s);
    tncol::ColList l;
    auto* c = l.add_res();
    c->set_s_winner(s);
    c->set_title(s);
    tncol::ListRes r;
    *r.mutable_ldata() = l;
    CheckBothWays(r);
  }
}

TEST(RenderDiff, EveryFloatFieldIsWrittenAtFloatWidth) {
  // 0.1f widened to double reads 0.10000000149011612: a float field rendered as a double
  // shows it. Each float field alone, so that one rendered wrongly is named.
  const Descriptor* d = tncol::IncludedResp::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_FLOAT) continue;
    SCOPED_TRACE(f->name());
    tncol::IncludedResp r;
    r.GetReflection()->SetFloat(&r, f, 0.1f);
    CheckBothWays(r);
    std::string out;
    ASSERT_TRUE(AppendMessage(out, r));
    EXPECT_EQ(out, "{\"" + f->name() + "\":0.1}");
  }
}

// The inputs kept for the fuzz target that compares the two renderers (its seeds and the
// inputs that once showed a difference), replayed here so that every build checks them.
TEST(RenderDiff, InputsKeptForTheFuzzTargetRenderAlike) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (const char* dir : {"/fuzz/corpus/render_diff", "/fuzz/regressions/render_diff"}) {
    fs::path p = std::string(TEST_SOURCE_DIR) + dir;
    if (!fs::is_directory(p)) continue;
    for (const auto& e : fs::directory_iterator(p)) {
      if (e.is_regular_file()) inputs.push_back(e.path());
    }
  }
  ASSERT_FALSE(inputs.empty());
  // Most inputs fail to parse as most types, a text that is not UTF-8 with a log line each.
  google::protobuf::LogSilencer quiet;
  const auto* file = TnbaseFile();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const fs::path& path : inputs) {
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int t = 0; t < file->message_type_count(); ++t) {
      std::unique_ptr<Message> m(factory->GetPrototype(file->message_type(t))->New());
      if (!m->ParseFromString(bytes)) continue;
      SCOPED_TRACE(m->GetDescriptor()->name());
      CheckBothWays(*m);
    }
  }
}

TEST(RenderDiff, MessagesItDoesNotKnowGoToReflection) {
  // A dynamic message shares the generated message's descriptor but is another type: the
  // generated code must not take it for the generated class.
  google::protobuf::DynamicMessageFactory dynamic;
  std::unique_ptr<Message> m(dynamic.GetPrototype(tncol::ColData::descriptor())->New());
  m->GetReflection()->SetString(m.get(), tncol::ColData::descriptor()->FindFieldByName("id"), "a1");
  std::string out;
  EXPECT_FALSE(tncol::render::AppendKnown(out, *m));
  EXPECT_FALSE(tncol::render::AppendKnownDataField(out, *m, "id"));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(AppendMessage(out, *m));
  EXPECT_EQ(out, R"({"id":"a1"})");

  // A message of another file.
  google::protobuf::FileDescriptorProto other;
  other.set_name("x.proto");
  EXPECT_FALSE(tncol::render::AppendKnown(out, other));

  // A field the message lacks: the reflection path names it.
  tncol::ListRes r;
  EXPECT_FALSE(tncol::render::AppendKnownDataField(out, r, "nope"));
  auto st = AppendDataField(out, r, "nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no field nope");
}

}  // namespace
}  // namespace platform::rpc
