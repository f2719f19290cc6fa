#pragma once

// Writes one BSON document straight into a byte string, for documents whose shape is
// known (the request log's): no intermediate tree, no per-field checks of libbson's.
// Keys are the caller's constants; text values are written as valid UTF-8, each byte
// that is not part of it replaced by U+FFFD.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace mongodb {

class BsonWriter {
 public:
  // Starts a document in `out` (appended to whatever it holds).
  explicit BsonWriter(std::string& out) : out_(out), start_(out.size()) { out_.append(4, '\0'); }

  void Oid(const char* key, const unsigned char (&oid)[12]) {
    Key(0x07, key);
    out_.append(reinterpret_cast<const char*>(oid), 12);
  }
  void Int32(const char* key, int32_t v) {
    Key(0x10, key);
    Le(static_cast<uint32_t>(v), 4);
  }
  void Int64(const char* key, int64_t v) {
    Key(0x12, key);
    Le(static_cast<uint64_t>(v), 8);
  }
  void Text(const char* key, std::string_view v);
  // Ends the document: its terminator and its length. The writer is done.
  void End() {
    out_.push_back('\0');
    uint32_t len = static_cast<uint32_t>(out_.size() - start_);
    for (int i = 0; i < 4; ++i) out_[start_ + i] = static_cast<char>(len >> (8 * i));
  }

 private:
  void Key(char type, const char* key) {
    out_.push_back(type);
    out_.append(key, std::strlen(key) + 1);
  }
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }

  std::string& out_;
  size_t start_;
};

// A fresh ObjectId: seconds since the epoch, a value drawn once per process, and a
// counter; unique within the process and, by the random value, across processes. Not
// libbson's bson_oid_init, which asks the kernel for the process id on every id (to
// notice a fork, which this service never does).
void NewObjectId(unsigned char (&oid)[12]);

}  // namespace mongodb
