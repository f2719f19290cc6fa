#pragma once

// Loose conversions of "any" values: a value together with its run-time type, or none.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace common {

struct Any {
  enum class Type {
    kAbsent,
    kInt,  // the native signed integer
    kInt8,
    kInt16,
    kInt32,
    kInt64,
    kUint,
    kUint8,
    kUint16,
    kUint32,
    kUint64,
    kUintptr,
    kFloat32,
    kFloat64,
    kBool,
    kText,
    kBytes,      // a list of bytes
    kBigInt,     // arbitrary precision, by reference: `null_ref` when absent
    kBigFloat,   // arbitrary precision, by reference
    kDuration,   // a distinct type represented as a 64-bit integer
    kTextRef,    // a reference to text
    kNumberRef,  // a reference to a number
    kList,
    kMap,
    kRecord,
    kComplex,
    kFunc,
    kChan,
  };

  // Defaulted out of line: clang cannot check the implicit members of a type that holds
  // itself through std::pair against libstdc++'s iterator concepts.
  Any();
  ~Any();
  Any(const Any&);
  Any(Any&&) noexcept;
  Any& operator=(const Any&);
  Any& operator=(Any&&) noexcept;

  Type type = Type::kAbsent;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  bool null_ref = false;
  std::string s;  // text, bytes, big integer digits
  std::vector<Any> list;
  std::vector<std::pair<std::string, Any>> map;

  static Any Absent() { return {}; }
  static Any Int(int64_t v, Type t = Type::kInt) {
    Any a;
    a.type = t;
    a.i = v;
    return a;
  }
  static Any Uint(uint64_t v, Type t = Type::kUint) {
    Any a;
    a.type = t;
    a.u = v;
    return a;
  }
  static Any Float64(double v) {
    Any a;
    a.type = Type::kFloat64;
    a.f = v;
    return a;
  }
  static Any Float32(float v) {
    Any a;
    a.type = Type::kFloat32;
    a.f = v;
    return a;
  }
  static Any Bool(bool v) {
    Any a;
    a.type = Type::kBool;
    a.b = v;
    return a;
  }
  static Any Text(std::string v) {
    Any a;
    a.type = Type::kText;
    a.s = std::move(v);
    return a;
  }
  static Any Bytes(std::string v) {
    Any a;
    a.type = Type::kBytes;
    a.s = std::move(v);
    return a;
  }
  static Any BigInt(std::string digits) {
    Any a;
    a.type = Type::kBigInt;
    a.s = std::move(digits);
    return a;
  }
  static Any BigFloat(double v) {
    Any a;
    a.type = Type::kBigFloat;
    a.f = v;
    return a;
  }
  static Any NullRef(Type t) {
    Any a;
    a.type = t;
    a.null_ref = true;
    return a;
  }
};

// Where `Bind` writes: a reference to text, a reference to a list of texts, or (for the
// error case) a value that is not a reference, named by its kind.
struct BindTarget {
  std::string* text = nullptr;
  std::vector<std::string>* list = nullptr;
  std::string kind = "invalid";  // used when neither reference is set
};

int64_t IntAllDef(const Any& num, int64_t default_num);
std::string InterfaceToStr(const Any& x);
platform::Status Bind(const Any& data, BindTarget ret);

}  // namespace common
