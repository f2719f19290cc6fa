/*
 * Writes spans as one JSON array, appending literal fragments and values to an OutBuffer without
 * building a document first. Free text goes through PutString, which picks between a plain copy
 * and the JSON escaper, while ids are copied unescaped and so must be plain hex digits.
 */
#include "platform/trace/zipkin.h"

#include <array>

#include "platform/json/writer.h"
#include "platform/trace/out_buffer.h"

namespace platform::trace {
namespace {

// The bytes that JSON strings escape here (see json::AppendString).
constexpr auto kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// Most names, tags and addresses need no escaping: they are copied as they are.
void PutString(OutBuffer& out, std::string_view s) {
  // `unsigned char` keeps bytes from 0x80 up from becoming negative indexes. Nothing has been
  // written when a match is found, so the escaper can take the whole string.
  for (unsigned char c : s) {
    if (kEscaped[c]) {
      std::string escaped;
      json::AppendString(escaped, s);
      out.Put(escaped);
      return;
    }
  }
  out.Put('"');
  out.Put(s);
  out.Put('"');
}

}  // namespace

std::string EncodeZipkin(const std::vector<Span>& spans, std::string_view service) {
  OutBuffer out(spans.size() * 640 + 2);
  // The same for the whole batch, so it is built and escaped once.
  std::string endpoint = "{\"serviceName\":";
  json::AppendString(endpoint, service);
  endpoint += '}';
  out.Put('[');
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    if (i) out.Put(',');
    out.Put("{\"traceId\":\"");
    out.Put(s.trace_id);
    out.Put("\",\"id\":\"");
    out.Put(s.id);
    // The id's closing quote is still owed here: the next literal supplies it, with or without a
    // parent.
    if (!s.parent_id.empty()) {
      out.Put("\",\"parentId\":\"");
      out.Put(s.parent_id);
    }
    out.Put("\",\"name\":");
    PutString(out, s.name);
    out.Put(s.kind == Kind::kServer ? ",\"kind\":\"SERVER\"" : ",\"kind\":\"CLIENT\"");
    out.Put(",\"timestamp\":");
    out.PutInt(s.start_us);
    out.Put(",\"duration\":");
    // Zipkin reads a duration of 0 as "unknown".
    out.PutInt(s.duration_us > 0 ? s.duration_us : 1);
    out.Put(",\"localEndpoint\":");
    out.Put(endpoint);
    if (!s.peer_ip.empty()) {
      bool is6 = s.peer_ip.find(':') != std::string::npos;
      out.Put(is6 ? ",\"remoteEndpoint\":{\"ipv6\":" : ",\"remoteEndpoint\":{\"ipv4\":");
      PutString(out, s.peer_ip);
      if (s.peer_port > 0) {
        out.Put(",\"port\":");
        out.PutInt(s.peer_port);
      }
      out.Put('}');
    }
    out.Put(",\"tags\":{");
    bool first = true;
    for (const auto& [k, v] : s.tags) {
      if (!first) out.Put(',');
      first = false;
      PutString(out, k);
      out.Put(':');
      PutString(out, v);
    }
    if (s.error) {
      // `first` is still true when the span has no tags, which avoids a leading comma.
      if (!first) out.Put(',');
      out.Put("\"error\":\"true\"");
    }
    out.Put("}}");
  }
  out.Put(']');
  return out.Take();
}

}  // namespace platform::trace
