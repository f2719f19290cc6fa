/*
 * Writes protobuf messages as JSON, first offering each to the registered generated renderers and
 * falling back to reflection when none takes it. The reflection path recurses: AppendFields walks
 * a message's fields, AppendList and AppendValue write their values, and sub-messages lead back to
 * AppendFields. Text is appended to the caller's string as it is produced, and an error stops the
 * walk at once. After a failed status the string may therefore end in half a value, and the caller
 * has to drop it.
 */
#include "platform/rpc/proto_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <vector>

#include "platform/json/writer.h"

namespace platform::rpc {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// A function-local static is built on first use, so renderers can register during static
// initialization of other files, whatever the order.
std::vector<GeneratedRenderers>& Generated() {
  static std::vector<GeneratedRenderers> registered;
  return registered;
}

// Reflection objects are looked up once per message type, not per field: the lookup goes
// through the descriptor table's once-guard every time.
struct Msg {
  const Message& m;
  const google::protobuf::Descriptor* d;
  const Reflection* r;
};

Status AppendFields(std::string& out, const Msg& msg);

Status AppendSub(std::string& out, const Message& sub) {
  return AppendFields(out, {sub, sub.GetDescriptor(), sub.GetReflection()});
}

// Writes one value: element `index` of a repeated field, or the field itself when index is
// negative.
Status AppendValue(std::string& out, const Msg& msg, const FieldDescriptor* f, int index) {
  const Message& m = msg.m;
  const Reflection* r = msg.r;
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64:
      json::AppendInt(out, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_INT32:
      json::AppendInt(out, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT64:
      // 64-bit integers go out as plain numbers, where protobuf's own JSON mapping would quote
      // them.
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
      // Reflection may build the string in scratch and return a reference to it, so scratch must
      // live until the value is written.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      json::AppendString(out, s);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written by number, which also covers values the schema does not name.
      json::AppendInt(out, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return AppendSub(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return {};
}

// A scalar field without presence: written unless it holds its zero value (`written`
// says which). NaN and infinite floats are not zero and fail in AppendValue.
Status AppendNonZero(std::string& out, const Msg& msg, const FieldDescriptor* f, bool& written) {
  const Message& m = msg.m;
  const Reflection* r = msg.r;
  // Holds for each early return below; a zero value breaks out of the switch and turns it to
  // false.
  written = true;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64:
      if (auto v = r->GetInt64(m, f)) {
        json::AppendInt(out, v);
        return {};
      }
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      if (auto v = r->GetInt32(m, f)) {
        json::AppendInt(out, v);
        return {};
      }
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      if (r->GetBool(m, f)) {
        out += "true";
        return {};
      }
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& v = r->GetStringReference(m, f, &scratch);
      if (!v.empty()) {
        json::AppendString(out, v);
        return {};
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Negative zero compares equal to 0 and is left out as well.
      if (r->GetFloat(m, f) != 0) return AppendValue(out, msg, f, -1);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      if (r->GetDouble(m, f) != 0) return AppendValue(out, msg, f, -1);
      break;
    default:  // unsigned, enum: rare, the generic test is fine
      if (r->HasField(m, f)) return AppendValue(out, msg, f, -1);
  }
  written = false;
  return {};
}

Status AppendList(std::string& out, const Msg& msg, const FieldDescriptor* f) {
  int n = msg.r->FieldSize(msg.m, f);
  out += '[';
  // Element 0 is read for its reflection, so an empty list has to take the other branch, which
  // writes [].
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && n > 0) {
    // Elements share their type, so its reflection is looked up once.
    const Reflection* er = msg.r->GetRepeatedMessage(msg.m, f, 0).GetReflection();
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      const Message& e = msg.r->GetRepeatedMessage(msg.m, f, i);
      if (auto st = AppendFields(out, {e, f->message_type(), er}); !st) return st;
    }
  } else {
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      if (auto st = AppendValue(out, msg, f, i); !st) return st;
    }
  }
  out += ']';
  return {};
}

Status AppendFields(std::string& out, const Msg& msg) {
  out += '{';
  bool first = true;
  // Fields in number order, zero values left out. Scalars without presence are tested by
  // their value, read once: asking reflection whether they are "set" reads them as well.
  for (int i = 0; i < msg.d->field_count(); ++i) {
    const FieldDescriptor* f = msg.d->field(i);
    // The comma and key are written before it is known whether the field has a value, and cut off
    // again if not. With {"a":1 in the string, mark is 6; a zero b adds ,"b": and the resize
    // returns to 6.
    size_t mark = out.size();
    if (!first) out += ',';
    // Field names are identifiers: nothing in them needs escaping.
    out += '"';
    out += f->name();
    out += "\":";
    Status st;
    bool written = true;
    if (f->is_repeated()) {
      written = msg.r->FieldSize(msg.m, f) > 0;
      if (written) st = AppendList(out, msg, f);
    } else if (f->has_presence()) {
      written = msg.r->HasField(msg.m, f);
      // A field with presence is written even when it holds zero, as long as it was set.
      if (written) st = AppendValue(out, msg, f, -1);
    } else {
      st = AppendNonZero(out, msg, f, written);
    }
    if (!st) return st;
    if (!written) {
      out.resize(mark);
      continue;
    }
    // Stays true while fields are skipped, so the first one written gets no comma.
    first = false;
  }
  out += '}';
  return {};
}

}  // namespace

// Takes no lock, so registration has to be over before threads render. Renderers are tried in the
// order they were added.
bool RegisterRenderers(GeneratedRenderers renderers) {
  Generated().push_back(renderers);
  return true;
}

Status AppendMessage(std::string& out, const Message& m) {
  for (const auto& g : Generated()) {
    // A result, even an error, means the renderer took the message; an empty one passes it on.
    // Nothing is rolled back in between, so a renderer that declines must leave `out` as it was.
    if (auto st = g.message(out, m)) return std::move(*st);
  }
  return AppendMessageByReflection(out, m);
}

Status AppendDataField(std::string& out, const Message& m, std::string_view field) {
  for (const auto& g : Generated()) {
    if (auto st = g.data_field(out, m, field)) return std::move(*st);
  }
  return AppendDataFieldByReflection(out, m, field);
}

Status AppendMessageByReflection(std::string& out, const Message& m) { return AppendSub(out, m); }

// Writes the bare value of one field, without its name. Unlike in AppendFields, a zero scalar is
// not dropped: 0, false or "" is written, while an empty list or an unset message becomes null.
Status AppendDataFieldByReflection(std::string& out, const Message& m, std::string_view field) {
  Msg msg{m, m.GetDescriptor(), m.GetReflection()};
  const FieldDescriptor* f = msg.d->FindFieldByName(std::string(field));
  if (!f) return Err("no field " + std::string(field));
  if (f->is_repeated()) {
    if (msg.r->FieldSize(m, f) == 0) {
      out += "null";
      return {};
    }
    return AppendList(out, msg, f);
  }
  // Without this test reflection would return the default instance, and an unset message would
  // look like an empty one.
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !msg.r->HasField(m, f)) {
    out += "null";
    return {};
  }
  return AppendValue(out, msg, f, -1);
}

// Gives the message in protobuf text format on one line, with UTF-8 text kept readable instead of
// octal escapes. Single-line mode leaves a space at the end, which is trimmed; an empty message
// gives an empty string.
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
