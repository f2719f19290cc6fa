/*
 * Writes the reply envelope as one JSON object.
 */
#include "api/internal/types/types.h"

#include "platform/json/writer.h"

namespace types {

std::string CommonRes::ToJson() const {
  std::string out;
  // The fixed text and the message's quotes take 38 bytes, leaving 10 for the code; escapes may
  // still make the string grow.
  out.reserve(48 + Err_msg.size() + Data.size());
  out += "{\"error_code\":";
  platform::json::AppendInt(out, Err_code);
  out += ",\"error_msg\":";
  platform::json::AppendString(out, Err_msg);
  out += ",\"data\":";
  // Already JSON, so it goes in without quoting.
  out += Data;
  out += '}';
  return out;
}

}  // namespace types
