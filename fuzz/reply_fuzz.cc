// The reply renderer: the bytes decoded as each reply message of the backend service,
// rendered as the "data" member of a reply envelope, whole and field by field. The result
// is valid JSON (one value, nothing after it) with no raw "<", ">", "&", U+2028 or U+2029;
// a rendering may only fail on a float that is NaN or infinite.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/rpc/proto_json.h"
#include "tnbase.pb.h"

namespace {

using google::protobuf::Message;

// One fresh message of every reply type of the service, in method order.
std::vector<std::unique_ptr<Message>> ReplyMessages() {
  const auto* service = tncol::AddlabelReq::descriptor()->file()->FindServiceByName("tnbase");
  FUZZ_CHECK(service != nullptr);
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  std::vector<std::unique_ptr<Message>> out;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* type = service->method(i)->output_type();
    bool seen = false;
    for (const auto& m : out) seen |= m->GetDescriptor() == type;
    if (!seen) out.emplace_back(factory->GetPrototype(type)->New());
  }
  return out;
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

void Check(const platform::Status& st, const std::string& data) {
  if (!st) {
    FUZZ_CHECK(st.error().message.rfind("json: unsupported value: ", 0) == 0);
    return;
  }
  std::string envelope = R"({"error_code":0,"error_msg":"","data":)" + data + "}";
  FUZZ_CHECK(ValidJson(envelope));
  FUZZ_CHECK(fuzz::SafeJsonText(envelope));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Text fields that are not UTF-8 fail to decode, and protobuf logs each one.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* replies = new std::vector<std::unique_ptr<Message>>(ReplyMessages());
  for (const auto& reply : *replies) {
    reply->Clear();
    if (!reply->ParseFromArray(data, static_cast<int>(size))) continue;
    std::string out;
    Check(platform::rpc::AppendMessage(out, *reply), out);
    const auto* d = reply->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      std::string field;
      Check(platform::rpc::AppendDataField(field, *reply, d->field(i)->name()), field);
    }
  }
  return 0;
}
