#include "platform/http/form.h"

#include <boost/beast/core/string.hpp>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

namespace platform::http {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Header-name and parameter-name characters (RFC 9110 token).
bool IsToken(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A form-urlencoded text: each "%" must start two hex digits; ";" separates nothing.
class UrlencodedCheck : public FormCheck {
 public:
  void Feed(std::string_view bytes) override {
    for (char c : bytes) {
      if (error_) return;
      if (!escape_.empty()) {
        escape_.push_back(c);
        if (escape_.size() == 3) CloseEscape();
      } else if (c == '%') {
        escape_.push_back(c);
      } else if (c == ';') {
        error_ = Err("invalid semicolon separator in query");
      }
    }
  }
  Status Finish() override {
    if (!error_ && !escape_.empty()) CloseEscape();
    if (error_) return *error_;
    return {};
  }

 private:
  // The escape's text, "%" and what follows it (at most two characters), is judged whole.
  void CloseEscape() {
    if (escape_.size() < 3 || !IsHex(escape_[1]) || !IsHex(escape_[2]))
      error_ = Err("invalid URL escape \"" + escape_ + "\"");
    escape_.clear();
  }
  std::string escape_;
  std::optional<Error> error_;
};

// A check that failed before the body: the Content-Type's own fault.
class FailedCheck : public FormCheck {
 public:
  explicit FailedCheck(std::string text) : error_(Err(std::move(text))) {}
  void Feed(std::string_view) override {}
  Status Finish() override { return error_; }

 private:
  Error error_;
};

// A multipart/form-data body (RFC 2046, RFC 7578): a preamble, then parts each opened by
// a boundary delimiter line and made of header lines, a blank line and content, then the
// closing delimiter and an epilogue. Line ends are CRLF, or LF alone when the opening
// delimiter line ends so. Only the framing is checked; the parts' content is skipped.
class MultipartCheck : public FormCheck {
 public:
  explicit MultipartCheck(std::string_view boundary) : delimiter_("\n--") {
    delimiter_.append(boundary);
    matched_ = 1;  // the body's start counts as a line start
  }

  void Feed(std::string_view bytes) override {
    size_t i = 0;
    while (i < bytes.size() && state_ != State::kFailed && state_ != State::kEpilogue) {
      switch (state_) {
        case State::kPreamble:
        case State::kContent:
          i = Scan(bytes, i);
          break;
        case State::kAfterDelimiter:
          if (AfterDelimiter(bytes[i])) ++i;
          break;
        case State::kHeaders:
          HeaderByte(bytes[i++]);
          break;
        case State::kFailed:
        case State::kEpilogue:
          break;
      }
    }
  }

  Status Finish() override {
    switch (state_) {
      case State::kEpilogue:
        return {};
      case State::kFailed:
        return *error_;
      case State::kPreamble:
        return Err("multipart: no opening boundary delimiter in the body");
      default:
        return Err("multipart: the body ends before its closing boundary delimiter");
    }
  }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kEpilogue, kFailed };
  // What follows "--boundary": "--" closes, blanks and a line end open a part, anything
  // else means the text was content (or preamble) that merely began like a delimiter.
  enum class After { kStart, kDash, kBlanks, kCr };

  void Fail(std::string text) {
    state_ = State::kFailed;
    error_ = Err(std::move(text));
  }

  // Looks for the delimiter from bytes[i]; returns where scanning stopped. The delimiter's
  // first byte (a line end) occurs nowhere else in it, so a failed match restarts only at
  // the byte that failed it.
  size_t Scan(std::string_view bytes, size_t i) {
    const size_t n = bytes.size();
    while (i < n) {
      if (matched_ == 0) {
        const void* hit = std::memchr(bytes.data() + i, delimiter_[0], n - i);
        if (!hit) return n;
        i = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data()) + 1;
        matched_ = 1;
        continue;
      }
      char c = bytes[i++];
      if (c == delimiter_[matched_]) {
        if (++matched_ == delimiter_.size()) {
          matched_ = 0;
          in_preamble_ = state_ == State::kPreamble;
          state_ = State::kAfterDelimiter;
          after_ = After::kStart;
          return i;
        }
      } else {
        matched_ = c == delimiter_[0] ? 1 : 0;
      }
    }
    return i;
  }

  // One byte after a delimiter; false when the byte must be looked at again as content.
  bool AfterDelimiter(char c) {
    switch (after_) {
      case After::kStart:
        if (c == '-') {
          after_ = After::kDash;
          return true;
        }
        [[fallthrough]];
      case After::kBlanks:
        if (c == ' ' || c == '\t') {
          after_ = After::kBlanks;
          return true;
        }
        if (c == '\r') {
          after_ = After::kCr;
          return true;
        }
        if (c == '\n') {
          OpenPart(false);
          return true;
        }
        break;
      case After::kDash:
        if (c == '-') {
          state_ = State::kEpilogue;
          return true;
        }
        break;
      case After::kCr:
        if (c == '\n') {
          OpenPart(true);
          return true;
        }
        break;
    }
    state_ = in_preamble_ ? State::kPreamble : State::kContent;
    return false;
  }

