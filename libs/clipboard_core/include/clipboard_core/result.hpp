// Errors as values: a result holds either a value or an error, which is one complete user-facing
// sentence and a code. Code paths branch on the code only, so a sentence may be reworded freely.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace clipboard_core {

// Only the kinds some caller tells apart; every other error is kOther.
enum class ErrorCode {
  kOther,
  kNoRows,        // a query that needed a row found none
  kTooLong,       // an input larger than the room given for it
  kNoSpace,       // the disk is full
  kReadOnly,      // the database cannot be written
  kNoAccess,      // the database cannot be opened or read
  kGrantExpired,  // the service no longer honours a temporary grant
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kOther;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }
inline Error fail(ErrorCode code, std::string message) { return Error{std::move(message), code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }
  ErrorCode code() const { return error().code; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }
  ErrorCode code() const { return error_.code; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace clipboard_core
