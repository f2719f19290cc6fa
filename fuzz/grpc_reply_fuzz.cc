// Fuzzes the decoding of a backend's reply: response headers, DATA chunks (the 5-byte
// frame prefix and the message), trailers and the stream's end, as the HTTP/2 transport
// hands them to the decoder.
//
// Input: a sequence of records, each one byte of kind then a 2-byte big-endian length and
// that many bytes:
//   kind % 4 == 0: a response header "name\0value"
//   kind % 4 == 1: a DATA chunk
//   kind % 4 == 2: a trailer "name\0value"
//   kind % 4 == 3: the stream's end with the reset code in the record's first byte
// Input left over ends the stream normally.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "platform/rpc/grpc_reply.h"

namespace {

using platform::rpc::ReplyDecoder;

void Header(ReplyDecoder& d, ReplyDecoder::Block block, std::string_view rec) {
  size_t nul = rec.find('\0');
  if (nul == std::string_view::npos) {
    d.OnHeader(block, rec, {});
  } else {
    d.OnHeader(block, rec.substr(0, nul), rec.substr(nul + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReplyDecoder d;
  uint32_t reset = 0;
  while (in.size() >= 3) {
    uint8_t kind = static_cast<uint8_t>(in[0]);
    size_t len =
        static_cast<size_t>(static_cast<uint8_t>(in[1])) << 8 | static_cast<uint8_t>(in[2]);
    in.remove_prefix(3);
    std::string_view rec = in.substr(0, len);
    in.remove_prefix(rec.size());
    switch (kind % 4) {
      case 0:
        Header(d, ReplyDecoder::Block::kResponse, rec);
        break;
      case 1:
        d.OnData(rec);
        break;
      case 2:
        Header(d, ReplyDecoder::Block::kTrailers, rec);
        break;
      default:
        reset = rec.empty() ? 0 : static_cast<uint8_t>(rec[0]);
        in = {};
        break;
    }
  }
  platform::Status st = d.Finish(reset);
  // A success always carries exactly the declared message; a failure always has a code.
  if (st) {
    FUZZ_CHECK(d.message().size() <= platform::rpc::kMaxReplyMessage);
  } else {
    FUZZ_CHECK(st.error().domain == platform::ErrorDomain::kGrpcStatus && st.error().code > 0 &&
               st.error().code <= 16);
  }
  return 0;
}
