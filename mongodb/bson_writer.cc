/*
 * Writes BSON strings whose length is filled in once the text is in place, and builds ObjectIds
 * from the clock, a per-process random value and a shared counter.
 */
#include "mongodb/bson_writer.h"

#include <atomic>
#include <ctime>
#include <random>

#include "platform/json/writer.h"

namespace mongodb {

void BsonWriter::Text(const char* key, std::string_view v) {
  Key(0x02, key);
  size_t len_at = out_.size();
  out_.append(4, '\0');
  if (platform::json::IsUtf8(v)) {
    out_.append(v);
  } else {
    out_.append(platform::json::RepairUtf8(v));
  }
  out_.push_back('\0');
  // The length counts the closing NUL but not itself: "ab" appends 4 + 2 + 1 = 7 bytes, so 3 is
  // stored, low byte first.
  uint32_t len = static_cast<uint32_t>(out_.size() - len_at - 4);
  for (int i = 0; i < 4; ++i) out_[len_at + i] = static_cast<char>(len >> (8 * i));
}

void NewObjectId(unsigned char (&oid)[12]) {
  struct Process {
    unsigned char random[5];
    std::atomic<uint32_t> counter;
    Process() {
      std::random_device rd;
      for (auto& b : random) b = static_cast<unsigned char>(rd());
      counter = rd();
    }
  };
  static Process process;
  uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  // Only the low 24 bits go into the id, so this part repeats after 16,777,216 ids. Relaxed order
  // is enough: fetch_add alone gives each caller its own value.
  uint32_t n = process.counter.fetch_add(1, std::memory_order_relaxed);
  // Big-endian, as the ObjectId layout has it.
  oid[0] = static_cast<unsigned char>(t >> 24);
  oid[1] = static_cast<unsigned char>(t >> 16);
  oid[2] = static_cast<unsigned char>(t >> 8);
  oid[3] = static_cast<unsigned char>(t);
  std::memcpy(oid + 4, process.random, 5);
  oid[9] = static_cast<unsigned char>(n >> 16);
  oid[10] = static_cast<unsigned char>(n >> 8);
  oid[11] = static_cast<unsigned char>(n);
}

}  // namespace mongodb
