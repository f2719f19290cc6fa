/*
 * Turns what arrives on one unary call's HTTP/2 stream into a Status and the reply's bytes, and
 * encodes the frame prefixes, timeouts and error texts of gRPC. Headers enter through OnHeader and
 * body chunks through OnData, in the order received; Finish then weighs the collected state once
 * the stream has ended. A failure met on the way is kept by Fail and outranks everything Finish
 * would otherwise look at.
 */
#include "platform/rpc/grpc_reply.h"

#include <algorithm>
#include <charconv>

namespace platform::rpc {
namespace {

bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing characters are refused: for "12x" from_chars has already stored 12, so callers must
  // not use `out` after false.
  return ec == std::errc() && p == s.data() + s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "application/grpc" alone or with a "+codec" or ";parameters" suffix.
bool IsGrpcContentType(std::string_view v) {
  constexpr std::string_view kBase = "application/grpc";
  if (v.size() < kBase.size()) return false;
  for (size_t i = 0; i < kBase.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBase[i]) return false;
  }
  // The size comparison comes first so that the next character is read only if there is one.
  // "application/grpc+proto" passes, while "application/grpc-web" fails on its '-'.
  return v.size() == kBase.size() || v[kBase.size()] == '+' || v[kBase.size()] == ';';
}

}  // namespace

