#pragma once

// The gRPC side of one unary call over HTTP/2, without sockets: the request's frame and
// headers' values, and the decoding of the reply (response headers, DATA, trailers, or a
// reset) into the reply message's bytes or a status. The transport feeds it; the fuzz
// target drives it directly.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::rpc {

// gRPC status codes, by their numbers on the wire.
enum Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// Largest reply message accepted, as gRPC clients default to.
constexpr size_t kMaxReplyMessage = 4 << 20;

// The failure of a call as the callers see it: the code beside the text
// "rpc error: code = <name> desc = <desc>".
Error RpcError(int code, std::string_view desc);

// The code's name as the error texts write it (Canceled, DeadlineExceeded...).
std::string CodeName(int code);

// The code a gRPC client gives a reply whose HTTP status is not 200 and which carries
// no grpc-status (404 Unimplemented, 503 Unavailable...).
int CodeForHttpStatus(int http_status);

// The code for a stream reset by the server with an HTTP/2 error code.
int CodeForResetStream(uint32_t h2_error);

// grpc-message is percent-encoded; invalid escapes are kept as written.
std::string PercentDecode(std::string_view s);

// The "grpc-timeout" value for a remaining time: at most 8 digits, in the finest unit that
// holds them, rounded down so that it never says more than is left ("0n" when nothing is).
std::string GrpcTimeout(std::chrono::nanoseconds left);

// Appends the 5-byte prefix (uncompressed, big-endian length) for a message of `n` bytes.
void AppendFramePrefix(std::string& out, size_t n);

// Collects one reply stream and decides its outcome.
class ReplyDecoder {
 public:
  // Block of a header field: the response headers or the trailers.
  enum class Block { kResponse, kTrailers };

  // Returns false when the header block grows past its limit; the caller then ends
  // the stream, and Finish reports it.
  bool OnHeader(Block block, std::string_view name, std::string_view value);
  // Returns false once the reply can no longer succeed (oversized, compressed, a second
  // message, data before headers); the caller resets the stream, Finish reports why.
  bool OnData(std::string_view chunk);
  // The stream's end: `reset` is the HTTP/2 error code it closed with (0: closed
  // normally). On success `message` holds the reply message's bytes.
  Status Finish(uint32_t reset);

  const std::string& message() const { return message_; }
  // The same, for the owner to take once the stream has ended.
  std::string& message() { return message_; }
  // Set when the reply broke the protocol, so the connection should not be trusted.
  bool protocol_fault() const { return protocol_fault_; }

  static constexpr size_t kMaxHeaderBytes = 16 << 10;

 private:
  bool Fail(int code, std::string desc, bool fault);

  int http_status_ = 0;
  bool saw_response_ = false;
  bool content_type_ok_ = false;
  std::string content_type_;
  int grpc_status_ = -1;
  std::string grpc_message_;
  bool trailers_ = false;
  size_t header_bytes_ = 0;

  std::string message_;  // the message's bytes once the prefix is read
  char prefix_[5]{};     // the frame prefix collected so far
  size_t prefix_len_ = 0;
  size_t expect_ = 0;  // declared message length
  int messages_ = 0;   // frames begun

  int fail_code_ = -1;  // first reason the reply can no longer succeed
  std::string fail_desc_;
  bool protocol_fault_ = false;
};

}  // namespace platform::rpc
