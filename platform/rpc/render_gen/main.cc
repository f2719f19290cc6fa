// Writes, for every message of one .proto file, a C++ function that renders the message as
// JSON in the form of platform/rpc/proto_json.cc, through the generated accessors instead of
// reflection, and the entry points that render one field of a message as a whole "data"
// value.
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

std::string ResolveKeyword(std::string name) {
  if (Keywords().count(name)) name += '_';
  return name;
}

// The C++ class of a message as protoc's C++ generator names it.
std::string ClassName(const Descriptor* d) {
  std::string name = d->name();
  for (const Descriptor* p = d->containing_type(); p; p = p->containing_type()) {
    name = p->name() + "_" + name;
  }
  std::string ns;
  std::stringstream package(d->file()->package());
  for (std::string part; std::getline(package, part, '.');) ns += "::" + ResolveKeyword(part);
  return ns + "::" + ResolveKeyword(name);
}

// The accessor of a field: its name in lower case.
std::string Accessor(const FieldDescriptor* f) {
  std::string name = f->name();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ResolveKeyword(name);
}

bool ScalarCovered(const FieldDescriptor* f) {
  if (f->real_containing_oneof() || f->has_optional_keyword()) return false;
  if (f->is_map() || f->is_extension()) return false;
  return f->file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
}

// Messages of the file, nested ones included, map entries left out.
void Collect(const Descriptor* d, std::vector<const Descriptor*>& out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
}

// The messages whose every field the renderer covers, found as a fixpoint: a message
// field counts only when its type is generated too.
std::set<const Descriptor*> Covered(const std::vector<const Descriptor*>& all) {
  std::set<const Descriptor*> ok(all.begin(), all.end());
  for (bool changed = true; changed;) {
    changed = false;
    for (const Descriptor* d : all) {
      if (!ok.count(d)) continue;
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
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
  std::vector<const FieldDescriptor*> fs;
  for (int i = 0; i < d->field_count(); ++i) fs.push_back(d->field(i));
  std::sort(fs.begin(), fs.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  return fs;
}

// A statement appending the fixed text `text`, its length known at compile time (appending
// a bare literal measures it on every call).
std::string AppendText(const std::string& text) {
  std::string lit;
  for (char c : text) {
    if (c == '"' || c == '\\') lit += '\\';
    lit += c;
  }
  return "out.append(\"" + lit + "\", " + std::to_string(text.size()) + ");";
}

// Code that appends one value held in the C++ expression `v`, of the field's element type,
// zero values included (the caller decides whether a zero is written).
void Value(Printer& p, const FieldDescriptor* f, const std::string& v) {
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
      vars["is32"] = f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ? "true" : "false";
      p.Print(vars,
              "if (auto st = ::platform::json::AppendFloat(out, $v$, $is32$); !st) return st;\n");
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      p.Print(vars, "::platform::json::AppendString(out, $v$);\n");
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      p.Print(vars, "if (auto st = Append(out, $v$); !st) return st;\n");
      break;
  }
}

// Code that appends a non-empty repeated field as a JSON array.
void List(Printer& p, const FieldDescriptor* f) {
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
  if (!f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
    vars["member"] = AppendText("\"" + f->name() + "\":true,");
    p.Print(vars, "if (m.$a$()) $member$\n");
    return;
  }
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
  p.Print("out += ',';\n");
  p.Outdent();
  p.Print("}\n");
}

// Code that appends a field as the whole "data" value: an absent message or an empty list
// is null, a scalar is written even when it holds its zero value.
void DataField(Printer& p, const FieldDescriptor* f) {
  Vars vars{{"a", Accessor(f)}, {"name", f->name()}};
  p.Print(vars, "if (field == \"$name$\") {\n");
  p.Indent();
  if (f->is_repeated()) {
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
    Value(p, f, "m." + Accessor(f) + "()");
  }
  p.Print("return ::platform::Status{};\n");
  p.Outdent();
  p.Print("}\n");
}

std::string Namespace(const FileDescriptor* file) {
  std::string ns;
  std::stringstream package(file->package());
  for (std::string part; std::getline(package, part, '.');) {
    ns += (ns.empty() ? "" : "::") + ResolveKeyword(part);
  }
  return ns.empty() ? "render" : ns + "::render";
}

struct Output {
  std::string header;
  std::string source;
};

Output Generate(const FileDescriptor* file, const std::string& base_name) {
  std::vector<const Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) Collect(file->message_type(i), all);
  std::set<const Descriptor*> covered = Covered(all);
  std::vector<const Descriptor*> gen;
  for (const Descriptor* d : all) {
    if (covered.count(d)) gen.push_back(d);
  }
  std::string proto = file->name();
  std::string pb_h = proto.substr(0, proto.rfind(".proto")) + ".pb.h";
  Vars file_vars{{"proto", proto}, {"pb_h", pb_h}, {"ns", Namespace(file)}, {"base", base_name}};

  Output o;
  {
    google::protobuf::io::StringOutputStream stream(&o.header);
    Printer p(&stream, '$');
    p.Print(file_vars,
            "// Generated by render_gen from $proto$: edit the generator, not this file.\n"
            "//\n"
            "// JSON renderings of the messages of $proto$ through their accessors, with the\n"
            "// rules of platform/rpc/proto_json.h.\n"
            "#pragma once\n\n"
            "#include <optional>\n#include <string>\n#include <string_view>\n\n"
            "#include \"$pb_h$\"\n#include \"platform/base/result.h\"\n\n"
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
    p.Print(file_vars, "}  // namespace $ns$\n");
  }
  {
    google::protobuf::io::StringOutputStream stream(&o.source);
    Printer p(&stream, '$');
    p.Print(file_vars,
            "// Generated by render_gen from $proto$: edit the generator, not this file.\n"
            "#include \"$base$.h\"\n\n"
            "#include <typeinfo>\n\n"
            "#include \"platform/json/writer.h\"\n\n"
            "namespace $ns$ {\n\n");
    // Members are written each with a trailing comma; the closing bracket replaces the
    // last one (a value never ends in a comma, so one there is always a separator).
    for (const Descriptor* d : gen) {
      p.Print({{"c", ClassName(d)}},
              "::platform::Status Append(std::string& out, const $c$& m) {\n");
      p.Indent();
      p.Print("out += '{';\n");
      for (const FieldDescriptor* f : Fields(d)) Member(p, f);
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
      for (size_t i = 0; i < gen.size(); ++i) {
        if (!gen[i]->containing_type()) continue;
        p.Print({{"c", ClassName(gen[i])}, {"i", std::to_string(i)}},
                "if (t == typeid($c$)) return $i$;\n");
      }
      p.Print("return -1;\n");
    }
    p.Outdent();
    p.Print("}\n\n}  // namespace\n\n");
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
    p.Print(file_vars, "}  // namespace $ns$\n");
  }
  return o;
}

bool WriteIfChanged(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == text) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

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
  std::string base_name = base.substr(base.find_last_of('/') + 1);
  Output o = Generate(file, base_name);
  if (!WriteIfChanged(base + ".h", o.header) || !WriteIfChanged(base + ".cc", o.source)) {
    std::cerr << "render_gen: cannot write " << base << ".h/.cc\n";
    return 1;
  }
  return 0;
}
