// The renderers that write JSON straight from a message's bytes against those that parse
// the message first (the generated ones, and reflection): on random messages of every type
// of tnbase.proto and of a schema with every kind of field, on the same messages encoded as
// other encoders may (fields in any order, a sub-message in parts, a scalar twice, packed or
// not, unknown fields and groups, a known number under another wire type), on malformed
// bytes, and on the inputs kept for the render-diff fuzz target. The two must agree on
// whether the bytes decode at all, and when they do on every byte written, on the writer's
// failure, and on the fields stored beside a "data" member.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"
#include "platform/rpc/proto_json.h"
#include "platform/rpc/proto_json_wire.h"
#include "tnbase.pb.h"
#include "tnbase.render.h"
#include "wire_kinds.pb.h"
#include "wire_kinds.render.h"

namespace platform::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// One generated file's entry points.
struct Schema {
  const FileDescriptor* file;
  // Renders a parsed message whole. An empty optional means the type has no generated renderer,
  // which is distinct from a Status that carries the writer's error.
  std::optional<Status> (*append)(std::string&, const Message&);
  // Renders only the value of the field named by the last argument.
  std::optional<Status> (*append_data)(std::string&, const Message&, std::string_view);
  // Renders from the bytes alone, with the descriptor naming the type, and builds no message.
  std::optional<WireResult> (*from_wire)(std::string&, std::string_view, const Descriptor*);
  // Takes the bytes and a field name, writes that field's JSON to the string and stores the other
  // fields in the message. The optional is empty for an uncovered type and also for a name the
  // type does not have.
  std::optional<WireResult> (*decode_data)(std::string_view, std::string_view, Message&,
                                           std::string&);
};

const Schema& Tnbase() {
  // Built on the first call, so the descriptor is not asked for during static initialization. The
  // message type named here only serves to reach its file.
  static const Schema s{tncol::NewsetBiddingResp::descriptor()->file(), tncol::render::AppendKnown,
                        tncol::render::AppendKnownDataField, tncol::render::AppendKnownFromWire,
                        tncol::render::DecodeKnownWithDataField};
  return s;
}

const Schema& Kinds() {
  // The tests tell the two schemas apart by comparing the `file` pointers, which works because a
  // descriptor pool holds one FileDescriptor per file.
  static const Schema s{wirekinds::Kinds::descriptor()->file(), wirekinds::render::AppendKnown,
                        wirekinds::render::AppendKnownDataField,
                        wirekinds::render::AppendKnownFromWire,
                        wirekinds::render::DecodeKnownWithDataField};
  return s;
}

std::unique_ptr<Message> New(const Descriptor* d) {
  // The generated factory knows the types compiled into the program. New() returns an empty
  // message on the heap, which the unique_ptr takes over.
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size() && i < 200; ++i) {
    // Goes through unsigned char because a negative char shifted right would index before the
    // table. Only the first 200 bytes are printed, which keeps traces of large inputs readable.
    auto c = static_cast<unsigned char>(b[i]);
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return b.size() > 200 ? s + "..." : s;
}

