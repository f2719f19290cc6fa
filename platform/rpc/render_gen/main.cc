// Writes, for every message of one .proto file, a C++ function that renders the message as
// JSON in the form of platform/rpc/proto_json.cc, through the generated accessors instead of
// reflection, and the entry points that render one field of a message as a whole "data"
// value. Beside them, the same renderings straight from the message's bytes
// (platform/rpc/proto_json_wire.h): a reply's payload is written as JSON without parsing it
// into message objects first.
//
//   render_gen DESCRIPTOR_SET PROTO_NAME OUT_BASE
//
// DESCRIPTOR_SET is what protoc writes with --descriptor_set_out --include_imports; PROTO_NAME
// the file in it to render, as protoc names it ("tnbase.proto"); the code goes to
// OUT_BASE.h and OUT_BASE.cc, each rewritten only when its text changes, so that a
// regeneration that changes nothing recompiles nothing.
//
// The input is a descriptor set rather than the plugin interface so that the generator needs
// libprotobuf alone, and protoc stays the only reader of .proto files.
//
// A message is generated only when every field is of a kind the renderer covers (proto3
// scalars without presence, strings, enums, repeated fields, sub-messages of the same file
// that are generated themselves); the others are left to reflection, and the dispatchers
// answer "unknown" for them.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::io::Printer;
using Vars = std::map<std::string, std::string>;

// protoc's C++ generator appends "_" to names that are C++ keywords.
const std::set<std::string>& Keywords() {
  // The set is built on the first call and shared by later ones. An entry matters only where a
  // whole generated name equals it, since the lookup compares complete strings.
  static const std::set<std::string> k = {
      "NULL",          "alignas",      "alignof",   "and",        "and_eq",
      "asm",           "auto",         "bitand",    "bitor",      "bool",
      "break",         "case",         "catch",     "char",       "class",
      "compl",         "const",        "constexpr", "const_cast", "continue",
      "decltype",      "default",      "delete",    "do",         "double",
      "dynamic_cast",  "else",         "enum",      "explicit",   "export",
      "extern",        "false",        "float",     "for",        "friend",
      "goto",          "if",           "inline",    "int",        "long",
      "mutable",       "namespace",    "new",       "noexcept",   "not",
      "not_eq",        "nullptr",      "operator",  "or",         "or_eq",
      "private",       "protected",    "public",    "register",   "reinterpret_cast",
      "return",        "short",        "signed",    "sizeof",     "static",
      "static_assert", "static_cast",  "struct",    "switch",     "template",
      "this",          "thread_local", "throw",     "true",       "try",
      "typedef",       "typeid",       "typename",  "union",      "unsigned",
      "using",         "virtual",      "void",      "volatile",   "wchar_t",
      "while",         "xor",          "xor_eq",    "char8_t",    "char16_t",
      "char32_t",      "concept",      "consteval", "constinit",  "co_await",
      "co_return",     "co_yield",     "requires",
  };
  return k;
}

// Leaves an ordinary name as it is and turns a keyword into one that can be declared: "class"
// becomes "class_". The test is case-sensitive and looks at the whole name, so callers join the
// parts of a nested name before asking.
std::string ResolveKeyword(std::string name) {
  if (Keywords().count(name)) name += '_';
  return name;
}

// The C++ class of a message as protoc's C++ generator names it.
std::string ClassName(const Descriptor* d) {
  // A nested message is a flat class whose name joins its enclosing messages with underscores,
  // built here from the inside out. Outer.Inner in package a.b ends as "::a::b::Outer_Inner".
  std::string name = d->name();
  for (const Descriptor* p = d->containing_type(); p; p = p->containing_type()) {
    name = p->name() + "_" + name;
  }
  std::string ns;
  std::stringstream package(d->file()->package());
  // Each package part is checked for keywords by itself, because each becomes a namespace. An
  // empty package gives no parts and leaves "::Outer". The leading "::" keeps the name from being
  // looked up inside the generated render namespace first.
  for (std::string part; std::getline(package, part, '.');) ns += "::" + ResolveKeyword(part);
  return ns + "::" + ResolveKeyword(name);
}

// The accessor of a field: its name in lower case.
std::string Accessor(const FieldDescriptor* f) {
  // Only the accessor is lowered; the JSON key is taken from the declared name elsewhere. A field
  // "pageSize" is read through pagesize() but written as "pageSize". For a keyword the added
  // underscore carries over into the derived names, such as set_class_.
  std::string name = f->name();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ResolveKeyword(name);
}

// Despite its name this is asked about fields of every kind, messages and repeated ones included;
// Covered then adds the test of the sub-message's type. Fields in a oneof or marked optional are
// turned away because the generated code decides by comparing the value with zero, which cannot
// tell a field set to zero from one never set.
bool ScalarCovered(const FieldDescriptor* f) {
  if (f->real_containing_oneof() || f->has_optional_keyword()) return false;
  if (f->is_map() || f->is_extension()) return false;
  return f->file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
}

// Messages of the file, nested ones included, map entries left out.
void Collect(const Descriptor* d, std::vector<const Descriptor*>& out) {
  // A map entry is the message protobuf makes up for a map field. The message holding the map is
  // itself ruled out by ScalarCovered, so nothing generated would call a renderer for the entry.
  if (d->options().map_entry()) return;
  out.push_back(d);
  // A message goes into the list before the ones nested in it, in declaration order. Generate
  // keeps this order, and the dispatch numbers are places in the list derived from it.
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
}

// The messages whose every field the renderer covers, found as a fixpoint: a message
// field counts only when its type is generated too.
std::set<const Descriptor*> Covered(const std::vector<const Descriptor*>& all) {
  // Starting from all messages and taking away the unfit ones lets a message that contains itself,
  // or two that contain each other, stay covered. Starting from none and adding would never admit
  // them.
  std::set<const Descriptor*> ok(all.begin(), all.end());
  for (bool changed = true; changed;) {
    changed = false;
    // Suppose A holds a B and B has a map field, with A first in the list. The first pass keeps A,
    // since B is still in the set, and then drops B; the second drops A; the third changes nothing
    // and ends the loop. Each pass but the last removes at least one message, so the loop ends.
    for (const Descriptor* d : all) {
      if (!ok.count(d)) continue;
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        // A sub-message from another file was never put in the set, so a field of such a type
        // rules out the message holding it.
        bool covered = ScalarCovered(f) && (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE ||
                                            ok.count(f->message_type()));
        if (!covered) {
          ok.erase(d);
          changed = true;
          break;
        }
      }
    }
  }
  return ok;
}

// Fields in number order.
std::vector<const FieldDescriptor*> Fields(const Descriptor* d) {
  // Descriptors list fields as declared, while the output is in number order. Numbers are unique
  // within a message, so the sort has one possible result and the generated text is stable from
  // run to run.
  std::vector<const FieldDescriptor*> fs;
  for (int i = 0; i < d->field_count(); ++i) fs.push_back(d->field(i));
  std::sort(fs.begin(), fs.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  return fs;
}

// A statement appending the fixed text `text`, its length known at compile time (appending
// a bare literal measures it on every call).
std::string AppendText(const std::string& text) {
  // The escapes are for the C++ literal alone, so the length comes from the unescaped text. For
  // the key of a field "id", the five characters quote, i, d, quote and colon, the literal holds
  // two backslashes more but the emitted length is 5.
  std::string lit;
  for (char c : text) {
    if (c == '"' || c == '\\') lit += '\\';
    lit += c;
  }
  return "out.append(\"" + lit + "\", " + std::to_string(text.size()) + ");";
}

// A statement writing the fixed text `text` to the wire renderers' output.
std::string WireLit(const std::string& text) {
  // No length is emitted here, unlike in AppendText: Out::Lit takes it from the size of the
  // literal's array, less the closing zero byte.
  std::string lit;
  for (char c : text) {
    if (c == '"' || c == '\\') lit += '\\';
    lit += c;
  }
  return "w.Lit(\"" + lit + "\");";
}

// Code that appends one value held in the C++ expression `v`, of the field's element type,
// zero values included (the caller decides whether a zero is written).
void Value(Printer& p, const FieldDescriptor* f, const std::string& v) {
  // The emitted lines expect a string named out in the surrounding function, and a return type
  // that can be made from a Status. Append (Status) and AppendDataField (optional Status) both
  // fit, so one generator serves both.
  Vars vars{{"v", v}};
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
      p.Print(vars, "::platform::json::AppendInt(out, $v$);\n");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      p.Print(vars, "::platform::json::AppendInt(out, static_cast<int>($v$));\n");
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
      p.Print(vars, "out += std::to_string($v$);\n");
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      p.Print(vars, "$v$ ? out.append(\"true\", 4) : out.append(\"false\", 5);\n");
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      // The width goes with the value because accessors of float fields give a float that is
      // widened on the call, and the writer is told which of the two types it came from.
      vars["is32"] = f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ? "true" : "false";
      p.Print(vars,
              "if (auto st = ::platform::json::AppendFloat(out, $v$, $is32$); !st) return st;\n");
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      p.Print(vars, "::platform::json::AppendString(out, $v$);\n");
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // This calls the Append overload for the sub-message's class. All overloads are declared in
      // the generated header, so messages may refer to each other in any order; Covered guarantees
      // that the overload exists.
      p.Print(vars, "if (auto st = Append(out, $v$); !st) return st;\n");
      break;
  }
}

