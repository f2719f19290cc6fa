#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

// The space an error's code belongs to. An error without one carries no code.
enum class ErrorDomain { kNone, kHttpStatus, kGrpcStatus, kDatabase, kExitStatus };

// An error as a value: the text is what the caller shows or logs; the code, read within
// its domain, is what decisions read.
struct Error {
  std::string message;
  ErrorDomain domain = ErrorDomain::kNone;
  int code = 0;

  // The code when the error belongs to `d`, else `otherwise`.
  int CodeIn(ErrorDomain d, int otherwise = 0) const { return domain == d ? code : otherwise; }
};

// Either a value or an error, exactly one of them. Dropping one unread is a compile error:
// an error must be handled or passed on.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Error Err(std::string message) { return Error{std::move(message)}; }
// An HTTP status to answer with.
inline Error HttpError(int status, std::string message) {
  return Error{std::move(message), ErrorDomain::kHttpStatus, status};
}
// A gRPC status code (1 to 16).
inline Error GrpcError(int code, std::string message) {
  return Error{std::move(message), ErrorDomain::kGrpcStatus, code};
}
// The database client's own code.
inline Error DbError(int code, std::string message) {
  return Error{std::move(message), ErrorDomain::kDatabase, code};
}
// What ends start-up: the status the process exits with, for main, which alone ends it.
inline Error ExitError(int status, std::string message) {
  return Error{std::move(message), ErrorDomain::kExitStatus, status};
}

}  // namespace platform
