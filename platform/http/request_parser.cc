#include "platform/http/request_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <exception>
#include <vector>

#include "platform/http/router.h"

namespace platform::http {
namespace {

// A field line costs its name, its value and ": " and CRLF around them.
constexpr size_t kFieldOverhead = 4;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of a Transfer-Encoding list, empty elements left out.
std::vector<std::string_view> Codings(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string StatusText(int status) {
  return std::to_string(status) + " " +
         std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

bool IsHttpError(beast::error_code ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

}  // namespace

long long DeclaredLength(const Request& req) {
  auto it = req.find(bhttp::field::content_length);
  if (it == req.end()) return -1;
  // The parser has accepted the value already: decimal digits, maybe a list of equal
  // values ("5, 5"), whose first is the length.
  long long n = 0;
  std::from_chars(it->value().data(), it->value().data() + it->value().size(), n);
  return n;
}

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(kMaxRequestLine + kMaxHeaderFields));
  body_limit(boost::none);  // ours, in the body callbacks
}

void RequestParser::Refuse(int status, std::string text, beast::error_code& ec) {
  refusal_ = HttpError(status, StatusText(status) + ": " + text);
  ec = bhttp::error::bad_value;
}

void RequestParser::on_request_impl(bhttp::verb method, beast::string_view method_str,
                                    beast::string_view target, int version, beast::error_code& ec) {
  has_request_line_ = true;
  req_.reserve(1024);  // the fields of a browser's request
  if (target.size() > kMaxRequestLine) return Refuse(414, "request target too long", ec);
  if (method_str.size() + target.size() > kMaxRequestLine)
    return Refuse(400, "request line too long", ec);
  // A path from the root, the absolute form that proxies send, or "*" asking OPTIONS of the
  // whole server: any other target is refused like a malformed request line.
  std::string_view t(target.data(), target.size());
  bool known_form = (!t.empty() && t.front() == '/') || IsAbsoluteForm(t) ||
                    (t == "*" && method == bhttp::verb::options);
  if (!known_form) {
    ec = bhttp::error::bad_target;
    return;
  }
  try {
    req_.target(std::string_view(target.data(), target.size()));
    if (method != bhttp::verb::unknown) {
      req_.method(method);
    } else {
      req_.method_string(std::string_view(method_str.data(), method_str.size()));
    }
    req_.version(version);
  } catch (const std::exception& e) {
    Refuse(400, e.what(), ec);
  }
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  // The budget is checked before anything is stored: a field of 64 KiB or more would not
  // fit Beast's field storage.
  field_bytes_ += name_string.size() + value.size() + kFieldOverhead;
  if (field_bytes_ > kMaxHeaderFields) {
    return Refuse(431, header_done_ ? "trailer fields too large" : "header fields too large", ec);
  }
  if (header_done_) return;  // a trailer field: nothing reads them
  try {
    if (name == bhttp::field::transfer_encoding) {
      has_transfer_encoding_ = true;
      transfer_encoding_.append(value.data(), value.size()).push_back(',');
    }
    req_.insert(name, std::string_view(name_string.data(), name_string.size()),
                std::string_view(value.data(), value.size()));
  } catch (const std::exception& e) {
    Refuse(400, e.what(), ec);
  }
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  header_done_ = true;
  field_bytes_ = 0;  // trailers get a budget of their own
  if (!has_transfer_encoding_) return;
  // Beast has refused Content-Length beside chunked already, but not beside other
  // codings, which it would ignore, reading the body as the next request.
  if (req_.find(bhttp::field::content_length) != req_.end()) {
    return Refuse(400, "both Content-Length and Transfer-Encoding", ec);
  }
  auto codings = Codings(transfer_encoding_);
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) {
    return Refuse(400, "the body's length is unknown without a final chunked coding", ec);
  }
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) return Refuse(400, "chunked applied twice", ec);
  }
  if (codings.size() > 1) return Refuse(501, "unsupported transfer coding", ec);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      beast::error_code& ec) {
  if (content_length && *content_length > body_limit_) {
    ec = bhttp::error::body_limit;
    return;
  }
  try {
    if (content_length)
      req_.body().reserve(static_cast<size_t>(std::min(*content_length, body_hold_)));
  } catch (const std::exception&) {
    ec = bhttp::error::body_limit;
  }
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  if (body.size() > body_limit_ - body_size_) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  uint64_t held = req_.body().size();
  size_t keep = held >= body_hold_
                    ? 0
                    : static_cast<size_t>(std::min<uint64_t>(body.size(), body_hold_ - held));
  try {
    req_.body().append(body.data(), keep);
  } catch (const std::exception&) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  body_size_ += body.size();
  if (tap_) tap_(std::string_view(body.data(), body.size()));
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view,
                                         beast::error_code& ec) {
  // Refused when announced, before any of the chunk is read.
  if (size > body_limit_ - body_size_) ec = bhttp::error::body_limit;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(beast::error_code&) {}

Error HeadRefusal(const RequestParser& parser, beast::error_code ec) {
  if (parser.refusal()) return *parser.refusal();
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    // A request line still open at the limit is a target too long.
    int status = parser.has_request_line() ? 431 : 414;
    return HttpError(status, StatusText(status));
  }
  if (!IsHttpError(ec) || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message || ec == bhttp::error::need_more) {
    return Err(ec.message());
  }
  return HttpError(400, StatusText(400) + ": " + ec.message());
}

int BodyErrorStatus(beast::error_code ec) { return ec == bhttp::error::body_limit ? 413 : 400; }

Result<Request> ParseRequest(std::string_view bytes, uint64_t body_limit) {
  RequestParser parser;
  beast::error_code ec;
  auto rest = [&](size_t used) {
    return boost::asio::buffer(bytes.data() + used, bytes.size() - used);
  };
  // The head first, as a connection reads it (not eager: it stops after the head).
  size_t used = parser.put(rest(0), ec);
  while (!ec && !parser.is_header_done()) {
    size_t n = parser.put(rest(used), ec);
    if (n == 0 && !ec) ec = bhttp::error::need_more;
    used += n;
  }
  if (ec == bhttp::error::need_more) return Err("incomplete request head");
  if (ec) return HeadRefusal(parser, ec);
  parser.set_body_limit(body_limit);
  parser.eager(true);
  while (!parser.is_done()) {
    size_t n = parser.put(rest(used), ec);
    used += n;
    if (ec == bhttp::error::need_more || (!ec && n == 0)) return Err("incomplete body");
    if (ec) {
      if (parser.refusal()) return *parser.refusal();
      int status = BodyErrorStatus(ec);
      return HttpError(status, StatusText(status) + ": " + ec.message());
    }
  }
  return std::move(parser.get());
}

}  // namespace platform::http
