#pragma once

// JSON and one-line text renderings of protobuf messages, by reflection, in the form the
// replies use: field names as declared, field-number order, zero values left out.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace google::protobuf {
class Message;
}

namespace platform::rpc {

// The message as a JSON object; fails on a NaN or infinite float.
Status AppendMessage(std::string& out, const google::protobuf::Message& m);

// One field of `m` as the whole "data" value: an absent message or an empty list is
// null, a scalar is written even when zero.
Status AppendDataField(std::string& out, const google::protobuf::Message& m,
                       std::string_view field);

// One line of the protobuf text format, for log lines.
std::string TextLine(const google::protobuf::Message& m);

}  // namespace platform::rpc
