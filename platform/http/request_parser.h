#pragma once

// Reading one request: Beast's HTTP/1 grammar plus the limits and framing rules of every
// listener of the service. Nothing here touches a socket, so the same checks run on bytes
// alone (tests, fuzzing).

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/body.h"
#include "platform/http/types.h"

namespace platform::http {

// The request line (method, target, version) and the header fields are bounded apart:
// a longer target is refused with 414, more field bytes with 431.
inline constexpr size_t kMaxRequestLine = 8 << 10;
inline constexpr size_t kMaxHeaderFields = 64 << 10;

// A request parser that never throws: every fault of the input ends the parse with an
// error code, and refusals of our own carry the status to answer (see HeadRefusal).
//
// Framing: a Transfer-Encoding must end in chunked and hold nothing else (other codings
// are 501, a list that does not end in chunked is 400, since the body's end is then
// unknown); it may not come with a Content-Length. Several Content-Length values must
// agree. Trailer fields of a chunked body are read and dropped.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser();

  // The head once parsed; the body (its held part) once read.
  Request& get() { return req_; }
  // The most body bytes accepted from here on; more end the parse with
  // bhttp::error::body_limit, as soon as a length or a chunk size announces them.
  void set_body_limit(uint64_t limit) { body_limit_ = limit; }
  // The body bytes kept in get().body(); later ones are counted and dropped.
  void set_body_hold(uint64_t hold) { body_hold_ = hold; }
  // Sees every body byte as it is parsed, held or not.
  void set_body_tap(std::function<void(std::string_view)> tap) { tap_ = std::move(tap); }
  // Body bytes parsed so far, held or not.
  uint64_t body_size() const { return body_size_; }
  // Why our own checks stopped the parse (the code is the HTTP status to answer).
  const std::optional<Error>& refusal() const { return refusal_; }
  // Whether the request line has been read.
  bool has_request_line() const { return has_request_line_; }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_str, beast::string_view target,
                       int version, beast::error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override;
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         beast::error_code& ec) override;
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                            beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                                 beast::error_code& ec) override;
  void on_finish_impl(beast::error_code& ec) override;

  void Refuse(int status, std::string text, beast::error_code& ec);

  Request req_;
  std::optional<Error> refusal_;
  bool has_request_line_ = false;
  bool header_done_ = false;
  bool has_transfer_encoding_ = false;
  std::string transfer_encoding_;  // every Transfer-Encoding value, joined by ","
  size_t field_bytes_ = 0;         // header (then trailer) field bytes so far
  uint64_t body_limit_ = kMaxBodyBytes;
  uint64_t body_hold_ = std::numeric_limits<uint64_t>::max();
  uint64_t body_size_ = 0;
  std::function<void(std::string_view)> tap_;
};

// What to answer when reading a request head failed with `ec`: an HTTP status and the
// reply's text; an error without a status when there is nothing to answer (the client
// left before sending a whole head, or the stream failed).
Error HeadRefusal(const RequestParser& parser, beast::error_code ec);

// The status of a failed body read: 413 past the body limit, else 400 (a malformed body,
// or a client that left or stalled, which then never reads it).
int BodyErrorStatus(beast::error_code ec);

// Parses one whole request from `bytes` as a connection would: the head and its checks,
// then the body up to `body_limit` bytes. The error's HTTP status is what a connection
// answers; an error without one when the bytes end before the request does.
Result<Request> ParseRequest(std::string_view bytes, uint64_t body_limit = kMaxBodyBytes);

}  // namespace platform::http
