#include "platform/rpc/proto_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "platform/json/writer.h"

namespace platform::rpc {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

Status AppendValue(std::string& out, const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64:
      json::AppendInt(out, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_INT32:
      json::AppendInt(out, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      return {};
    case FieldDescriptor::CPPTYPE_FLOAT:
      return json::AppendFloat(out, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f),
                               true);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return json::AppendFloat(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f),
                               false);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      json::AppendString(out, s);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM:
      json::AppendInt(out, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return AppendMessage(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return {};
}

Status AppendList(std::string& out, const Message& m, const FieldDescriptor* f) {
  int n = m.GetReflection()->FieldSize(m, f);
  out += '[';
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    if (auto st = AppendValue(out, m, f, i); !st) return st;
  }
  out += ']';
  return {};
}

}  // namespace

Status AppendMessage(std::string& out, const Message& m) {
  const auto* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  out += '{';
  bool first = true;
  // Fields in number order; proto3 scalars without presence are "set" only when not zero.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    bool present = f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
    if (!present) continue;
    if (!first) out += ',';
    first = false;
    json::AppendString(out, f->name());
    out += ':';
    Status st = f->is_repeated() ? AppendList(out, m, f) : AppendValue(out, m, f, -1);
    if (!st) return st;
  }
  out += '}';
  return {};
}

Status AppendDataField(std::string& out, const Message& m, std::string_view field) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(std::string(field));
  if (!f) return Err("no field " + std::string(field));
  const Reflection* r = m.GetReflection();
  if (f->is_repeated()) {
    if (r->FieldSize(m, f) == 0) {
      out += "null";
      return {};
    }
    return AppendList(out, m, f);
  }
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !r->HasField(m, f)) {
    out += "null";
    return {};
  }
  return AppendValue(out, m, f, -1);
}

std::string TextLine(const Message& m) {
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.SetUseUtf8StringEscaping(true);
  std::string out;
  p.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace platform::rpc
