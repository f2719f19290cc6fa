// Fuzzes the generated reply renderers against the reflection renderer, and the renderers
// that write straight from the bytes against both. The input is read as each message of
// tnbase.proto in turn (the replies and everything they carry). From the bytes: whether
// they decode must be what protobuf's parser says, on every input, malformed ones
// included; when they do, the message rendered whole and each field as a "data" value
// (with the other fields stored beside it) must come out as from the parsed message. Every
// message that parses is rendered whole and field by field by the generated code and by
// reflection. Any difference in the bytes written or in the error aborts. What renders is
// also checked as the "data" of a reply envelope: valid JSON (one value, nothing after it)
// with no raw "<", ">", "&", U+2028 or U+2029; a rendering may only fail on a float that
// is NaN or infinite.
//
// Input: the protobuf wire form of a message. Seeds in fuzz/corpus/render_diff/.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/rpc/proto_json.h"
#include "tnbase.pb.h"
#include "tnbase.render.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using platform::Status;

std::string Describe(const Status& st, const std::string& out) {
  return (st ? "ok " : "error \"" + st.error().message + "\" ") + "after [" + out + "]";
}

void Compare(const Message& m, const char* what, const Status& ref, const std::string& ref_out,
             const std::optional<Status>& gen, const std::string& gen_out) {
  bool same = gen && gen->ok() == ref.ok() && gen_out == ref_out &&
              (ref.ok() || gen->error().message == ref.error().message);
  if (same) return;
  std::fprintf(stderr, "%s of %s differs\nreflection: %s\ngenerated:  %s\nmessage: %s\n", what,
               m.GetDescriptor()->name().c_str(), Describe(ref, ref_out).c_str(),
               gen ? Describe(*gen, gen_out).c_str() : "not generated",
               m.ShortDebugString().c_str());
  std::abort();
}

// Valid JSON: one value, strict UTF-8, nothing but the value in the text.
bool ValidJson(const std::string& s) {
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(s.data(), s.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  auto r = reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
      is, ignore);
  if (r.IsError()) {
    std::fprintf(stderr, "invalid JSON at %zu: %s\n%s\n", r.Offset(),
                 rapidjson::GetParseError_En(r.Code()), s.c_str());
  }
  return !r.IsError();
}

// A rendering as a reply carries it.
void CheckOutput(const Status& st, const std::string& data) {
  if (!st) {
    FUZZ_CHECK(st.error().message.rfind("json: ", 0) == 0 &&
               st.error().message.find(" has no JSON form") != std::string::npos);
    return;
  }
  std::string envelope = R"({"error_code":0,"error_msg":"","data":)" + data + "}";
  FUZZ_CHECK(ValidJson(envelope));
  FUZZ_CHECK(fuzz::SafeJsonText(envelope));
}

void Check(const Message& m) {
  std::string ref_out, gen_out;
  Status ref = platform::rpc::AppendMessageByReflection(ref_out, m);
  auto gen = tncol::render::AppendKnown(gen_out, m);
  Compare(m, "message", ref, ref_out, gen, gen_out);
  CheckOutput(ref, ref_out);
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const std::string& name = d->field(i)->name();
    ref_out.clear();
    gen_out.clear();
    ref = platform::rpc::AppendDataFieldByReflection(ref_out, m, name);
    gen = tncol::render::AppendKnownDataField(gen_out, m, name);
    Compare(m, ("data field " + name).c_str(), ref, ref_out, gen, gen_out);
    CheckOutput(ref, ref_out);
  }
}

void CompareWire(const Message* parsed, const Descriptor* d, const char* what,
                 const std::optional<platform::rpc::WireResult>& wire, const std::string& wire_out,
                 const Status& ref, const std::string& ref_out) {
  bool same = wire && wire->decoded == (parsed != nullptr);
  if (same && parsed) {
    same = wire->written.ok() == ref.ok() && wire_out == ref_out &&
           (ref.ok() || wire->written.error().message == ref.error().message);
  }
  if (same) return;
  std::fprintf(stderr, "%s of %s from the wire differs\nmessage:   %s\nwire:      %s\n", what,
               d->name().c_str(), parsed ? Describe(ref, ref_out).c_str() : "does not decode",
               !wire            ? "no renderer"
               : !wire->decoded ? "does not decode"
                                : Describe(wire->written, wire_out).c_str());
  if (parsed) std::fprintf(stderr, "parsed: %s\n", parsed->ShortDebugString().c_str());
  std::abort();
}

// The renderers from the wire against the parsed message (null: the bytes do not parse).
void CheckWire(const Descriptor* d, const Message* parsed, std::string_view bytes) {
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  std::string ref_out, wire_out;
  Status ref;
  if (parsed) ref = platform::rpc::AppendMessageByReflection(ref_out, *parsed);
  auto wire = tncol::render::AppendKnownFromWire(wire_out, bytes, d);
  CompareWire(parsed, d, "message", wire, wire_out, ref, ref_out);
  for (int i = 0; i < d->field_count(); ++i) {
    const std::string& name = d->field(i)->name();
    ref_out.clear();
    wire_out.clear();
    if (parsed) ref = platform::rpc::AppendDataFieldByReflection(ref_out, *parsed, name);
    std::unique_ptr<Message> stored(factory->GetPrototype(d)->New());
    wire = tncol::render::DecodeKnownWithDataField(bytes, name, *stored, wire_out);
    CompareWire(parsed, d, ("data field " + name).c_str(), wire, wire_out, ref, ref_out);
    if (!parsed) continue;
    // The other fields, stored as the parser stores them (unknown fields aside).
    std::unique_ptr<Message> rest(parsed->New());
    rest->CopyFrom(*parsed);
    rest->GetReflection()->ClearField(rest.get(), d->field(i));
    rest->DiscardUnknownFields();
    stored->DiscardUnknownFields();
    if (rest->SerializeAsString() != stored->SerializeAsString()) {
      std::fprintf(stderr, "data field %s of %s: the other fields differ\nparsed: %s\nstored: %s\n",
                   name.c_str(), d->name().c_str(), rest->ShortDebugString().c_str(),
                   stored->ShortDebugString().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Strings that are not UTF-8 fail the parse with a log line each: noise here.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const google::protobuf::FileDescriptor* file =
      tncol::NewsetBiddingResp::descriptor()->file();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (int t = 0; t < file->message_type_count(); ++t) {
    std::unique_ptr<Message> m(factory->GetPrototype(file->message_type(t))->New());
    bool parsed = m->ParseFromArray(data, static_cast<int>(size));
    if (parsed) Check(*m);
    CheckWire(file->message_type(t), parsed ? m.get() : nullptr,
              std::string_view(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