// What a rendering came to. The text of bytes that do not decode means nothing and is
// left out.
struct Outcome {
  // When false, the other members keep their defaults, so two ways that both reject the bytes
  // compare equal.
  bool decoded = false;
  // False with `decoded` true means the writer failed, for example on a NaN.
  bool written = false;
  // Compared after a writer's failure as well, so both ways must stop at the same byte of output.
  std::string text;
  std::string error;
  std::string rest;  // with a "data" member: the other fields, as stored, serialized
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print both sides of a failed
// EXPECT_EQ.
void PrintTo(const Outcome& o, std::ostream* os) {
  if (!o.decoded) {
    *os << "does not decode";
    return;
  }
  *os << (o.written ? "written " : "failed \"" + o.error + "\" ") << "[" << o.text << "]";
  if (!o.rest.empty()) *os << " rest " << Hex(o.rest);
}

// The message way: parse, then the generated renderer, checked against reflection.
Outcome ByMessage(const Schema& schema, const Descriptor* d, std::string_view bytes,
                  const char* field) {
  google::protobuf::LogSilencer quiet;  // texts that are not UTF-8 log a line each
  auto m = New(d);
  Outcome o;
  // protobuf's own parser decides here whether the bytes decode, and the wire renderers are held
  // to its answer.
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return o;
  o.decoded = true;
  std::string reference;
  std::optional<Status> st;
  Status by_reflection;
  // A null `field` asks for the whole message, otherwise for that one field's value. Each case
  // runs the generated renderer and the reflection one on the same parsed message.
  if (field) {
    st = schema.append_data(o.text, *m, field);
    by_reflection = AppendDataFieldByReflection(reference, *m, field);
  } else {
    st = schema.append(o.text, *m);
    by_reflection = AppendMessageByReflection(reference, *m);
  }
  if (!st) {
    ADD_FAILURE() << d->full_name() << " has no generated renderer";
    return o;
  }
  EXPECT_EQ(o.text, reference) << "generated and reflection renderers differ";
  EXPECT_EQ(st->ok(), by_reflection.ok());
  o.written = st->ok();
  if (!o.written) o.error = st->error().message;
  if (field) {
    // Removes the field that was rendered and the unknown ones, leaving what the wire way is
    // expected to store. Both ways serialize the rest with the same code, so equal contents give
    // equal bytes.
    m->GetReflection()->ClearField(m.get(), d->FindFieldByName(field));
    m->DiscardUnknownFields();
    o.rest = m->SerializeAsString();
  }
  return o;
}

// The wire way.
Outcome ByWire(const Schema& schema, const Descriptor* d, std::string_view bytes,
               const char* field) {
  // Filled only by decode_data; when the whole message is rendered it stays empty.
  auto m = New(d);
  Outcome o;
  std::optional<WireResult> r =
      field ? schema.decode_data(bytes, field, *m, o.text) : schema.from_wire(o.text, bytes, d);
  if (!r) {
    ADD_FAILURE() << d->full_name() << " has no renderer from the wire";
    return o;
  }
  // Returns a new Outcome instead of `o`, whose text may already hold output written before the
  // bad bytes were reached.
  if (!r->decoded) return Outcome{};
  o.decoded = true;
  o.written = r->written.ok();
  if (!o.written) o.error = r->written.error().message;
  if (field) {
    // Unlike ByMessage, this does not clear the data field: if the renderer had stored it in the
    // message as well as rendering it, `rest` would differ and the comparison would fail.
    m->DiscardUnknownFields();
    o.rest = m->SerializeAsString();
  }
  return o;
}

// Both ways, whole and each field as "data"; returns whether the bytes decode.
bool Compare(const Schema& schema, const Descriptor* d, std::string_view bytes) {
  SCOPED_TRACE(d->full_name() + " from " + Hex(bytes));
  Outcome want = ByMessage(schema, d, bytes, nullptr);
  EXPECT_EQ(ByWire(schema, d, bytes, nullptr), want);
  // Each field takes a turn as the data member, whatever its kind, so scalars, lists and
  // sub-messages are all tried in that role. A failure does not stop the loop; the traces name the
  // type, the bytes and the field.
  for (int i = 0; i < d->field_count(); ++i) {
    const char* name = d->field(i)->name().c_str();
    SCOPED_TRACE(std::string("data field ") + name);
    EXPECT_EQ(ByWire(schema, d, bytes, name), ByMessage(schema, d, bytes, name));
  }
  return want.decoded;
}

// ---- Random messages --------------------------------------------------------------------

const char* const kTexts[] = {"",
                              "a",
                              "广东",
                              "深圳市某某医院信息化建设项目",
                              "<>&",
                              "\u2028",
                              "\u2029",
                              "\"\\",
                              "\n\r\t",
                              "\x01\x1f\x7f",
                              "😀",
                              "é",
                              "\xe0\xa4\x85",
                              "\xef\xbf\xbd",
                              "\xf4\x8f\xbf\xbf"};
// Not UTF-8: a string field holding one does not decode.
const char* const kBroken[] = {"\xff", "\xe2\x80", "x\xed\xa0\x80y", "\xc0\xaf",
                               "\xf4\x90\x80\x80"};

// Source of random choices for a message and for its re-encoding. A seed fixes the sequence of
// draws, so a failing seed can be run again; adding or reordering a draw changes what comes after
// it for each seed.
class Filler {
 public:
  explicit Filler(uint64_t seed) : rng_(seed) {}

  // About two fields in three set; sub-messages present (possibly empty) down to `depth`.
  void Fill(Message& m, int depth) {
    const Descriptor* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (Pick(3) == 0) continue;
      // A repeated field gets zero to three elements, a singular one is set once.
      for (size_t n = f->is_repeated() ? Pick(4) : 1; n > 0; --n) Set(m, f, depth);
    }
  }

  // Draws from 0 to n - 1. `n` must be at least 1, because n - 1 would wrap around for zero;
  // Reencode checks field_count() before drawing for that reason.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  uint64_t Bits() { return rng_(); }