// Code that appends a non-empty repeated field as a JSON array.
void List(Printer& p, const FieldDescriptor* f) {
  // The caller must have ruled out an empty list. Elements are written with a comma after each,
  // then the last comma becomes the bracket: "[4,5," turns into "[4,5]". With no elements that
  // last step would overwrite the opening bracket.
  p.Print("out += '[';\n");
  p.Print({{"a", Accessor(f)}}, "for (const auto& e : m.$a$()) {\n");
  p.Indent();
  Value(p, f, "e");
  p.Print("out += ',';\n");
  p.Outdent();
  p.Print("}\n");
  p.Print("out.back() = ']';\n");
}

// Code that appends `"name":value,` unless the field holds its zero value.
void Member(Printer& p, const FieldDescriptor* f) {
  Vars vars{{"a", Accessor(f)}, {"key", AppendText("\"" + f->name() + "\":")}};
  // A flag that is written at all is true, so key, value and comma join into one fixed text. For a
  // field "ok" that is a single append of 10 characters. Repeated flags take the list path, since
  // their false elements must be kept.
  if (!f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
    vars["member"] = AppendText("\"" + f->name() + "\":true,");
    p.Print(vars, "if (m.$a$()) $member$\n");
    return;
  }
  // Each kind gets its own test for being unset: size for lists, emptiness for strings and bytes,
  // presence for sub-messages, comparison with zero for enums and numbers. A sub-message that is
  // present but empty is therefore still written, as "{}".
  if (f->is_repeated()) {
    p.Print(vars, "if (m.$a$_size() > 0) {\n");
  } else {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        p.Print(vars, "if (!m.$a$().empty()) {\n");
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        p.Print(vars, "if (m.has_$a$()) {\n");
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        p.Print(vars, "if (static_cast<int>(m.$a$()) != 0) {\n");
        break;
      default:  // numbers; -0.0 counts as zero, NaN does not
        p.Print(vars, "if (m.$a$() != 0) {\n");
    }
  }
  p.Indent();
  p.Print(vars, "$key$\n");
  if (f->is_repeated()) {
    List(p, f);
  } else {
    Value(p, f, "m." + Accessor(f) + "()");
  }
  // The comma is written after each member without knowing whether another follows; the end of the
  // generated Append turns the last one into the closing brace.
  p.Print("out += ',';\n");
  p.Outdent();
  p.Print("}\n");
}

// Code that appends a field as the whole "data" value: an absent message or an empty list
// is null, a scalar is written even when it holds its zero value.
void DataField(Printer& p, const FieldDescriptor* f) {
  Vars vars{{"a", Accessor(f)}, {"name", f->name()}};
  // The generated function is a row of such tests, each returning once it has written its value. A
  // name that matches none of them reaches the final nullopt with the output untouched.
  p.Print(vars, "if (field == \"$name$\") {\n");
  p.Indent();
  if (f->is_repeated()) {
    // The empty case is split off both because it has to read null and because the code from List
    // needs at least one element.
    p.Print(vars, "if (m.$a$_size() == 0) {\n  out.append(\"null\", 4);\n} else {\n");
    p.Indent();
    List(p, f);
    p.Outdent();
    p.Print("}\n");
  } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    p.Print(vars, "if (!m.has_$a$()) {\n  out.append(\"null\", 4);\n} else {\n");
    p.Indent();
    Value(p, f, "m." + Accessor(f) + "()");
    p.Outdent();
    p.Print("}\n");
  } else {
    // There is no test for zero here, so an unset number gives 0 and an unset string gives a pair
    // of quotes.
    Value(p, f, "m." + Accessor(f) + "()");
  }
  p.Print("return ::platform::Status{};\n");
  p.Outdent();
  p.Print("}\n");
}

// ---------------------------------------------------------------------------------------
// Renderers from the wire: the same JSON written straight from a message's bytes.
//
// Per message X:
//   WireObject_X  renders one encoding of X in one pass, writing each field as it comes.
//                 A known field that comes again (a repeated one apart from its own run)
//                 or out of number order sends it to WireScan_X, from the start.
//   WireScan_X    gathers the fields of one or more encodings of X (a sub-message that
//                 came several times is their merge), last value winning, lists in
//                 arrival order, then writes them in number order.
//   WireDecode_X  decodes a whole X with one field rendered as the "data" value, storing
//                 every other field in the message.

// How a field's value is read off the wire.
enum class Read { kVarint, kFixed32, kFixed64, kDelimited };

// Sorts the field types by the form their values have on the wire, which decides the reader to
// call, the tag to match and whether a packed form exists. The default takes the varint types: the
// int, uint and sint types of both widths, bool and enum.
Read ReadOf(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return Read::kFixed32;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return Read::kFixed64;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return Read::kDelimited;
    default:
      return Read::kVarint;
  }
}

// Gives the low three bits of the field's tag. They are those of an unpacked value; the packed
// form of a repeated number uses 2 whatever its elements are, and callers pass that 2 to TagOf
// themselves.
int WireTypeOf(Read r) {
  switch (r) {
    case Read::kVarint:
      return 0;
    case Read::kFixed64:
      return 1;
    case Read::kDelimited:
      return 2;
    case Read::kFixed32:
      return 5;
  }
  // All four enumerators have returned above; this line just gives the function a value at its
  // end.
  return 0;
}

std::string ReadFn(Read r) {
  switch (r) {
    case Read::kFixed32:
      return "wire::ReadFixed32";
    case Read::kFixed64:
      return "wire::ReadFixed64";
    // Delimited values also land here. WireScan asks for the reader of every field when it fills
    // its variables, but the code it prints for strings and sub-messages goes through ReadValue
    // and never uses the answer.
    default:
      return "wire::ReadVarint";
  }
}

// Flags and enums count as numbers here, being varints. What is left is strings, bytes and
// sub-messages, whose raw form is a view of bytes rather than a 64-bit word.
bool Numeric(const FieldDescriptor* f) { return ReadOf(f) != Read::kDelimited; }

// Gives the tag as the decimal text of a case label: field 1 as a varint is 8, field 2 delimited
// is 18. The shift is unsigned because the largest field number, 536870911, gives 4294967288,
// which fits 32 unsigned bits but not a signed int.
std::string TagOf(const FieldDescriptor* f, int wire_type) {
  return std::to_string((static_cast<uint32_t>(f->number()) << 3) |
                        static_cast<uint32_t>(wire_type));
}

