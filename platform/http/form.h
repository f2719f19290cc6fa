#pragma once

// Checking a request's query and form body. No record of this service has form fields, so
// nothing of a form is kept: a form is only checked to be well formed, as it streams by,
// in a fixed amount of memory whatever the body's size.

#include <memory>
#include <string_view>

#include "platform/base/result.h"

namespace platform::http {

// A query, or a form-urlencoded body: every escape well formed, no ";" separators.
Status CheckQuery(std::string_view query);

// What kind of form a Content-Type announces: form-urlencoded (a substring test, as the
// binding has always done) or multipart/form-data (the media type, case-insensitive).
enum class FormKind { kNone, kUrlencoded, kMultipart };
FormKind FormKindOf(std::string_view content_type);

// A form body checked piece by piece: Feed every byte of the body in order, in pieces of
// any size, then Finish once for the verdict. The first fault found is the verdict;
// bytes fed after it are ignored.
class FormCheck {
 public:
  // The check for a body of this Content-Type (FormKindOf); null when the body is no
  // form. A multipart type without a usable boundary gives a check whose verdict is that
  // fault.
  static std::unique_ptr<FormCheck> For(std::string_view content_type);
  virtual ~FormCheck() = default;
  virtual void Feed(std::string_view bytes) = 0;
  virtual Status Finish() = 0;
};

// The verdict on a whole body at once; success when the Content-Type is no form.
Status CheckFormBody(std::string_view content_type, std::string_view body);

// The multipart limits: a part's header block, and the boundary's length (RFC 2046).
inline constexpr size_t kMaxPartHeaderBytes = 16 << 10;
inline constexpr size_t kMaxBoundaryBytes = 70;

}  // namespace platform::http