 private:
  template <class T, size_t N>
  T From(const T (&table)[N]) {
    return table[Pick(N)];
  }
  uint64_t Int() {
    // Includes the limits of the signed and unsigned 32- and 64-bit types, and 2^53 + 1, the first
    // positive integer a double cannot hold.
    static const uint64_t kEdges[] = {0,
                                      1,
                                      static_cast<uint64_t>(-1),
                                      0x7fffffff,
                                      0x80000000,
                                      0xffffffff,
                                      0x7fffffffffffffff,
                                      0x8000000000000000,
                                      (uint64_t{1} << 53) + 1,
                                      1765700000};
    // A third of the values are random bits shifted right by 0 to 63, which spreads them over
    // short and long varints; the rest come from the table.
    return Pick(3) == 0 ? rng_() >> Pick(64) : From(kEdges);
  }
  // NaN and infinities fail the whole rendering: rare, so most messages get through.
  double Real(bool is32) {
    // Holds values on both sides of 1e-6 and of 1e21, where JavaScript-style number formatting
    // changes between plain and exponent form, besides negative zero and the smallest denormal
    // double.
    static const double kEdges[] = {
        0.0,     -0.0, 0.1,  12.5, -3.25, 1e-6,
        9.99e-7, 1e-7, 1e20, 1e21, 1e300, std::numeric_limits<double>::denorm_min()};
    if (Pick(40) == 0) return Pick(2) ? std::nan("") : -std::numeric_limits<double>::infinity();
    if (Pick(4) == 0) {
      uint64_t bits = rng_();
      double v;
      // For a float field the 32 random bits are read as a float and widened, so the cast back in
      // Set gives the same value again.
      if (is32) {
        float f;
        auto b32 = static_cast<uint32_t>(bits);
        std::memcpy(&f, &b32, 4);
        v = f;
      } else {
        std::memcpy(&v, &bits, 8);
      }
      // Random bits may form a NaN or an infinity. Replacing those by 1.5 leaves the rate of
      // non-finite values to the one-in-forty draw above.
      return std::isfinite(v) ? v : 1.5;
    }
    return From(kEdges);
  }
  std::string Text() {
    std::string s;
    // Joins up to three pieces, so escaped characters end up next to multi-byte ones. About one
    // text in 25 also gets a broken piece, after which the message must fail to decode.
    for (size_t n = Pick(4); n > 0; --n) s += From(kTexts);
    if (Pick(25) == 0) s += From(kBroken);
    return s;
  }
  std::string Blob() {
    std::string s;
    for (size_t n = Pick(6); n > 0; --n) s += static_cast<char>(rng_());
    return s;
  }

  void Set(Message& m, const FieldDescriptor* f, int depth) {
    const auto* r = m.GetReflection();
    bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        // The cast keeps the low 32 bits, so 0xffffffff becomes -1 and 0x80000000 the smallest
        // int32.
        auto v = static_cast<int32_t>(Int());
        return rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        auto v = static_cast<int64_t>(Int());
        return rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        auto v = static_cast<uint32_t>(Int());
        return rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t v = Int();
        return rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        bool v = Pick(2);
        return rep ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        auto v = static_cast<float>(Real(true));
        return rep ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double v = Real(false);
        return rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        // -2 takes ten bytes as a varint, because a negative enum value is sign-extended to 64
        // bits, and 7 lies outside the schema.
        static const int kValues[] = {0, 1, -2, 7};
        int v = From(kValues);
        return rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // string and bytes fields share one C++ type, so the declared type decides: bytes may hold
        // anything, while text has to be UTF-8 to decode.
        std::string v = f->type() == FieldDescriptor::TYPE_BYTES ? Blob() : Text();
        return rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // AddMessage and MutableMessage make the sub-message present even if nothing is put in it.
        // At depth 0 it stays empty, which also ends the recursion for types that contain
        // themselves.
        Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        if (depth > 0) Fill(*sub, depth - 1);
        return;
      }
    }
  }

  std::mt19937_64 rng_;
};

// ---- Other encodings of the same message ------------------------------------------------

void PutVarint(std::string& out, uint64_t v) {
  // Writes seven bits at a time, lowest first, with the top bit set on each byte but the last: 300
  // becomes 0xac 0x02, and 0 a single zero byte.
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::string Tag(uint32_t number, int wire_type) {
  std::string s;
  // The number sits above three bits of wire type: field 17 with type 2 is 17 × 8 + 2 = 138,
  // written as 0x8a 0x01.
  PutVarint(s, uint64_t{number} << 3 | static_cast<uint64_t>(wire_type));
  return s;
}

std::string Delimited(std::string_view content) {
  std::string s;
  PutVarint(s, content.size());
  s += content;
  return s;
}

// One field of an encoding: its number, wire type and value (a length-delimited one
// without its length, a group with its contents and end tag).
struct Record {
  uint32_t number;
  int wire_type;
  std::string value;
};

bool GetVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  // Reads at most ten bytes and moves the view past them. The tenth is shifted by 63, so only its
  // lowest bit counts. False means the input ended, or ten bytes passed, before a byte without the
  // top bit.
  for (int i = 0; i < 10 && !in.empty(); ++i) {
    auto b = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) return true;
  }
  return false;
}

