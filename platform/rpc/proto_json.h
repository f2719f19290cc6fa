#pragma once

// JSON and one-line text renderings of protobuf messages in the form the replies use: field
// names as declared, field-number order, zero values left out. The messages of a .proto file
// with renderers generated at build time (render_gen) are rendered by that code, which
// registers itself here; any other message, by reflection.

#include <optional>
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

// The same two renderings by reflection alone: the reference the generated code is checked
// against.
Status AppendMessageByReflection(std::string& out, const google::protobuf::Message& m);
Status AppendDataFieldByReflection(std::string& out, const google::protobuf::Message& m,
                                   std::string_view field);

// The renderers generated for the messages of one .proto file: each gives nullopt, having
// written nothing, for a message that is not one of that file's (or lacks the field).
struct GeneratedRenderers {
  std::optional<Status> (*message)(std::string& out, const google::protobuf::Message& m);
  std::optional<Status> (*data_field)(std::string& out, const google::protobuf::Message& m,
                                      std::string_view field);
};

// Adds a file's generated renderers, which AppendMessage and AppendDataField then try
// before reflection. The generated code registers its own while the program starts, before
// main: registering is not safe beside renderings on other threads. Returns true.
bool RegisterRenderers(GeneratedRenderers renderers);

// One line of the protobuf text format, for log lines.
std::string TextLine(const google::protobuf::Message& m);

}  // namespace platform::rpc
