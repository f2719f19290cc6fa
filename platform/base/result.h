#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

// An error as a value: the text is what the caller shows or logs; the code, when the
// producer has one (a gRPC status, an HTTP status), is what decisions read.
struct Error {
  std::string message;
  int code = 0;
};

// Either a value or an error, exactly one of them.
template <class T>
class Result {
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
class Result<void> {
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
inline Error Err(int code, std::string message) { return Error{std::move(message), code}; }

}  // namespace platform