// The field's value from its raw wire value `raw` (a varint or fixed-width bits), as the
// generated parser would store it.
std::string Typed(const FieldDescriptor* f, const std::string& raw) {
  // The readers hand over 64 bits whatever the type, so narrow types are cut down here. An int32
  // of -1 arrives as ten varint bytes with all 64 bits set and becomes -1 again; a sint32 holding
  // raw 3 becomes -2 through ZigZag32.
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
      return "static_cast<int32_t>(" + raw + ")";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return "static_cast<int64_t>(" + raw + ")";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return "static_cast<uint32_t>(" + raw + ")";
    case FieldDescriptor::TYPE_SINT32:
      return "wire::ZigZag32(" + raw + ")";
    case FieldDescriptor::TYPE_SINT64:
      return "wire::ZigZag64(" + raw + ")";
    case FieldDescriptor::TYPE_SFIXED32:
      return "static_cast<int32_t>(static_cast<uint32_t>(" + raw + "))";
    case FieldDescriptor::TYPE_BOOL:
      // The test looks at all 64 bits, so a varint of 4294967296 is true although its low 32 bits
      // are zero. The parentheses let the text stand inside a larger expression.
      return "(" + raw + " != 0)";
    case FieldDescriptor::TYPE_FLOAT:
      return "wire::AsFloat(" + raw + ")";
    case FieldDescriptor::TYPE_DOUBLE:
      return "wire::AsDouble(" + raw + ")";
    default:  // uint64, fixed64
      return raw;
  }
}

// The value for the field's setter.
std::string SetterValue(const FieldDescriptor* f, const std::string& raw) {
  // Setters of enum fields take the enum's own type, so the number needs a cast that other types
  // do without. The type's name is put together as ClassName does it, with enclosing messages
  // joined by underscores; an enum may come from another file, hence its own file's package.
  if (f->type() == FieldDescriptor::TYPE_ENUM) {
    std::string name = f->enum_type()->name();
    for (const Descriptor* c = f->enum_type()->containing_type(); c; c = c->containing_type()) {
      name = c->name() + "_" + name;
    }
    std::string ns;
    std::stringstream package(f->enum_type()->file()->package());
    for (std::string part; std::getline(package, part, '.');) ns += "::" + ResolveKeyword(part);
    return "static_cast<" + ns + "::" + ResolveKeyword(name) + ">(" + Typed(f, raw) + ")";
  }
  return Typed(f, raw);
}

// Like ClassName but without namespace or keyword handling: the result is used behind a prefix
// such as WireObject_, so it cannot be a keyword, and the functions live in the generated file's
// own unnamed namespace.
std::string WireName(const Descriptor* d) {
  std::string name = d->name();
  for (const Descriptor* p = d->containing_type(); p; p = p->containing_type()) {
    name = p->name() + "_" + name;
  }
  return name;
}

// Code that appends one element value: `v` is the typed value of a number, or the bytes
// of a string or of a sub-message's encoding.
void WireValue(Printer& p, const FieldDescriptor* f, const std::string& v) {
  // The emitted lines need w, and for sub-messages depth, in the surrounding function, which must
  // return bool. False means that the bytes do not decode. A NaN or infinite float does not return
  // at all: Out notes it and the rendering goes on, so that malformed bytes further along are
  // still found.
  Vars vars{{"v", v}};
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
      p.Print(vars, "w.Int($v$);\n");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      p.Print(vars, "w.Int(static_cast<int>($v$));\n");
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
      p.Print(vars, "w.Uint($v$);\n");
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      p.Print(vars, "w.Bool($v$);\n");
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      p.Print(vars, "w.Float($v$, true);\n");
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      p.Print(vars, "w.Float($v$, false);\n");
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      // Both types share one C++ type but not one rule: a string that is not UTF-8 makes the whole
      // message fail to decode, while a bytes field is written with replacement characters.
      if (f->type() == FieldDescriptor::TYPE_STRING) {
        p.Print(vars, "if (!w.Text($v$)) return false;\n");
      } else {
        p.Print(vars, "w.Bytes($v$);\n");
      }
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      vars["x"] = WireName(f->message_type());
      // The depth goes up by one per level and is checked by the function called, so a chain of
      // nested messages is cut off at kMaxDepth.
      p.Print(vars, "if (!WireObject_$x$(w, $v$, depth + 1)) return false;\n");
      break;
  }
}

// Code that renders the parts `parts` (a vector) of a sub-message field at depth+1.
void WireParts(Printer& p, const FieldDescriptor* f, const std::string& parts,
               const std::string& depth) {
  // A sub-message that came once can take the one-pass renderer; several occurrences must be
  // merged, which WireScan does over all the parts. The vector must not be empty, since anything
  // but a size of 1 goes to the scan; callers test for that first.
  p.Print({{"x", WireName(f->message_type())}, {"v", parts}, {"d", depth}},
          "if (!($v$.size() == 1 ? WireObject_$x$(w, $v$[0], $d$)\n"
          "                      : WireScan_$x$(w, $v$.data(), $v$.size(), $d$))) {\n"
          "  return false;\n"
          "}\n");
}

// Reads a packed run of numbers from `v` into `raw`, one at a time, running `body`.
void PackedLoop(Printer& p, const FieldDescriptor* f, const std::function<void()>& body) {
  // Expects the run in a view named v. For fixed-width elements a length that leaves a remainder
  // is refused before any element is handled: 10 bytes cannot hold 4-byte values.
  Read r = ReadOf(f);
  if (r == Read::kFixed32) p.Print("if (v.size() % 4 != 0) return false;\n");
  if (r == Read::kFixed64) p.Print("if (v.size() % 8 != 0) return false;\n");
  // Reads are bounded by the end of the run rather than of the message, so a varint cut off by the
  // run's length fails instead of borrowing bytes from the next field. An empty run is valid and
  // executes the body zero times.
  p.Print({{"read", ReadFn(r)}},
          "for (const char *q = v.data(), *const qe = q + v.size(); q < qe;) {\n"
          "  uint64_t raw;\n"
          "  if (!$read$(q, qe, raw)) return false;\n");
  p.Indent();
  body();
  p.Outdent();
  p.Print("}\n");
}

// Code that reads the value of a field whose tag has been read, into `raw` (numbers) or
// `v` (bytes).
void ReadValue(Printer& p, const FieldDescriptor* f) {
  // The printed code reads from p up to end and moves p past the value. Its variables have fixed
  // names, which is why each case of the generated switches opens a block of its own.
  if (Numeric(f)) {
    p.Print({{"read", ReadFn(ReadOf(f))}},
            "uint64_t raw;\n"
            "if (!$read$(p, end, raw)) return false;\n");
  } else {
    p.Print(
        "std::string_view v;\n"
        "if (!wire::ReadDelimited(p, end, v)) return false;\n");
  }
}