// The fields of an encoding protobuf has written (so well-formed, without groups).
std::vector<Record> Split(std::string_view in) {
  std::vector<Record> out;
  while (!in.empty()) {
    uint64_t tag, v;
    if (!GetVarint(in, tag)) break;
    Record r{static_cast<uint32_t>(tag >> 3), static_cast<int>(tag & 7), ""};
    std::string_view start = in;
    switch (r.wire_type) {
      case 0:
        GetVarint(in, v);
        // Copies the varint's original bytes instead of its number, so Join writes it back as it
        // was.
        r.value.assign(start.data(), static_cast<size_t>(in.data() - start.data()));
        break;
      case 1:
      case 5: {
        size_t n = r.wire_type == 1 ? 8 : 4;
        r.value.assign(in.substr(0, n));
        in.remove_prefix(std::min(n, in.size()));
        break;
      }
      case 2:
        GetVarint(in, v);
        r.value.assign(in.substr(0, v));
        // substr stops at the end by itself, but removing more than the view holds is undefined,
        // hence the min.
        in.remove_prefix(std::min<size_t>(v, in.size()));
        break;
      default:
        return out;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The inverse of Split: the tag is written anew, and only wire type 2 gets its length back, since
// the other values were kept with everything they need.
std::string Join(const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    out += Tag(r.number, r.wire_type);
    out += r.wire_type == 2 ? Delimited(r.value) : r.value;
  }
  return out;
}

bool Packable(const FieldDescriptor* f) {
  // Accepts a null `f`, which is what an unknown field number yields. Strings, bytes and messages
  // are length-delimited per element and have no packed form.
  return f && f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
         f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE;
}

int NativeWireType(const FieldDescriptor* f) {
  // Meaningful for numeric types only: strings and messages would also get 0 here, so callers rule
  // them out beforehand.
  switch (f->type()) {
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 5;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return 1;
    default:
      return 0;
  }
}

// The elements of a packed run, each as its own record.
std::vector<Record> Unpack(const Record& packed, const FieldDescriptor* f) {
  std::vector<Record> out;
  int wt = NativeWireType(f);
  std::string_view in = packed.value;
  while (!in.empty()) {
    Record e{packed.number, wt, ""};
    std::string_view start = in;
    if (wt == 0) {
      uint64_t v;
      // Takes at least one byte from a non-empty view, so the loop ends. The element's own bytes
      // are then copied, as in Split.
      GetVarint(in, v);
    } else {
      in.remove_prefix(std::min<size_t>(wt == 1 ? 8 : 4, in.size()));
    }
    e.value.assign(start.data(), static_cast<size_t>(in.data() - start.data()));
    out.push_back(std::move(e));
  }
  return out;
}

// An unknown field of any wire type, groups (nested ones too) included.
std::string UnknownField(Filler& rng) {
  uint32_t number = 50 + static_cast<uint32_t>(rng.Pick(50));
  switch (rng.Pick(5)) {
    case 0: {
      std::string s = Tag(number, 0);
      PutVarint(s, rng.Bits() >> rng.Pick(64));
      return s;
    }
    case 1:
      return Tag(number, 1) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    case 2:
      // The explicit length is needed because the literal contains a NUL, at which a plain C
      // string would end.
      return Tag(number, 2) + Delimited(std::string("\xff\x00 not UTF-8", 12));
    case 3:
      return Tag(number, 5) + std::string("\xff\xff\xff\xff", 4);
    default:
      // An outer group holding a varint field 7 and an inner group 8 with a text in it. A reader
      // that skips the field has to match both end tags, the inner one first.
      return Tag(number, 3) + Tag(7, 0) + "\x01" + Tag(8, 3) + Tag(1, 2) + Delimited("x") +
             Tag(8, 4) + Tag(number, 4);
  }
}

// The same message encoded otherwise: fields shuffled, a sub-message sent in two parts, a
// scalar sent first with another value, packed runs unpacked, unknown fields and known
// numbers under a wrong wire type mixed in; sub-messages likewise, down a few levels.
std::string Reencode(std::string_view bytes, const Descriptor* d, Filler& rng, int depth) {
  // The result need not mean the same as `bytes`: the shuffle may put the earlier scalar last or
  // reorder a list. That does no harm, because Compare reads the same new bytes both ways and does
  // not look at the original.
  std::vector<Record> records = Split(bytes);
  std::vector<Record> out;
  for (Record& r : records) {
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(r.number));
    if (f && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && r.wire_type == 2 && depth < 4) {
      r.value = Reencode(r.value, f->message_type(), rng, depth + 1);
      if (!f->is_repeated() && rng.Pick(3) == 0) {
        // Two parts that merge back into the one sub-message.
        std::vector<Record> parts = Split(r.value);
        // Ranges from 0 to parts.size() inclusive, so either part may be empty; a part of length
        // zero is still a present sub-message.
        size_t cut = rng.Pick(parts.size() + 1);
        out.push_back({r.number, 2, Join({parts.begin(), parts.begin() + cut})});
        r.value = Join({parts.begin() + cut, parts.end()});
      }
    }
    if (f && !f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
        rng.Pick(4) == 0) {
      // An earlier value that the last one replaces.
      Record earlier = r;
      // A varint gets random bits and a text or bytes field another content; a fixed-width value
      // is sent twice as it is.
      if (r.wire_type == 0) {
        earlier.value.clear();
        PutVarint(earlier.value, rng.Bits());
      } else if (r.wire_type == 2) {
        earlier.value = "earlier";
      }
      out.push_back(std::move(earlier));
    }
    // About half of the packed runs become one record per element. The `continue` keeps the packed
    // record itself from being added as well, which would double the list.
    if (Packable(f) && r.wire_type == 2 && rng.Pick(2) == 0) {
      for (Record& e : Unpack(r, f)) out.push_back(std::move(e));
      continue;
    }
    out.push_back(std::move(r));
  }
  if (rng.Pick(2) == 0) {
    // A Fisher-Yates shuffle: position i - 1 is swapped with one drawn from 0 to i - 1, itself
    // included.
    for (size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[rng.Pick(i)]);
  }
  std::string joined = Join(out);
  if (rng.Pick(2) == 0) joined = UnknownField(rng) + joined;
  if (rng.Pick(2) == 0) joined += UnknownField(rng);
  if (d->field_count() > 0 && rng.Pick(3) == 0) {
    // A known number under a wire type it does not have: kept as an unknown field.
    const FieldDescriptor* f = d->field(static_cast<int>(rng.Pick(d->field_count())));
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING ||
        f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      joined += Tag(static_cast<uint32_t>(f->number()), 0) + "\x05";
    } else {
      // Picks a fixed width the field does not use: eight bytes under type 1 if its own type is 5,
      // otherwise four bytes under type 5. The value's length must fit the wire type, or the whole
      // message would fail to decode.
      joined += Tag(static_cast<uint32_t>(f->number()), NativeWireType(f) == 5 ? 1 : 5) +
                std::string(NativeWireType(f) == 5 ? 8 : 4, '\x01');
    }
  }
  return joined;
}

