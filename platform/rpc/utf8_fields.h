#pragma once

// proto3 string fields must hold valid UTF-8; a backend refuses a request whose strings
// do not, so such a request is stopped before it is sent.

#include <string_view>

namespace google::protobuf {
class Message;
}

namespace platform::rpc {

// Whether every string field of `m`, nested and repeated ones included, is valid UTF-8.
bool StringFieldsAreUtf8(const google::protobuf::Message& m);

}  // namespace platform::rpc