// Prints the one-pass renderer. Its state is last, which proves that fields arrive in rising
// number order, and open, which tells whether an array still awaits its bracket. As long as the
// order holds, bytes can be turned into text at once; when it breaks, the text is dropped and
// WireScan begins again from the same input.
void WireObject(Printer& p, const Descriptor* d) {
  std::vector<const FieldDescriptor*> fields = Fields(d);
  bool any = !fields.empty();
  bool any_repeated = std::any_of(fields.begin(), fields.end(),
                                  [](const FieldDescriptor* f) { return f->is_repeated(); });
  p.Print({{"x", WireName(d)}},
          "bool WireObject_$x$(wire::Out& w, std::string_view in, int depth) {\n");
  p.Indent();
  // The outer message has depth 0, so level 100 is still accepted and 101 is refused. Malformed
  // input thus cannot drive the recursion deeper than that.
  p.Print("if (depth > wire::kMaxDepth) return false;\n");
  // Taken before the opening brace, so that going back to it removes everything this call wrote
  // and leaves the enclosing message's text alone.
  if (any) p.Print("const size_t mark = w.size();\n");
  p.Print(
      "const char* p = in.data();\n"
      "const char* const end = p + in.size();\n"
      "w.Char('{');\n");
  if (any) p.Print("uint32_t last = 0;  // the number of the last known field met\n");
  if (any_repeated) p.Print("uint32_t open = 0;  // the repeated field whose array is open\n");
  p.Print(
      "while (p < end) {\n"
      "  uint32_t tag;\n"
      "  if (!wire::ReadTag(p, end, tag)) return false;\n"
      "  switch (tag) {\n");
  p.Indent();
  p.Indent();
  // The last element left a comma behind, so the bracket replaces it and a new comma follows for
  // the member: "[4,5," becomes "[4,5],". The text is empty for a message without repeated fields,
  // which has no variable open.
  const std::string close =
      any_repeated ? "if (open != 0) {\n  w.Back() = ']';\n  w.Char(',');\n  open = 0;\n}\n" : "";
  for (const FieldDescriptor* f : fields) {
    Vars vars{{"n", std::to_string(f->number())},
              {"name", f->name()},
              {"key", WireLit("\"" + f->name() + "\":")},
              {"tag", TagOf(f, WireTypeOf(ReadOf(f)))}};
    p.Print(vars, "case $tag$: {  // $name$\n");
    p.Indent();
    if (!f->is_repeated()) {
      // Equality counts too, because the last value wins and the earlier one may already be
      // written. If field 3 comes as 5 and then as 0, the 5 must vanish again. For the same reason
      // last is updated even when a zero value writes nothing.
      p.Print(vars, "if (last >= $n$) goto reorder;\n");
      p.Print(close.c_str());
      p.Print(vars, "last = $n$;\n");
      ReadValue(p, f);
      if (f->type() == FieldDescriptor::TYPE_BOOL) {
        p.Print({{"member", WireLit("\"" + f->name() + "\":true,")}}, "if (raw != 0) $member$\n");
      } else if (Numeric(f)) {
        // The comparison is made on the typed value, not on the raw word: an int32 sent as
        // 4294967296 is cut to 0 and must be left out, as it would be after parsing.
        p.Print(vars, ("const auto x = " + Typed(f, "raw") + ";\nif (x != 0) {\n").c_str());
        p.Indent();
        p.Print(vars, "$key$\n");
        WireValue(p, f, "x");
        p.Print("w.Char(',');\n");
        p.Outdent();
        p.Print("}\n");
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        p.Print("if (!v.empty()) {\n");
        p.Indent();
        p.Print(vars, "$key$\n");
        WireValue(p, f, "v");
        p.Print("w.Char(',');\n");
        p.Outdent();
        p.Print("}\n");
      } else {
        // A sub-message's arrival is its presence, so there is no emptiness test: a zero-length
        // encoding is written as "{}".
        p.Print(vars, "$key$\n");
        WireValue(p, f, "v");
        p.Print("w.Char(',');\n");
      }
    } else {
      // Prints the code for one element, used for a single value and inside a packed run alike.
      // Key and bracket are written when the first element appears, not when the tag does, so a
      // field that came only as empty packed runs leaves no trace in the object.
      auto element = [&](const std::string& value) {
        p.Print(vars, "if (open != $n$) {\n  $key$\n  w.Char('[');\n  open = $n$;\n}\n");
        WireValue(p, f, value);
        p.Print("w.Char(',');\n");
      };
      // Shifts each line of the closing code by two spaces, as it is printed inside the braces of
      // the if below.
      std::string indented;
      for (size_t i = 0; i < close.size(); ++i) {
        if (i == 0 || close[i - 1] == '\n') indented += "  ";
        indented += close[i];
      }
      // Unlike for single fields, equality is allowed, since elements of one list follow each
      // other under the same number. Numbers 1, 1, 2 pass straight through; in 1, 1, 2, 1 the last
      // one finds last at 2 and goes to reorder. Unknown fields do not touch last, so they may sit
      // between elements.
      const std::string enter =
          "if (last > $n$) goto reorder;\nif (last < $n$) {\n" + indented + "  last = $n$;\n}\n";
      p.Print(vars, enter.c_str());
      ReadValue(p, f);
      element(Numeric(f) ? Typed(f, "raw") : "v");
      p.Print("break;\n");
      p.Outdent();
      p.Print("}\n");
      if (Numeric(f)) {  // the packed form
        // Repeated numbers are accepted in both forms whichever the schema prefers, and the two
        // may be mixed within one list. For a varint field 3 the tags are 24 and 26.
        vars["tag"] = TagOf(f, 2);
        p.Print(vars, "case $tag$: {  // $name$, packed\n");
        p.Indent();
        p.Print(vars, enter.c_str());
        p.Print(
            "std::string_view v;\n"
            "if (!wire::ReadDelimited(p, end, v)) return false;\n");
        PackedLoop(p, f, [&] { element(Typed(f, "raw")); });
      } else {
        // The case of a repeated string or sub-message was already closed above. Numbers have
        // opened a second case for the packed form, which the shared lines below close.
        continue;
      }
    }
    p.Print("break;\n");
    p.Outdent();
    p.Print("}\n");
  }
  // Also catches a known number that came with an unexpected wire type, since the cases match
  // whole tags. SkipField still checks the skipped bytes.
  p.Print(
      "default:\n"
      "  if (!wire::SkipField(tag, p, end, depth)) return false;\n");
  p.Outdent();
  p.Outdent();
  p.Print("  }\n}\n");
  // The last array may still be open when the input ends. Its trailing comma is then what Close
  // turns into the brace.
  if (any_repeated) p.Print("if (open != 0) {\n  w.Back() = ']';\n  w.Char(',');\n}\n");
  p.Print(
      "w.Close('}');\n"
      "return true;\n");
  if (any) {
    // The label is printed one level further out and the indent restored afterwards, to balance
    // the Outdent that follows. It stands behind the return, so it is reached by goto alone.
    // Rewind also forgets a float failure met in the dropped text; the scan meets it again if that
    // value is still the one to write.
    p.Outdent();
    p.Print({{"x", WireName(d)}},
            "reorder:\n"
            "  // A field came again or out of number order: gathered first, then written.\n"
            "  w.Rewind(mark);\n"
            "  return WireScan_$x$(w, &in, 1, depth);\n");
    p.Indent();
  }
  p.Outdent();
  p.Print("}\n\n");
}