  void OpenPart(bool crlf) {
    // The opening delimiter line sets the line ends of the delimiters that follow.
    if (in_preamble_ && crlf) delimiter_.insert(0, "\r");
    state_ = State::kHeaders;
    ++parts_;
    header_bytes_ = 0;
    line_.clear();
    has_field_ = false;
  }

  void HeaderByte(char c) {
    if (++header_bytes_ > kMaxPartHeaderBytes) {
      return Fail("multipart: the header block of part " + std::to_string(parts_) +
                  " is larger than " + std::to_string(kMaxPartHeaderBytes) + " bytes");
    }
    if (c != '\n') {
      line_.push_back(c);
      return;
    }
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // The blank line: the content begins. An empty content may go without the line end
      // that belongs to the next delimiter, so the blank line's own counts for it.
      state_ = State::kContent;
      matched_ = delimiter_[0] == '\r' ? 2 : 1;
      return;
    }
    bool ok;
    if (line.front() == ' ' || line.front() == '\t') {
      ok = has_field_;  // a folded continuation of the field before
    } else {
      size_t colon = line.find(':');
      ok = colon != std::string_view::npos && colon > 0;
      for (size_t k = 0; ok && k < colon; ++k) ok = IsToken(line[k]);
      has_field_ = ok;
    }
    line_.clear();
    if (!ok) Fail("multipart: malformed header line in part " + std::to_string(parts_));
  }

  std::string delimiter_;  // line end, "--", boundary
  size_t matched_ = 0;     // bytes of the delimiter matched so far
  State state_ = State::kPreamble;
  After after_ = After::kStart;
  bool in_preamble_ = true;  // the delimiter being read is the opening one
  int parts_ = 0;
  size_t header_bytes_ = 0;
  std::string line_;  // the header line being read, bounded by the header block's limit
  bool has_field_ = false;
  std::optional<Error> error_;
};

// The boundary parameter of a multipart Content-Type's parameters, or why there is none.
Result<std::string> Boundary(std::string_view params) {
  const Error malformed = Err("multipart: malformed Content-Type parameters");
  std::optional<std::string> boundary;
  size_t i = 0;
  auto skip_ows = [&] {
    while (i < params.size() && (params[i] == ' ' || params[i] == '\t')) ++i;
  };
  while (i < params.size()) {
    skip_ows();
    if (i == params.size()) break;
    size_t name_start = i;
    while (i < params.size() && IsToken(params[i])) ++i;
    std::string_view name = params.substr(name_start, i - name_start);
    skip_ows();
    if (name.empty() || i == params.size() || params[i] != '=') return malformed;
    ++i;
    skip_ows();
    std::string value;
    if (i < params.size() && params[i] == '"') {
      ++i;
      bool closed = false;
      while (i < params.size()) {
        char c = params[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < params.size()) c = params[i++];
        value.push_back(c);
      }
      if (!closed) return malformed;
    } else {
      size_t start = i;
      while (i < params.size() && IsToken(params[i])) ++i;
      value.assign(params.substr(start, i - start));
      if (value.empty()) return malformed;
    }
    skip_ows();
    if (i < params.size()) {
      if (params[i] != ';') return malformed;
      ++i;
    }
    if (boost::beast::iequals(name, "boundary")) {
      if (boundary) return Err("multipart: more than one boundary parameter in Content-Type");
      boundary = std::move(value);
    }
  }
  if (!boundary) return Err("multipart: no boundary parameter in Content-Type");
  bool usable = !boundary->empty() && boundary->size() <= kMaxBoundaryBytes;
  for (char c : *boundary) usable = usable && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  if (!usable) return Err("multipart: invalid boundary parameter");
  return std::move(*boundary);
}

}  // namespace

Status CheckQuery(std::string_view query) {
  UrlencodedCheck check;
  check.Feed(query);
  return check.Finish();
}

FormKind FormKindOf(std::string_view content_type) {
  if (content_type.find("application/x-www-form-urlencoded") != std::string_view::npos)
    return FormKind::kUrlencoded;
  size_t semi = content_type.find(';');
  bool multipart =
      boost::beast::iequals(TrimOws(content_type.substr(0, semi)), "multipart/form-data");
  return multipart ? FormKind::kMultipart : FormKind::kNone;
}

std::unique_ptr<FormCheck> FormCheck::For(std::string_view content_type) {
  switch (FormKindOf(content_type)) {
    case FormKind::kNone:
      return nullptr;
    case FormKind::kUrlencoded:
      return std::make_unique<UrlencodedCheck>();
    case FormKind::kMultipart:
      break;
  }
  size_t semi = content_type.find(';');
  auto boundary = Boundary(semi == std::string_view::npos ? "" : content_type.substr(semi + 1));
  if (!boundary) return std::make_unique<FailedCheck>(boundary.error().message);
  return std::make_unique<MultipartCheck>(*boundary);
}

Status CheckFormBody(std::string_view content_type, std::string_view body) {
  auto check = FormCheck::For(content_type);
  if (!check) return {};
  check->Feed(body);
  return check->Finish();
}

}  // namespace platform::http