void RandomMessagesRenderAlike(const Schema& schema, int per_type) {
  for (int t = 0; t < schema.file->message_type_count(); ++t) {
    const Descriptor* d = schema.file->message_type(t);
    // This type has no generated renderer, which ByMessage would report as a failure.
    // TypesItDoesNotCoverAreLeftOut tests it instead.
    if (d->name() == "Uncovered") continue;
    SCOPED_TRACE(d->name());
    for (int seed = 0; seed < per_type; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      // Mixes the type's index into the seed so that types do not share a sequence: seed 2 of type
      // 3 starts from 2 × 131 + 3 = 265.
      Filler filler(static_cast<uint64_t>(seed) * 131 + static_cast<uint64_t>(t));
      auto m = New(d);
      // The nesting depth cycles through 0 to 3, so a quarter of the messages have only empty
      // sub-messages.
      filler.Fill(*m, seed % 4);
      std::string bytes;
      {
        google::protobuf::LogSilencer quiet;  // a text that is not UTF-8 is still written
        bytes = m->SerializeAsString();
      }
      Compare(schema, d, bytes);
      // Uses the same filler after Fill, so the re-encoding depends on how many draws the message
      // took as well as on the seed.
      Compare(schema, d, Reencode(bytes, d, filler, 0));
      if (::testing::Test::HasFailure()) return;  // one case shows the fault
    }
  }
}

TEST(WireRender, RandomMessagesAndOtherEncodingsOfThemRenderAlike) {
  RandomMessagesRenderAlike(Tnbase(), 150);
}

TEST(WireRender, EveryKindOfFieldRendersAlike) {
  // Every scalar type singular, packed and not, bytes, an enum, recursive messages, tags of
  // two and five bytes.
  RandomMessagesRenderAlike(Kinds(), 400);
}

// ---- Hand-made encodings ----------------------------------------------------------------

std::string Varint(uint64_t v) {
  std::string s;
  PutVarint(s, v);
  return s;
}

// `levels` groups nested inside each other, under field 50.
std::string Groups(int levels) {
  std::string s;
  // Built from the inside out: each turn puts a start tag before and an end tag after what is
  // there, so Groups(2) is two starts followed by two ends.
  for (int i = 0; i < levels; ++i) s = Tag(50, 3) + s + Tag(50, 4);
  return s;
}

// `levels` Kinds nested as `child`, the innermost holding `inner`.
std::string Children(int levels, const std::string& inner = "") {
  std::string s = inner;
  // Each turn wraps the bytes so far as field 17 of another Kinds, so the length prefixes grow
  // outwards. With an empty `inner` the innermost message is present and empty.
  for (int i = 0; i < levels; ++i) s = Tag(17, 2) + Delimited(s);
  return s;
}