// Prints the two-phase renderer: first it gathers values from all the parts, then it writes them
// by field number. As the variables live across the loop over the parts, reading several encodings
// one after the other has the effect of merging them. It accepts any field order, so it never
// falls back further.
void WireScan(Printer& p, const Descriptor* d) {
  std::vector<const FieldDescriptor*> fields = Fields(d);
  p.Print({{"x", WireName(d)}},
          "bool WireScan_$x$(wire::Out& w, const std::string_view* parts, size_t n, int depth) "
          "{\n");
  p.Indent();
  // Checked here as well as in WireObject, because WireParts and the decoder call this function
  // directly one level down.
  p.Print("if (depth > wire::kMaxDepth) return false;\n");
  for (const FieldDescriptor* f : fields) {
    // The variables are named by field number, so no field name can clash with a keyword or with
    // the locals w, n, i and p.
    Vars vars{{"n", std::to_string(f->number())}};
    if (f->is_repeated()) {
      // Numbers are kept as raw words and views point into the input, so nothing is converted or
      // copied until the writing phase; the input bytes must stay in place until then.
      p.Print(vars, Numeric(f) ? "std::vector<uint64_t> f$n$;\n"
                               : "std::vector<std::string_view> f$n$;\n");
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      p.Print(vars, "std::vector<std::string_view> f$n$;  // each time it came: merged\n");
    } else if (Numeric(f)) {
      p.Print(vars, "uint64_t f$n$ = 0;\n");
    } else {
      p.Print(vars, "std::string_view f$n$;\n");
    }
  }
  p.Print(
      "for (size_t i = 0; i < n; ++i) {\n"
      "  const char* p = parts[i].data();\n"
      "  const char* const end = p + parts[i].size();\n"
      "  while (p < end) {\n"
      "    uint32_t tag;\n"
      "    if (!wire::ReadTag(p, end, tag)) return false;\n"
      "    switch (tag) {\n");
  p.Indent();
  p.Indent();
  p.Indent();
  // Checked while gathering although Text checks again when writing: a value that a later one
  // replaces is never written, yet bad UTF-8 in it must still refuse the message.
  const std::string utf8 = "if (!::platform::json::IsUtf8(v)) return false;\n";
  for (const FieldDescriptor* f : fields) {
    Vars vars{{"n", std::to_string(f->number())},
              {"name", f->name()},
              {"read", ReadFn(ReadOf(f))},
              {"tag", TagOf(f, WireTypeOf(ReadOf(f)))}};
    bool check = f->type() == FieldDescriptor::TYPE_STRING;
    p.Print(vars, "case $tag$: {  // $name$\n");
    p.Indent();
    if (Numeric(f) && !f->is_repeated()) {
      // The reader stores straight into the field's variable, so a later occurrence overwrites an
      // earlier one and the last value wins.
      p.Print(vars, "if (!$read$(p, end, f$n$)) return false;\n");
    } else if (Numeric(f)) {
      p.Print(vars,
              "uint64_t raw;\n"
              "if (!$read$(p, end, raw)) return false;\n"
              "f$n$.push_back(raw);\n");
    } else {
      ReadValue(p, f);
      if (check) p.Print(utf8.c_str());
      // Single sub-messages are collected like lists, since their occurrences are merged; a single
      // string or bytes field keeps just the latest.
      p.Print(vars, f->is_repeated() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE
                        ? "f$n$.push_back(v);\n"
                        : "f$n$ = v;\n");
    }
    p.Print("break;\n");
    p.Outdent();
    p.Print("}\n");
    if (Numeric(f) && f->is_repeated()) {
      vars["tag"] = TagOf(f, 2);
      p.Print(vars, "case $tag$: {  // $name$, packed\n");
      p.Indent();
      p.Print(
          "std::string_view v;\n"
          "if (!wire::ReadDelimited(p, end, v)) return false;\n");
      // Packed and single elements go into the same vector in the order they came, which is the
      // order of the list.
      PackedLoop(p, f, [&] { p.Print(vars, "f$n$.push_back(raw);\n"); });
      p.Print("break;\n");
      p.Outdent();
      p.Print("}\n");
    }
  }
  p.Print(
      "default:\n"
      "  if (!wire::SkipField(tag, p, end, depth)) return false;\n");
  p.Outdent();
  p.Outdent();
  p.Outdent();
  p.Print("    }\n  }\n}\n");
  // From here on this level's tags and lengths have all been read. The insides of sub-messages are
  // first decoded while they are written, so a false result can still come out of the lines below.
  p.Print("w.Char('{');\n");
  for (const FieldDescriptor* f : fields) {
    Vars vars{{"n", std::to_string(f->number())},
              {"f", "f" + std::to_string(f->number())},
              {"key", WireLit("\"" + f->name() + "\":")}};
    if (f->is_repeated()) {
      // Nonempty is settled first, so at least one element has left a comma for the bracket to
      // replace. Zero elements are written too, as zeros are dropped from single fields only.
      p.Print(vars,
              "if (!$f$.empty()) {\n  $key$\n  w.Char('[');\n  for (const auto& e : $f$) {\n");
      p.Indent();
      p.Indent();
      WireValue(p, f, Numeric(f) ? Typed(f, "e") : "e");
      p.Print("w.Char(',');\n");
      p.Outdent();
      p.Print("}\nw.Back() = ']';\nw.Char(',');\n");
      p.Outdent();
      p.Print("}\n");
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The vector holds one view per occurrence, so nonempty means present, even if each of those
      // views is empty.
      p.Print(vars, "if (!$f$.empty()) {\n  $key$\n");
      p.Indent();
      WireParts(p, f, "f" + std::to_string(f->number()), "depth + 1");
      p.Print("w.Char(',');\n");
      p.Outdent();
      p.Print("}\n");
    } else if (f->type() == FieldDescriptor::TYPE_BOOL) {
      p.Print({{"f", "f" + std::to_string(f->number())},
               {"member", WireLit("\"" + f->name() + "\":true,")}},
              "if ($f$ != 0) $member$\n");
    } else if (Numeric(f)) {
      p.Print(vars, ("if (const auto x = " + Typed(f, "f" + std::to_string(f->number())) +
                     "; x != 0) {\n  $key$\n")
                        .c_str());
      p.Indent();
      WireValue(p, f, "x");
      p.Print("w.Char(',');\n");
      p.Outdent();
      p.Print("}\n");
    } else {
      p.Print(vars, "if (!$f$.empty()) {\n  $key$\n");
      p.Indent();
      WireValue(p, f, "f" + std::to_string(f->number()));
      p.Print("w.Char(',');\n");
      p.Outdent();
      p.Print("}\n");
    }
  }
  p.Print(
      "w.Close('}');\n"
      "return true;\n");
  p.Outdent();
  p.Print("}\n\n");
}

