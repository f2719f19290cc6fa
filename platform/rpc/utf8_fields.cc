/*
 * Walks a protobuf message by reflection, depth first, and stops at the first string that is not
 * valid UTF-8. Map fields need no case of their own, since reflection shows them as repeated entry
 * messages.
 */
#include "platform/rpc/utf8_fields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/json/writer.h"

namespace platform::rpc {

bool StringFieldsAreUtf8(const google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Tests type(), not cpp_type(): bytes fields share the C++ string type but may hold arbitrary
    // data.
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int j = 0, n = r->FieldSize(m, f); j < n; ++j) {
          std::string scratch;
          if (!json::IsUtf8(r->GetRepeatedStringReference(m, f, j, &scratch))) return false;
        }
      } else {
        std::string scratch;
        if (!json::IsUtf8(r->GetStringReference(m, f, &scratch))) return false;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int j = 0, n = r->FieldSize(m, f); j < n; ++j) {
          if (!StringFieldsAreUtf8(r->GetRepeatedMessage(m, f, j))) return false;
        }
      } else if (r->HasField(m, f) && !StringFieldsAreUtf8(r->GetMessage(m, f))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace platform::rpc
