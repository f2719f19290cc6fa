/*
 * Turns a batch of spans into Thrift bytes in one pass. EncodeJaeger walks the spans and calls
 * Writer, which appends each value directly to an OutBuffer whose string is then handed back.
 * Lengths and counts go out ahead of what they describe, so they must be known before the elements
 * are written, and each struct has to be closed with its own Stop or the reader loses its place.
 */
#include "platform/trace/jaeger_thrift.h"

#include <cstdint>

#include "platform/trace/out_buffer.h"

namespace platform::trace {
namespace {

// Thrift's binary protocol: field headers of a type byte and a 16-bit id, big-endian
// integers, strings and lists prefixed with a 32-bit length, structs ended by a 0 byte.
enum Type : uint8_t {
  kStop = 0,
  kBool = 2,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kList = 15
};
// Jaeger's TagType.
enum TagType : int32_t { kTagString = 0, kTagBool = 2, kTagLong = 3 };

class Writer {
 public:
  explicit Writer(OutBuffer& out) : out_(out) {}
  void Field(Type t, int16_t id) {
    // Room's pointer holds only until the next Room or Put, which may grow and move the buffer, so
    // all three bytes are filled at once.
    char* b = out_.Room(3);
    b[0] = static_cast<char>(t);
    b[1] = static_cast<char>(static_cast<uint16_t>(id) >> 8);
    b[2] = static_cast<char>(id & 0xFF);
  }
  void Stop() { out_.Put(static_cast<char>(kStop)); }
  void I32(int16_t id, int32_t v) {
    Field(kI32, id);
    Be(static_cast<uint32_t>(v), 4);
  }
  void I64(int16_t id, int64_t v) {
    Field(kI64, id);
    Be(static_cast<uint64_t>(v), 8);
  }
  void Bool(int16_t id, bool v) {
    Field(kBool, id);
    out_.Put(static_cast<char>(v ? 1 : 0));
  }
  void String(int16_t id, std::string_view s) {
    Field(kString, id);
    Be(static_cast<uint32_t>(s.size()), 4);
    out_.Put(s);
  }
  // Writes the header alone: the caller must follow it with exactly `n` elements. Struct elements
  // have no field header of their own and each ends with Stop.
  void List(int16_t id, Type element, size_t n) {
    Field(kList, id);
    out_.Put(static_cast<char>(element));
    Be(static_cast<uint32_t>(n), 4);
  }

  // Tag {1: key, 2: vType, 3: vStr | 5: vBool | 6: vLong}
  void StringTag(std::string_view k, std::string_view v) {
    String(1, k);
    I32(2, kTagString);
    String(3, v);
    Stop();
  }
  void BoolTag(std::string_view k, bool v) {
    String(1, k);
    I32(2, kTagBool);
    Bool(5, v);
    Stop();
  }
  void LongTag(std::string_view k, int64_t v) {
    String(1, k);
    I32(2, kTagLong);
    I64(6, v);
    Stop();
  }

 private:
  void Be(uint64_t v, int bytes) {
    char* b = out_.Room(static_cast<size_t>(bytes));
    // Fills from the last byte backwards, which gives big-endian order: 200 in 4 bytes becomes 00
    // 00 00 C8.
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  }
  OutBuffer& out_;
};

// An empty string gives 0, and so does each character outside 0-9a-f. An id with its top bit set
// comes out negative, with the same 64 bits.
int64_t Hex64(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return static_cast<int64_t>(v);
}

}  // namespace

std::string EncodeJaeger(const std::vector<Span>& spans, std::string_view service,
                         std::string_view host) {
  OutBuffer out(spans.size() * 512 + 128);
  Writer w(out);
  // Batch.process
  w.Field(kStruct, 1);
  w.String(1, service);
  if (!host.empty()) {
    w.List(2, kStruct, 1);
    w.StringTag("hostname", host);
  }
  w.Stop();
  // Batch.spans
  w.List(2, kStruct, spans.size());
  for (const Span& s : spans) {
    std::string_view trace = s.trace_id;
    // The low half is the last 16 digits: a 32-digit id splits 16 and 16, while one of 16 or fewer
    // leaves `high` empty, sent as 0.
    std::string_view high = trace.size() > 16 ? trace.substr(0, trace.size() - 16) : "";
    std::string_view low = trace.substr(high.size());
    w.I64(1, Hex64(low));
    w.I64(2, Hex64(high));
    w.I64(3, Hex64(s.id));
    w.I64(4, s.parent_id.empty() ? 0 : Hex64(s.parent_id));
    w.String(5, s.name);
    w.I32(7, 1);  // sampled: only sampled spans are recorded
    w.I64(8, s.start_us);
    w.I64(9, s.duration_us);
    // Must match the writes below, condition for condition: three tags, an error, a peer address
    // and a port make 3 + 1 + 1 + 1 + 1 = 7.
    size_t n = s.tags.size() + 1 + (s.error ? 1 : 0) + (s.peer_ip.empty() ? 0 : 1) +
               (s.peer_port > 0 ? 1 : 0);
    w.List(10, kStruct, n);
    w.StringTag("span.kind", s.kind == Kind::kServer ? "server" : "client");
    for (const auto& [k, v] : s.tags) w.StringTag(k, v);
    if (s.error) w.BoolTag("error", true);
    if (!s.peer_ip.empty()) w.StringTag("net.peer.ip", s.peer_ip);
    if (s.peer_port > 0) w.LongTag("net.peer.port", s.peer_port);
    w.Stop();
  }
  w.Stop();  // end of Batch
  return out.Take();
}

}  // namespace platform::trace