// Prints the decoder behind DecodeWithDataField. One pass splits the fields: the one numbered want
// goes to w, the others into m. As just one field is ever written to w, the order of the fields
// does not matter and no fallback to a scan of this level is needed.
void WireDecode(Printer& p, const Descriptor* d) {
  std::vector<const FieldDescriptor*> fields = Fields(d);
  // These flags keep the generated function from declaring variables that no case of its message
  // would use.
  auto has = [&](auto pred) { return std::any_of(fields.begin(), fields.end(), pred); };
  bool numbers = has([](auto* f) { return !f->is_repeated() && Numeric(f); });
  bool texts = has([](auto* f) {
    return !f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
  });
  bool messages = has([](auto* f) {
    return !f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
  });
  bool lists = has([](auto* f) { return f->is_repeated(); });
  p.Print({{"x", WireName(d)}, {"c", ClassName(d)}},
          "bool WireDecode_$x$(wire::Out& w, std::string_view in, uint32_t want, $c$& m) {\n");
  p.Indent();
  if (texts) p.Print("const size_t mark = w.size();\n");
  // A decoder is run for outer messages only, so its depth is fixed at 0; the name exists because
  // the lines printed by WireValue refer to it.
  p.Print(
      "const char* p = in.data();\n"
      "const char* const end = p + in.size();\n"
      "const int depth = 0;\n");
  if (numbers) p.Print("uint64_t data_raw = 0;  // a number as \"data\": its last value\n");
  if (texts || messages) p.Print("bool seen = false;  // the \"data\" field came\n");
  if (messages) {
    p.Print(
        "// A sub-message as \"data\": where it came (more than once: the parts to merge).\n"
        "std::string_view first;\n"
        "std::vector<std::string_view> parts;\n");
  }
  if (lists) p.Print("bool open = false;  // a list as \"data\": its array is open\n");
  p.Print(
      "while (p < end) {\n"
      "  uint32_t tag;\n"
      "  if (!wire::ReadTag(p, end, tag)) return false;\n"
      "  switch (tag) {\n");
  p.Indent();
  p.Indent();
  for (const FieldDescriptor* f : fields) {
    Vars vars{{"n", std::to_string(f->number())},
              {"name", f->name()},
              {"a", Accessor(f)},
              {"tag", TagOf(f, WireTypeOf(ReadOf(f)))}};
    bool check = f->type() == FieldDescriptor::TYPE_STRING;
    bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (message) vars["x"] = WireName(f->message_type());
    // Stores a sub-message kept in `m` once its bytes are known to decode at its depth.
    const std::string checked_sub =
        "std::string scratch;\n"
        "wire::Out check(scratch);\n"
        "if (!WireObject_$x$(check, v, depth + 1)) return false;\n";
    p.Print(vars, "case $tag$: {  // $name$\n");
    p.Indent();
    ReadValue(p, f);
    if (!f->is_repeated()) {
      if (Numeric(f)) {
        // The wanted number is held back until the loop ends, since a later occurrence replaces
        // it.
        p.Print(vars, ("if (want == $n$) {\n  data_raw = raw;\n} else {\n  m.set_$a$(" +
                       SetterValue(f, "raw") + ");\n}\n")
                          .c_str());
      } else if (!message) {
        p.Print(vars, "if (want == $n$) {\n");
        p.Indent();
        // Text is written as it comes, so an earlier value has to be taken out again. The mark is
        // the start of the data value, because nothing else writes to w when this field is the
        // wanted one.
        p.Print("w.Rewind(mark);  // the last one wins\nseen = true;\n");
        WireValue(p, f, "v");
        p.Outdent();
        p.Print("} else {\n");
        p.Indent();
        // The kept fields do not pass through Text, so their UTF-8 is checked here; bytes fields
        // are taken as they are.
        if (check) p.Print("if (!::platform::json::IsUtf8(v)) return false;\n");
        p.Print(vars, "m.mutable_$a$()->assign(v.data(), v.size());\n");
        p.Outdent();
        p.Print("}\n");
      } else {
        // The usual single occurrence is held in first without touching the vector. A second one
        // moves first into parts and joins it there, so parts is either empty or holds two or more
        // in arrival order. Rendering waits for the end of input, when all the parts to merge are
        // known.
        p.Print(vars, ("if (want == $n$) {\n"
                       "  if (!seen) {\n"
                       "    first = v;\n"
                       "    seen = true;\n"
                       "  } else {\n"
                       "    if (parts.empty()) parts.push_back(first);\n"
                       "    parts.push_back(v);\n"
                       "  }\n"
                       "} else {\n" +
                       checked_sub +
                       "if (!m.mutable_$a$()->MergeFromString(std::string(v))) return false;\n"
                       "}\n")
                          .c_str());
      }
    } else {
      auto element = [&](const std::string& value) {
        p.Print(vars, "if (want == $n$) {\n");
        p.Indent();
        // The separator goes before the element here, so there is no trailing comma to replace: 4
        // and 5 give "[4", then ",5", and the bracket is added after the loop.
        p.Print("w.Char(open ? ',' : '[');\nopen = true;\n");
        WireValue(p, f, value);
        p.Outdent();
        p.Print("} else {\n");
        p.Indent();
        if (Numeric(f)) {
          p.Print(vars, ("m.add_$a$(" + SetterValue(f, "raw") + ");\n").c_str());
        } else if (!message) {
          if (check) p.Print("if (!::platform::json::IsUtf8(v)) return false;\n");
          p.Print(vars, "m.add_$a$()->assign(v.data(), v.size());\n");
        } else {
          // Each occurrence is an element of its own, so it is parsed into a fresh message rather
          // than merged. The size fits an int because ReadDelimited refuses lengths near INT_MAX.
          p.Print(vars, (checked_sub +
                         "if (!m.add_$a$()->ParseFromArray(v.data(), static_cast<int>(v.size()))) "
                         "{\n"
                         "  return false;\n"
                         "}\n")
                            .c_str());
        }
        p.Outdent();
        p.Print("}\n");
      };
      element(Numeric(f) ? Typed(f, "raw") : "v");
      // Closes the case for single values and opens the one for the packed form; the lines after
      // the branch close whichever case is open.
      if (Numeric(f)) {
        p.Print("break;\n");
        p.Outdent();
        p.Print("}\n");
        vars["tag"] = TagOf(f, 2);
        p.Print(vars, "case $tag$: {  // $name$, packed\n");
        p.Indent();
        p.Print(
            "std::string_view v;\n"
            "if (!wire::ReadDelimited(p, end, v)) return false;\n");
        PackedLoop(p, f, [&] { element(Typed(f, "raw")); });
      }
    }
    p.Print("break;\n");
    p.Outdent();
    p.Print("}\n");
  }
  p.Print(
      "default:\n"
      "  if (!wire::SkipField(tag, p, end, depth)) return false;\n");
  p.Outdent();
  p.Outdent();
  p.Print("  }\n}\n");
  // The "data" value itself: a number or a flag even when zero, a text even when empty,
  // null for an absent sub-message or an empty list.
  p.Print("switch (want) {\n");
  p.Indent();
  for (const FieldDescriptor* f : fields) {
    Vars vars{{"n", std::to_string(f->number())}};
    p.Print(vars, "case $n$:\n");
    p.Indent();
    if (f->is_repeated()) {
      // The flag open is set by the first element, so a field that came only as empty packed runs
      // gives null, like one that never came.
      p.Print("if (open) {\n  w.Char(']');\n} else {\n  w.Lit(\"null\");\n}\n");
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      p.Print("if (!seen) {\n  w.Lit(\"null\");\n} else if (parts.empty()) {\n");
      p.Indent();
      p.Print({{"x", WireName(f->message_type())}},
              "if (!WireObject_$x$(w, first, depth + 1)) return false;\n");
      p.Outdent();
      p.Print("} else {\n");
      p.Indent();
      p.Print({{"x", WireName(f->message_type())}},
              "if (!WireScan_$x$(w, parts.data(), parts.size(), depth + 1)) return false;\n");
      p.Outdent();
      p.Print("}\n");
    } else if (Numeric(f)) {
      // With no occurrence data_raw is still 0, which gives 0, or false for a flag.
      WireValue(p, f, Typed(f, "data_raw"));
    } else {
      // A text that came has already been written inside the loop; what is missing is the empty
      // string for one that did not.
      p.Print("if (!seen) w.Lit(\"\\\"\\\"\");\n");
    }
    p.Print("break;\n");
    p.Outdent();
  }
  p.Outdent();
  p.Print("}\nreturn true;\n");
  p.Outdent();
  p.Print("}\n\n");
}

// Prints the declarations for WireSource's definitions, so the two must change together.
// DecodeWithDataField is overloaded on the message class, which lets a caller that knows its type
// skip the dispatch by Which.
void WireHeader(Printer& p, const std::vector<const Descriptor*>& gen) {
  p.Print(
      "\n// The same renderings straight from a message's bytes, without the message: bytes\n"
      "// that protobuf's parser refuses are refused (`decoded` false), and what decodes is\n"
      "// written byte for byte as the functions above write the parsed message.\n"
      "//\n"
      "// `bytes` decoded as the type of `m`, with `field` rendered into `data` as the whole\n"
      "// \"data\" value (as AppendDataField would) and every other field stored in `m` (as\n"
      "// MergeFromString would). nullopt when the type has no field of that name.\n");
  for (const Descriptor* d : gen) {
    p.Print({{"c", ClassName(d)}},
            "std::optional<::platform::rpc::WireResult> DecodeWithDataField(\n"
            "    std::string_view bytes, std::string_view field, $c$& m, std::string& data);\n");
  }
  p.Print(
      "\n// For the tests: `bytes` decoded as a message of `type` and rendered whole (as\n"
      "// AppendKnown would), and DecodeWithDataField for a message of any type; nullopt when\n"
      "// the type is none of the above.\n"
      "std::optional<::platform::rpc::WireResult> AppendKnownFromWire(\n"
      "    std::string& out, std::string_view bytes, const ::google::protobuf::Descriptor* "
      "type);\n"
      "std::optional<::platform::rpc::WireResult> DecodeKnownWithDataField(\n"
      "    std::string_view bytes, std::string_view field, ::google::protobuf::Message& m,\n"
      "    std::string& data);\n\n");
}