// Many rows come in pairs on either side of a limit. protobuf allows 100 levels of nesting by
// default, and groups and sub-messages share that budget: 99 groups inside one sub-message pass
// and 100 do not.
TEST(WireRender, WhatDecodesAndWhatDoesNot) {
  const Descriptor* col_data = tncol::ColData::descriptor();
  const Descriptor* list_res = tncol::ListRes::descriptor();
  const Descriptor* bidding = tncol::NewsetBidding::descriptor();
  const Descriptor* included = tncol::IncludedResp::descriptor();
  const Descriptor* kinds = wirekinds::Kinds::descriptor();
  // A quiet NaN, 0x7fc00000, in the little-endian order of the wire. The length is given because
  // the first byte is NUL.
  const std::string nan_bits("\x00\x00\xc0\x7f", 4);
  struct Case {
    const char* what;
    const Descriptor* type;
    // Some rows rest on how varints are cut. The five-byte tag 8a 80 80 80 10 carries 10 in its
    // low bits and 2^32 in its last byte; the latter is dropped and 10 remains, which is field 1
    // with type 2. The length 80 80 80 80 08 is 2^31, one more than a signed 32-bit size can hold.
    std::string bytes;
    // What protobuf's parser is expected to say. A NaN does not count against decoding, since only
    // the writer fails on it; but the bytes after it must still be checked, as the last row shows.
    bool decodes;
  } cases[] = {
      {"nothing: every field zero", col_data, "", true},
      {"fields out of number order", col_data,
       Tag(7, 0) + Varint(123) + Tag(1, 2) + Delimited("a1") + Tag(2, 2) + Delimited("T"), true},
      {"a scalar twice: the last wins", col_data,
       Tag(7, 0) + Varint(1) + Tag(7, 0) + Varint(0) + Tag(1, 2) + Delimited("x") + Tag(1, 2) +
           Delimited(""),
       true},
      {"a sub-message in two parts: merged", list_res,
       Tag(3, 2) +
           Delimited(Tag(1, 0) + Varint(1) + Tag(3, 2) +
                     Delimited(Tag(1, 2) + "\x01"
                                           "a")) +
           Tag(1, 0) + Varint(5) + Tag(3, 2) +
           Delimited(Tag(4, 0) + Varint(2) + Tag(3, 2) +
                     Delimited(Tag(2, 2) + "\x01"
                                           "b")),
       true},
      {"a repeated field broken up by another", bidding,
       Tag(5, 2) + Delimited(Tag(9, 2) + Delimited("t1")) + Tag(4, 0) + Varint(3) + Tag(5, 2) +
           Delimited(Tag(9, 2) + Delimited("t2")) + Tag(6, 2) + Delimited("h"),
       true},
      {"ten-byte varint, bits past 64 dropped", bidding,
       Tag(4, 0) + std::string(9, '\xff') + "\x7f", true},
      {"eleven-byte varint", bidding, Tag(4, 0) + std::string(10, '\xff') + "\x01", false},
      {"varint cut short", bidding, Tag(4, 0) + "\x80", false},
      {"tag of field 0", col_data, std::string("\x00", 1), false},
      {"field 0, length-delimited", col_data, Tag(0, 2) + Delimited(""), false},
      {"end of group without a start", col_data, Tag(5, 4), false},
      {"wire type 6", col_data, Tag(5, 6), false},
      {"wire type 7", col_data, Tag(5, 7), false},
      {"tag of six bytes", col_data, "\x8a\x80\x80\x80\x80\x00", false},
      {"tag of five bytes, bits past 32 dropped: field 1", col_data,
       std::string("\x8a\x80\x80\x80\x10", 5) + Delimited("ab"), true},
      {"an unknown group", col_data,
       Tag(1, 2) + Delimited("a") + Groups(3) + Tag(2, 2) + Delimited("b"), true},
      {"a group ended by another number", col_data, Tag(50, 3) + Tag(51, 4), false},
      {"a group never ended", col_data, Tag(50, 3) + Tag(1, 0) + Varint(1), false},
      {"groups 100 deep", col_data, Groups(100), true},
      {"groups 101 deep", col_data, Groups(101), false},
      {"groups 99 deep inside a sub-message", list_res, Tag(3, 2) + Delimited(Groups(99)), true},
      {"groups 100 deep inside a sub-message", list_res, Tag(3, 2) + Delimited(Groups(100)), false},
      {"messages 100 deep", kinds, Children(100, Tag(1, 0) + Varint(7)), true},
      {"messages 101 deep", kinds, Children(101), false},
      {"length past the end", col_data,
       Tag(1, 2) + "\x05"
                   "ab",
       false},
      {"length of five bytes", col_data, Tag(1, 2) + std::string("\x82\x80\x80\x80\x00", 5) + "ab",
       true},
      {"length of 2 GiB", col_data, Tag(1, 2) + "\x80\x80\x80\x80\x08", false},
      {"length of six bytes", col_data,
       Tag(1, 2) + "\x82\x80\x80\x80\x80\x00"
                   "ab",
       false},
      {"a sub-message's last field running past it", list_res,
       Tag(3, 2) + Delimited(Tag(1, 0) + "\x80") + "\x01", false},
      {"a text that is not UTF-8", col_data, Tag(2, 2) + Delimited("\xff"), false},
      {"a text that is not UTF-8, replaced later", col_data,
       Tag(2, 2) + Delimited("\xc0\xaf") + Tag(2, 2) + Delimited("ok"), false},
      {"a text that is not UTF-8, deep in a list", list_res,
       Tag(3, 2) + Delimited(Tag(3, 2) + Delimited(Tag(2, 2) + Delimited("x\xed\xa0\x80"))), false},
      {"a surrogate is not UTF-8", bidding, Tag(6, 2) + Delimited("\xed\xa0\x80"), false},
      {"bytes need not be UTF-8", kinds, Tag(15, 2) + Delimited("\xff\xfe"), true},
      {"an unknown field need not be UTF-8", col_data, Tag(50, 2) + Delimited("\xff"), true},
      {"a text's number as a varint: an unknown field", col_data, Tag(2, 0) + Varint(9), true},
      {"fixed32 cut short", kinds, Tag(7, 5) + "abc", false},
      {"an unknown fixed64 cut short", col_data, Tag(50, 1) + "abcdefg", false},
      {"packed and unpacked in one list", kinds,
       Tag(19, 2) + Delimited(Varint(1) + Varint(300)) + Tag(19, 0) + Varint(5) + Tag(19, 2) +
           Delimited(""),
       true},
      {"a packed varint running past its run", kinds, Tag(19, 2) + Delimited("\x80") + "\x01",
       false},
      {"packed fixed32 of five bytes", kinds, Tag(25, 2) + Delimited("abcde"), false},
      {"packed doubles", kinds, Tag(26, 2) + Delimited(std::string(16, '\x40')), true},
      {"negative int32 in ten bytes", kinds, Tag(1, 0) + Varint(static_cast<uint64_t>(int64_t{-5})),
       true},
      {"enum values outside the schema", kinds, Tag(16, 0) + Varint(7) + Tag(34, 0) + Varint(9),
       true},
      {"field number 536870911", kinds, Tag(536870911, 0) + Varint(42), true},
      {"a float that is NaN: decodes, has no JSON form", included,
       Tag(1, 0) + Varint(2026) + Tag(4, 5) + nan_bits + Tag(7, 5) + nan_bits, true},
      {"a float that is NaN, then a text that is not UTF-8", included,
       Tag(4, 5) + nan_bits + Tag(28, 2) + Delimited("\xff"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Schema& schema = c.type->file() == Kinds().file ? Kinds() : Tnbase();
    // Compare returns the verdict of the parsing way, so this pins down the table, while the
    // checks inside Compare hold the wire way to the same answer.
    EXPECT_EQ(Compare(schema, c.type, c.bytes), c.decodes);
  }
}

// Compare would not notice a mistake that the renderers share, so these rows give the exact text
// and run the wire way only.
TEST(WireRender, WhatTheRulesWrite) {
  // A few renderings spelled out, beside the comparisons.
  struct Case {
    const char* what;
    const Descriptor* type;
    std::string bytes;
    const char* field;  // null: the whole message
    // In the "every kind" row, the zigzag value 3 stands for -2, and the float nearest to 0.1 is
    // written as 0.1 and not with the digits of its double. A false inside a list is written,
    // whereas fields that are not set leave no trace.
    const char* want;
  } cases[] = {
      {"out of order, in number order", tncol::ColData::descriptor(),
       Tag(7, 0) + Varint(123) + Tag(2, 2) + Delimited("T") + Tag(1, 2) + Delimited("a1"), nullptr,
       R"({"id":"a1","title":"T","publishtime":123})"},
      {"merged parts", tncol::ListRes::descriptor(),
       Tag(3, 2) + Delimited(Tag(1, 0) + Varint(1)) + Tag(3, 2) + Delimited(Tag(4, 0) + Varint(2)),
       "ldata", R"({"count":1,"pagesize":2})"},
      {"an empty list is null", tncol::GetLabelActionRes::descriptor(), Tag(1, 0) + Varint(1),
       "labels", "null"},
      {"an absent sub-message is null", tncol::IsCollActionRes::descriptor(), "", "data", "null"},
      {"a present empty one is {}", tncol::IsCollActionRes::descriptor(), Tag(3, 2) + Delimited(""),
       "data", "{}"},
      {"a zero scalar as data", tncol::LabelActionRes::descriptor(), "", "status", "false"},
      {"an empty text as data", tncol::CheckRes::descriptor(), "", "data", R"("")"},
      {"escapes", tncol::CheckRes::descriptor(), Tag(3, 2) + Delimited("<a>&\"\u2028\x01"), "data",
       R"("\u003ca\u003e\u0026\"\u2028\u0001")"},
      {"every kind", wirekinds::Kinds::descriptor(),
       Tag(1, 0) + Varint(static_cast<uint64_t>(int64_t{-5})) + Tag(5, 0) + Varint(3) + Tag(9, 5) +
           std::string("\xfe\xff\xff\xff", 4) + Tag(12, 5) + std::string("\xcd\xcc\xcc\x3d", 4) +
           Tag(16, 0) + Varint(static_cast<uint64_t>(-2)) + Tag(19, 2) +
           Delimited(Varint(1) + Varint(2)) + Tag(29, 0) + Varint(0),
       nullptr,
       R"({"i32":-5,"s32":-2,"sf32":-2,"fl":0.1,"color":-2,"ri32":[1,2],"rflag":[false]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Schema& schema = c.type->file() == Kinds().file ? Kinds() : Tnbase();
    // The schema is chosen by the type's file, since each one's entry points know only their own
    // types.
    Outcome got = ByWire(schema, c.type, c.bytes, c.field);
    EXPECT_TRUE(got.decoded && got.written);
    EXPECT_EQ(got.text, c.want);
  }
}

TEST(WireRender, StatusFieldsAreStoredBesideTheData) {
  tncol::NewsetBiddingResp reply;
  reply.set_err_code(3);
  reply.set_err_msg("partly");
  reply.mutable_data()->set_count(2);
  reply.mutable_data()->add_list()->set_title("深圳");
  tncol::NewsetBiddingResp stored;
  std::string data;
  // Called through the typed function for this message, not through the Schema table: it takes the
  // reply by its own type and the data member by name.
  auto r = tncol::render::DecodeWithDataField(reply.SerializeAsString(), "data", stored, data);
  ASSERT_TRUE(r && r->decoded && r->written.ok());
  EXPECT_EQ(data, R"({"count":2,"list":[{"title":"深圳"}]})");
  EXPECT_EQ(stored.err_code(), 3);
  EXPECT_EQ(stored.err_msg(), "partly");
  EXPECT_FALSE(stored.has_data());  // rendered, not built
  // Empty bytes would decode, so the empty result here can only come from the field's name.
  EXPECT_FALSE(tncol::render::DecodeWithDataField("", "nope", stored, data));
}

TEST(WireRender, TypesItDoesNotCoverAreLeftOut) {
  std::string out;
  // An empty optional says that the renderer does not know the type, so a caller can take another
  // way; bytes that do not decode are reported in WireResult instead.
  EXPECT_FALSE(wirekinds::render::AppendKnownFromWire(out, "", wirekinds::Uncovered::descriptor()));
  wirekinds::Uncovered u;
  EXPECT_FALSE(wirekinds::render::DecodeKnownWithDataField("", "x", u, out));
  // The type is covered, but by the other file's renderers: each set of entry points answers for
  // its own schema only.
  EXPECT_FALSE(tncol::render::AppendKnownFromWire(out, "", wirekinds::Kinds::descriptor()));
}

TEST(WireRender, TextEscapedAsTheWriterEscapesIt) {
  // Every text the writer takes, against json::AppendString: the same bytes for UTF-8, a
  // refusal for anything else.
  std::vector<std::string> texts;
  for (const char* t : kTexts) texts.emplace_back(t);
  for (const char* t : kBroken) texts.emplace_back(t);
  // Each single byte as a text of its own, NUL included; those from 0x80 up are not UTF-8 alone
  // and must be refused.
  for (int c = 0; c < 256; ++c) texts.emplace_back(1, static_cast<char>(c));
  // Every byte that is escaped or ends a plain run, at each place of a longer ASCII text
  // (plain text is looked at eight bytes at a time).
  for (char c : std::string("\"\\<>&\x01\x1f\x7f\x80\xe4 ")) {
    // Twenty characters are two blocks of eight and a tail of four, so the special byte appears at
    // each offset of a block and in the tail.
    for (size_t at = 0; at < 20; ++at) {
      std::string t(20, 'a');
      t[at] = c;
      texts.push_back(t);
    }
  }
  // The NUL comes right after a full block of eight plain bytes. The length, 8 + 1 + 8 = 17, has
  // to be given or the text would end there.
  texts.emplace_back(std::string("abcdefgh\0ijklmnop", 17));
  // These lead bytes lie at the edges of the UTF-8 rules: 0xe0, 0xed, 0xf0 and 0xf4 restrict the
  // byte that follows, and 0xf5 is no lead at all. With 0xe0, for example, 0x9f would be an
  // overlong form and 0xa0 is the first byte allowed.
  for (int lead : {0xc2, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5}) {
    for (int cont : {0x7f, 0x80, 0x9f, 0xa0, 0xa8, 0xa9, 0xbf, 0xc0}) {
      std::string s(1, static_cast<char>(lead));
      // Adds one byte per turn and keeps each length, so a lead is tried with one, two and three
      // following bytes: cut short, complete, or with one too many. The closing "y" puts plain
      // text after the sequence.
      for (int k = 0; k < 3; ++k) {
        s += static_cast<char>(k == 0 ? cont : 0x80);
        texts.push_back("x" + s + "y");
      }
    }
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(Hex(t));
    std::string got, want;
    // The size given is that of the plain text and its two quotes. Escapes take more, such as six
    // bytes for '<', so these texts also cover output longer than that.
    wire::Out w(got, t.size() + 2);
    bool ok = w.Text(t);
    // `got` is read only after Finish(), which must report success even when Text refused the
    // input.
    EXPECT_TRUE(w.Finish());
    EXPECT_EQ(ok, json::IsUtf8(t));
    if (ok) {
      json::AppendString(want, t);
      EXPECT_EQ(got, want);
    }
  }
}

// The inputs kept for the render-diff fuzz target (its seeds and the inputs that once
// failed), every one read as every type of tnbase.proto.
TEST(WireRender, InputsKeptForTheFuzzTargetRenderAlike) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (const char* dir : {"/fuzz/corpus/render_diff", "/fuzz/regressions/render_diff"}) {
    fs::path p = std::string(TEST_SOURCE_DIR) + dir;
    // Either directory may be absent, but the ASSERT below wants at least one input, so a wrong
    // source path cannot pass as a test with nothing to do.
    if (!fs::is_directory(p)) continue;
    for (const auto& e : fs::directory_iterator(p)) {
      if (e.is_regular_file()) inputs.push_back(e.path());
    }
  }
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& path : inputs) {
    SCOPED_TRACE(path.string());
    // Opened as binary so that no byte is translated on platforms that treat text files
    // differently.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int t = 0; t < Tnbase().file->message_type_count(); ++t) {
      // The inputs carry no type of their own here, so each is tried as every message type; the
      // result is ignored because bytes that do not decode are as good a case as those that do.
      Compare(Tnbase(), Tnbase().file->message_type(t), bytes);
    }
  }
}

}  // namespace
}  // namespace platform::rpc
