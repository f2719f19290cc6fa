// Gzip request bodies. The first byte picks the bound on the output and the mode: either
// the rest is decoded as it is (any bytes: never more output than the bound), or the rest
// is first compressed with zlib and must decode back to itself, cut at the bound.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "platform/http/layers.h"
#include "tests/fixtures/gzip.h"

namespace {

// Bounds near the edges of the decoder's 16 KiB output steps, and a large one.
constexpr size_t kLimits[] = {0, 1, 100, 16383, 16384, 16385, 100000, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  const size_t limit = kLimits[choice % std::size(kLimits)];
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((choice & 0x80) == 0) {
    auto plain = platform::http::Gunzip(rest, limit);
    if (plain) FUZZ_CHECK(plain->size() <= limit);
    return 0;
  }
  // Round trip; small inputs are repeated so that the output reaches past the bounds.
  std::string original = rest;
  if ((choice & 0x40) != 0) {
    while (!original.empty() && original.size() < 20000) original += rest;
  }
  std::string packed = testkit::Gzip(original, (choice >> 3) % 10);
  FUZZ_CHECK(!packed.empty());
  auto plain = platform::http::Gunzip(packed, limit);
  FUZZ_CHECK(plain.ok());
  FUZZ_CHECK(*plain == original.substr(0, limit));
  // A cut stream is an error unless the bound was reached before the cut.
  if (packed.size() > 1) {
    auto cut = platform::http::Gunzip(packed.substr(0, packed.size() - 1), limit);
    if (cut) FUZZ_CHECK(cut->size() == limit && *cut == original.substr(0, limit));
  }
  return 0;
}