// Prints the functions that work from bytes. It has to follow the printing of Which in the same
// source, as DecodeKnownWithDataField calls it.
void WireSource(Printer& p, const std::vector<const Descriptor*>& gen) {
  p.Print(
      "// Renderers from the wire. WireObject_X writes an encoding of X in one pass, each\n"
      "// field as it comes; a known field that comes again (a repeated one apart from its\n"
      "// own run) or out of number order hands it to WireScan_X, which gathers the fields\n"
      "// of one or more encodings (a sub-message that came several times is their merge)\n"
      "// before writing them in number order. WireDecode_X decodes a whole X with one\n"
      "// field rendered as \"data\" and the others stored in the message.\n"
      "namespace wire = ::platform::rpc::wire;\n\n"
      "namespace {\n\n");
  for (const Descriptor* d : gen) {
    // Declared ahead of all the bodies because the renderers call each other, and messages may
    // contain themselves or one another. A message may leave one of its two functions without a
    // caller, hence the attribute.
    p.Print({{"x", WireName(d)}},
            "[[maybe_unused]] bool WireObject_$x$(wire::Out& w, std::string_view in, int depth);\n"
            "[[maybe_unused]] bool WireScan_$x$(wire::Out& w, const std::string_view* parts,\n"
            "                                   size_t n, int depth);\n");
  }
  p.Print("\n");
  for (const Descriptor* d : gen) {
    WireObject(p, d);
    WireScan(p, d);
    // A message without fields can have no data field, so no decoder is printed and its
    // DecodeWithDataField below simply answers nullopt.
    if (d->field_count() > 0) WireDecode(p, d);
  }
  p.Print("}  // namespace\n\n");
  for (const Descriptor* d : gen) {
    p.Print({{"c", ClassName(d)}},
            "std::optional<::platform::rpc::WireResult> DecodeWithDataField(\n"
            "    std::string_view bytes, std::string_view field, $c$& m, std::string& data) {\n");
    p.Indent();
    if (d->field_count() == 0) {
      p.Print("(void)bytes;\n(void)field;\n(void)m;\n(void)data;\nreturn std::nullopt;\n");
    } else {
      p.Print("uint32_t want;\n");
      bool first = true;
      // Turns the name into a field number once, so that the decoder compares integers. An unknown
      // name returns before anything is read or written.
      for (const FieldDescriptor* f : Fields(d)) {
        p.Print({{"name", f->name()},
                 {"n", std::to_string(f->number())},
                 {"else", first ? "" : "} else "}},
                "$else$if (field == \"$name$\") {\n  want = $n$;\n");
        first = false;
      }
      p.Print("} else {\n  return std::nullopt;\n}\n");
      // The size is a first reservation and not a limit: 100 bytes reserve room for 264, and Out
      // grows past that if needed. When decoding fails, the default result says decoded false and
      // the caller must not use what data or m hold.
      p.Print({{"x", WireName(d)}},
              "// JSON takes up to about twice the room of the wire form.\n"
              "wire::Out w(data, 2 * bytes.size() + 64);\n"
              "if (!WireDecode_$x$(w, bytes, want, m)) return ::platform::rpc::WireResult{};\n"
              "return ::platform::rpc::WireResult{true, w.Finish()};\n");
    }
    p.Outdent();
    p.Print("}\n\n");
  }
  p.Print(
      "std::optional<::platform::rpc::WireResult> AppendKnownFromWire(\n"
      "    std::string& out, std::string_view bytes, const ::google::protobuf::Descriptor* "
      "type) {\n");
  p.Indent();
  p.Print("wire::Out w(out, 2 * bytes.size() + 64);\nbool decoded;\n");
  // Comparing descriptors is enough here, as the type merely selects a renderer and no object is
  // cast. Each round ends in an open else, which the next if or the final block completes.
  for (const Descriptor* d : gen) {
    p.Print({{"x", WireName(d)}, {"c", ClassName(d)}},
            "if (type == $c$::descriptor()) {\n"
            "  decoded = WireObject_$x$(w, bytes, 0);\n"
            "} else ");
  }
  p.Print(
      "{\n"
      "  (void)bytes;\n"
      "  return std::nullopt;\n"
      "}\n"
      "if (!decoded) return ::platform::rpc::WireResult{};\n"
      "return ::platform::rpc::WireResult{true, w.Finish()};\n");
  p.Outdent();
  p.Print("}\n\n");
  p.Print(
      "std::optional<::platform::rpc::WireResult> DecodeKnownWithDataField(\n"
      "    std::string_view bytes, std::string_view field, ::google::protobuf::Message& m,\n"
      "    std::string& data) {\n");
  p.Indent();
  // With no generated messages the switch has no cases and these parameters would go unused. The
  // message m is not listed, since Which still takes it.
  if (gen.empty()) p.Print("(void)bytes;\n(void)field;\n(void)data;\n");
  p.Print("switch (Which(m)) {\n");
  for (size_t i = 0; i < gen.size(); ++i) {
    // The cast is sound because Which compares the exact dynamic type, and its answer is a place
    // in this same list.
    p.Print({{"c", ClassName(gen[i])}, {"i", std::to_string(i)}},
            "  case $i$:\n"
            "    return DecodeWithDataField(bytes, field, static_cast<$c$&>(m), data);\n");
  }
  p.Print("}\nreturn std::nullopt;\n");
  p.Outdent();
  p.Print("}\n\n");
}

// The generated functions go into a namespace render inside the package's own: package a.b gives
// a::b::render. Without a package it is plain render, with no leading separator.
std::string Namespace(const FileDescriptor* file) {
  std::string ns;
  std::stringstream package(file->package());
  for (std::string part; std::getline(package, part, '.');) {
    ns += (ns.empty() ? "" : "::") + ResolveKeyword(part);
  }
  return ns.empty() ? "render" : ns + "::render";
}

// Both texts are completed in memory first, so that WriteIfChanged can compare them with the files
// on disk.
struct Output {
  std::string header;
  std::string source;
};