std::string CodeName(int code) {
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The table is indexed by the code, so its order and this bound belong together; 17 or a
  // negative number falls through to the form "Code(17)".
  if (code >= 0 && code < 17) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

Error RpcError(int code, std::string_view desc) {
  std::string text = "rpc error: code = ";
  text += CodeName(code);
  text += " desc = ";
  text += desc;
  return GrpcError(code, std::move(text));
}

int CodeForHttpStatus(int s) {
  switch (s) {
    case 400:
      return kInternal;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return kUnavailable;
    default:
      return kUnknown;
  }
}

int CodeForResetStream(uint32_t e) {
  switch (e) {
    case 0x3:  // FLOW_CONTROL_ERROR
    case 0xb:  // ENHANCE_YOUR_CALM
      return kResourceExhausted;
    case 0x7:  // REFUSED_STREAM: never processed
      return kUnavailable;
    case 0x8:  // CANCEL
      return kCanceled;
    case 0xc:  // INADEQUATE_SECURITY
      return kPermissionDenied;
    default:
      return kInternal;
  }
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the '%', and a malformed one is copied as it stands:
    // "a%20b" becomes "a b", while "100%" and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string GrpcTimeout(std::chrono::nanoseconds left) {
  constexpr int64_t kMax = 99999999;
  int64_t ns = left.count();
  if (ns <= 0) return "0n";
  struct Unit {
    int64_t ns;
    char name;
  } units[] = {{1, 'n'},          {1000, 'u'},        {1000000, 'm'},
               {1000000000, 'S'}, {60000000000, 'M'}, {3600000000000, 'H'}};
  // The finest unit that holds the time in 8 digits, rounded down: the backend's deadline
  // then falls within a microsecond before ours at worst (whole milliseconds would make it
  // up to one earlier, and its DeadlineExceeded would beat our own time limit).
  for (const auto& unit : units) {
    // For 3 s, nanoseconds give 3000000000, over the limit, and microseconds give 3000000, so the
    // result is "3000000u".
    int64_t n = ns / unit.ns;
    if (n <= kMax) return std::to_string(n) + unit.name;
  }
  return std::to_string(kMax) + "H";
}

void AppendFramePrefix(std::string& out, size_t n) {
  // A zero byte for "not compressed", then the length in big-endian order: 300 gives 0, 0, 0, 1,
  // 44. Only the low 32 bits of `n` are written, so it must fit in them.
  char p[5] = {0, static_cast<char>((n >> 24) & 0xff), static_cast<char>((n >> 16) & 0xff),
               static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  out.append(p, 5);
}

bool ReplyDecoder::Fail(int code, std::string desc, bool fault) {
  // The first failure keeps its code and text, since later ones are often just its consequences;
  // the fault flag, once set, stays set. Returning false lets callers report and stop in one
  // statement.
  if (fail_code_ < 0) {
    fail_code_ = code;
    fail_desc_ = std::move(desc);
  }
  protocol_fault_ = protocol_fault_ || fault;
  return false;
}

bool ReplyDecoder::OnHeader(Block block, std::string_view name, std::string_view value) {
  header_bytes_ += name.size() + value.size() + 32;  // as HTTP/2 counts a header list
  if (header_bytes_ > kMaxHeaderBytes) {
    return Fail(kInternal,
                "header list of the reply exceeds " + std::to_string(kMaxHeaderBytes) + " bytes",
                true);
  }
  if (block == Block::kResponse) {
    saw_response_ = true;
    if (name == ":status") {
      if (!ParseInt(value, http_status_)) http_status_ = -1;
      return true;
    }
    if (name == "content-type") {
      content_type_.assign(value);
      content_type_ok_ = IsGrpcContentType(value);
      return true;
    }
  } else {
    trailers_ = true;
  }
  // Looked for in both kinds of block, because a backend that fails at once may send its status in
  // the response headers with no trailers after them.
  if (name == "grpc-status") {
    int code = 0;
    // An unreadable or negative value becomes Unknown and not -1, because Finish takes a negative
    // status to mean that none was received.
    grpc_status_ = ParseInt(value, code) && code >= 0 ? code : kUnknown;
  } else if (name == "grpc-message") {
    grpc_message_ = PercentDecode(value);
  }
  return true;
}

bool ReplyDecoder::OnData(std::string_view chunk) {
  if (fail_code_ >= 0) return false;
  // The body of a reply that is no gRPC reply (an error page) is not read.
  if (http_status_ != 200 || !content_type_ok_) return true;
  while (!chunk.empty()) {
    // Reached only with bytes left over after a whole message. The prefix length is tested too, as
    // an empty message is complete as soon as its five prefix bytes are in.
    if (prefix_len_ == 5 && message_.size() == expect_) {
      return Fail(kInternal, "grpc: received more than one reply message for a unary call", true);
    }
    if (prefix_len_ < 5) {
      // Prefix and message may be split anywhere across chunks. With an 8-byte message sent as
      // chunks of 3 and 10 bytes, the first leaves the prefix at 3; the second supplies its last 2
      // bytes and then all 8 of the message.
      size_t n = std::min(chunk.size(), 5 - prefix_len_);
      std::copy_n(chunk.data(), n, prefix_ + prefix_len_);
      prefix_len_ += n;
      chunk.remove_prefix(n);
      if (prefix_len_ < 5) break;
      ++messages_;
      if (prefix_[0] != 0) {
        return Fail(kInternal, "grpc: compressed flag set with identity or empty encoding", true);
      }
      // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended where char is
      // signed, which would corrupt the length.
      auto b = [this](int i) { return static_cast<size_t>(static_cast<uint8_t>(prefix_[i])); };
      expect_ = b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
      // Checked before the reserve below, so a huge announced length allocates nothing.
      if (expect_ > kMaxReplyMessage) {
        return Fail(kResourceExhausted,
                    "grpc: received message larger than max (" + std::to_string(expect_) + " vs. " +
                        std::to_string(kMaxReplyMessage) + ")",
                    false);
      }
      message_.reserve(expect_);
    }
    size_t n = std::min(chunk.size(), expect_ - message_.size());
    message_.append(chunk.data(), n);
    chunk.remove_prefix(n);
  }
  return true;
}

Status ReplyDecoder::Finish(uint32_t reset) {
  if (fail_code_ >= 0) return RpcError(fail_code_, fail_desc_);
  // A reset after complete trailers changes nothing: the reply was whole.
  if (reset != 0 && !(trailers_ && grpc_status_ >= 0)) {
    return RpcError(CodeForResetStream(reset),
                    "stream terminated by RST_STREAM with error code: " + std::to_string(reset));
  }
  if (!saw_response_) {
    protocol_fault_ = true;
    return RpcError(kInternal, "server closed the stream without sending headers");
  }
  // The HTTP status decides only when no gRPC status came; a backend that sent both is judged by
  // its grpc-status, provided the content type passes.
  if (http_status_ != 200 && grpc_status_ < 0) {
    return RpcError(
        CodeForHttpStatus(http_status_),
        "unexpected HTTP status code received from server: " + std::to_string(http_status_));
  }
  if (!content_type_ok_) {
    protocol_fault_ = true;
    return RpcError(kUnknown,
                    "transport: received unexpected content-type \"" + content_type_ + "\"");
  }
  if (grpc_status_ < 0) {
    protocol_fault_ = true;
    return RpcError(kInternal, "server closed the stream without sending trailers");
  }
  if (grpc_status_ != 0) {
    // Codes beyond the 16 that gRPC defines are reported as Unknown, with the backend's message
    // kept: 42 becomes Unknown.
    return RpcError(grpc_status_ <= 16 ? grpc_status_ : kUnknown, grpc_message_);
  }
  // Tested only after an OK status, so a backend's own error is never hidden by a partial body.
  if (prefix_len_ > 0 && (prefix_len_ < 5 || message_.size() < expect_)) {
    protocol_fault_ = true;
    return RpcError(kInternal, "grpc: truncated reply message (" + std::to_string(message_.size()) +
                                   " of " + std::to_string(expect_) + " bytes)");
  }
  if (messages_ == 0) {
    protocol_fault_ = true;
    return RpcError(kInternal, "grpc: no reply message for a unary call");
  }
  return {};
}

}  // namespace platform::rpc