// Builds both files from one list of covered messages. The place of a message in that list is its
// number in Which and in the switches that act on the answer, so all of them have to walk the same
// vector.
Output Generate(const FileDescriptor* file, const std::string& base_name) {
  std::vector<const Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) Collect(file->message_type(i), all);
  std::set<const Descriptor*> covered = Covered(all);
  std::vector<const Descriptor*> gen;
  // The set is ordered by pointer, which may differ from run to run. Walking the original list
  // instead keeps the generated text the same for the same input, and WriteIfChanged relies on
  // that.
  for (const Descriptor* d : all) {
    if (covered.count(d)) gen.push_back(d);
  }
  std::string proto = file->name();
  // Gives the header that protoc writes for the file: "a/b.proto" becomes "a/b.pb.h".
  std::string pb_h = proto.substr(0, proto.rfind(".proto")) + ".pb.h";
  Vars file_vars{{"proto", proto}, {"pb_h", pb_h}, {"ns", Namespace(file)}, {"base", base_name}};

  Output o;
  {
    // The block ends the printer before the string is used: the stream enlarges the string ahead
    // of the writing, and the printer hands back the unused tail when it is destroyed.
    google::protobuf::io::StringOutputStream stream(&o.header);
    Printer p(&stream, '$');
    p.Print(
        file_vars,
        "// Generated by render_gen from $proto$: edit the generator, not this file.\n"
        "//\n"
        "// JSON renderings of the messages of $proto$ through their accessors, and from their\n"
        "// bytes, with the rules of platform/rpc/proto_json.h.\n"
        "#pragma once\n\n"
        "#include <optional>\n#include <string>\n#include <string_view>\n\n"
        "#include \"$pb_h$\"\n#include \"platform/base/result.h\"\n"
        "#include \"platform/rpc/proto_json_wire.h\"\n\n"
        "namespace $ns$ {\n\n");
    for (const Descriptor* d : all) {
      if (!covered.count(d)) p.Print({{"n", d->full_name()}}, "// $n$: left to reflection.\n");
    }
    p.Print("\n// The message as a JSON object; fails on a NaN or infinite float.\n");
    for (const Descriptor* d : gen) {
      p.Print({{"c", ClassName(d)}},
              "::platform::Status Append(std::string& out, const $c$& m);\n");
    }
    p.Print(
        "\n// One field of `m` as the whole \"data\" value; nullopt when `m` has no field of that\n"
        "// name.\n");
    for (const Descriptor* d : gen) {
      p.Print({{"c", ClassName(d)}},
              "std::optional<::platform::Status> AppendDataField(std::string& out, const $c$& m,\n"
              "                                                  std::string_view field);\n");
    }
    p.Print(
        "\n// The same for a message of any type: nullopt when it is not one of the messages\n"
        "// above (or lacks the field), and nothing has been written.\n"
        "std::optional<::platform::Status> AppendKnown(std::string& out,\n"
        "                                              const ::google::protobuf::Message& m);\n"
        "std::optional<::platform::Status> AppendKnownDataField(\n"
        "    std::string& out, const ::google::protobuf::Message& m, std::string_view field);\n\n");
    WireHeader(p, gen);
    p.Print(file_vars, "}  // namespace $ns$\n");
  }
  {
    google::protobuf::io::StringOutputStream stream(&o.source);
    Printer p(&stream, '$');
    p.Print(file_vars,
            "// Generated by render_gen from $proto$: edit the generator, not this file.\n"
            "#include \"$base$.h\"\n\n"
            "#include <typeinfo>\n#include <vector>\n\n"
            "#include \"platform/json/writer.h\"\n"
            "#include \"platform/rpc/proto_json.h\"\n\n"
            "namespace $ns$ {\n\n");
    // Members are written each with a trailing comma; the closing bracket replaces the
    // last one (a value never ends in a comma, so one there is always a separator).
    for (const Descriptor* d : gen) {
      p.Print({{"c", ClassName(d)}},
              "::platform::Status Append(std::string& out, const $c$& m) {\n");
      p.Indent();
      p.Print("out += '{';\n");
      for (const FieldDescriptor* f : Fields(d)) Member(p, f);
      // A message with nothing to write still has the opening brace at its back, so the closing
      // one is added and gives "{}".
      p.Print("if (out.back() == ',') {\n  out.back() = '}';\n} else {\n  out += '}';\n}\n");
      p.Print("return {};\n");
      p.Outdent();
      p.Print("}\n\n");
    }
    for (const Descriptor* d : gen) {
      p.Print({{"c", ClassName(d)}},
              "std::optional<::platform::Status> AppendDataField(std::string& out, const $c$& m,\n"
              "                                                  std::string_view field) {\n");
      p.Indent();
      if (d->field_count() == 0) p.Print("(void)out;\n(void)m;\n");
      for (const FieldDescriptor* f : Fields(d)) DataField(p, f);
      p.Print("(void)field;\nreturn std::nullopt;\n");
      p.Outdent();
      p.Print("}\n\n");
    }
    // Dispatch: the descriptor's place in the file narrows the type down, the exact dynamic
    // type confirms it (a dynamic message may share a generated message's descriptor).
    p.Print(
        "namespace {\n\n"
        "// Which of the generated messages `m` is, as its place in the list above, or -1.\n"
        "int Which(const ::google::protobuf::Message& m) {\n");
    p.Indent();
    if (gen.empty()) {
      p.Print("(void)m;\nreturn -1;\n");
    } else {
      // A message of another file leaves after one comparison. For top-level messages index() is
      // the place among the file's messages, uncovered ones included, so it can differ from the
      // number returned: if the first message is left to reflection, the second has index 1 but
      // number 0.
      p.Print({{"c", ClassName(gen.front())}},
              "const ::google::protobuf::Descriptor* d = m.GetDescriptor();\n"
              "if (d->file() != $c$::descriptor()->file()) return -1;\n"
              "const std::type_info& t = typeid(m);\n"
              "if (d->containing_type() == nullptr) {\n"
              "  switch (d->index()) {\n");
      for (size_t i = 0; i < gen.size(); ++i) {
        if (gen[i]->containing_type()) continue;
        p.Print({{"c", ClassName(gen[i])},
                 {"at", std::to_string(gen[i]->index())},
                 {"i", std::to_string(i)}},
                "    case $at$:\n      return t == typeid($c$) ? $i$ : -1;\n");
      }
      p.Print("  }\n  return -1;\n}\n");
      // Nested messages count their index within their parent, so it would not be unique across
      // the file; they are told apart by type alone.
      for (size_t i = 0; i < gen.size(); ++i) {
        if (!gen[i]->containing_type()) continue;
        p.Print({{"c", ClassName(gen[i])}, {"i", std::to_string(i)}},
                "if (t == typeid($c$)) return $i$;\n");
      }
      p.Print("return -1;\n");
    }
    p.Outdent();
    p.Print("}\n\n}  // namespace\n\n");
    // The two dispatchers differ in their signature and in the function called, so one loop prints
    // both: the whole message first, then the data field.
    for (int pass = 0; pass < 2; ++pass) {
      bool data = pass == 1;
      if (data) {
        p.Print(
            "std::optional<::platform::Status> AppendKnownDataField(\n"
            "    std::string& out, const ::google::protobuf::Message& m, std::string_view field) "
            "{\n");
      } else {
        p.Print(
            "std::optional<::platform::Status> AppendKnown(std::string& out,\n"
            "                                              const ::google::protobuf::Message& m) "
            "{\n");
      }
      p.Indent();
      if (gen.empty()) p.Print("(void)out;\n");
      if (data) p.Print("(void)field;\n");
      p.Print("switch (Which(m)) {\n");
      for (size_t i = 0; i < gen.size(); ++i) {
        Vars vars{{"c", ClassName(gen[i])}, {"i", std::to_string(i)}};
        if (data) {
          p.Print(vars,
                  "  case $i$:\n    return AppendDataField(out, static_cast<const $c$&>(m), "
                  "field);\n");
        } else {
          p.Print(vars, "  case $i$:\n    return Append(out, static_cast<const $c$&>(m));\n");
        }
      }
      p.Print("}\nreturn std::nullopt;\n");
      p.Outdent();
      p.Print("}\n\n");
    }
    // The message renderers of proto_json use these for this file's messages from the
    // start of the program on.
    p.Print(
        "namespace {\n\n"
        "[[maybe_unused]] const bool kRegistered =\n"
        "    ::platform::rpc::RegisterRenderers({AppendKnown, AppendKnownDataField});\n\n"
        "}  // namespace\n\n");
    WireSource(p, gen);
    p.Print(file_vars, "}  // namespace $ns$\n");
  }
  return o;
}

// Gives true when the file holds the text at the end, whether or not it had to be written. Leaving
// an equal file alone keeps its modification time. Both sides use binary mode, so the comparison
// is of exact bytes.
bool WriteIfChanged(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == text) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so an error that shows up only then, such as a full disk, is seen
  // by the test on the next line.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// Exit status 2 stands for wrong usage, 1 for input that cannot be read or built or output that
// cannot be written, and 0 for success, with or without changed files.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: render_gen DESCRIPTOR_SET PROTO_NAME OUT_BASE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  google::protobuf::FileDescriptorSet set;
  if (!in || !set.ParseFromIstream(&in)) {
    std::cerr << "render_gen: cannot read the descriptor set " << argv[1] << "\n";
    return 1;
  }
  // Files come dependencies first (--include_imports), as BuildFile needs them.
  google::protobuf::DescriptorPool pool;
  for (const auto& f : set.file()) {
    // BuildFile gives null when a file is invalid or imports one that the pool does not hold yet,
    // so the set's order matters. The pool owns the descriptors and has to outlive the call of
    // Generate.
    if (!pool.BuildFile(f)) {
      std::cerr << "render_gen: " << f.name() << " does not build\n";
      return 1;
    }
  }
  const FileDescriptor* file = pool.FindFileByName(argv[2]);
  if (!file) {
    std::cerr << "render_gen: " << argv[2] << " is not in " << argv[1] << "\n";
    return 1;
  }
  std::string base = argv[3];
  // The generated source includes its header by this name without a directory: "gen/tnbase" gives
  // "tnbase". With no slash, find_last_of returns npos, and adding 1 wraps to 0, which keeps the
  // whole string.
  std::string base_name = base.substr(base.find_last_of('/') + 1);
  Output o = Generate(file, base_name);
  // The header goes first, and if it cannot be written the source is not attempted.
  if (!WriteIfChanged(base + ".h", o.header) || !WriteIfChanged(base + ".cc", o.source)) {
    std::cerr << "render_gen: cannot write " << base << ".h/.cc\n";
    return 1;
  }
  return 0;
}
