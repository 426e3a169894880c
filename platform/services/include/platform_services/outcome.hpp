// What an operation of the platform services answers: its value, or a failure of a kind that
// the bridge renders into the reply's sentence. The kinds stay typed here so the sentences are
// written once, by the bridge's error table.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform_services {

// Cases in the order the protocol lists them.
enum class PasteError {
  accessibilityPermissionRequired,
  targetUnavailable,
  activationFailed,
  clipboardChanged,
  eventCreationFailed,
};

enum class LoginItemError { approvalRequired, unavailable };

// Recognition refused the requested language tag.
struct UnsupportedLanguage {
  std::string tag;
  bool operator==(const UnsupportedLanguage&) const = default;
};

// Recognition got data that is not an image it may decode.
struct InvalidImage {
  bool operator==(const InvalidImage&) const = default;
};

// A system error object: its domain, code and localized description.
struct SystemFailure {
  std::string domain;
  long code = 0;
  std::string description;
  bool operator==(const SystemFailure&) const = default;
};

using Failure = std::variant<PasteError, LoginItemError, UnsupportedLanguage, InvalidImage, SystemFailure>;

// Domain of the system errors these services raise themselves.
inline constexpr const char* kServicesDomain = "QuillNestPlatform";

inline Failure system_failure(long code, std::string description) {
  return SystemFailure{kServicesDomain, code, std::move(description)};
}

// Codes under kServicesDomain, after the bridge's own (1 to 4).
enum class ServicesCode : long {
  autostartFailed = 10,
  recognizerFailed = 11,
  displayUnavailable = 12,
};

inline Failure system_failure(ServicesCode code, std::string description) {
  return system_failure(static_cast<long>(code), std::move(description));
}

// One line for logs and test messages (not the reply text: the bridge renders that).
std::string describe(const Failure& failure);

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}            // NOLINT: implicit by design
  Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT
  Outcome(PasteError e) : Outcome(Failure(e)) {}                                // NOLINT
  Outcome(LoginItemError e) : Outcome(Failure(e)) {}                            // NOLINT
  Outcome(UnsupportedLanguage e) : Outcome(Failure(std::move(e))) {}            // NOLINT
  Outcome(InvalidImage e) : Outcome(Failure(e)) {}                              // NOLINT
  Outcome(SystemFailure e) : Outcome(Failure(std::move(e))) {}                  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failure_(std::move(failure)), ok_(false) {}  // NOLINT
  Outcome(PasteError e) : Outcome(Failure(e)) {}                          // NOLINT
  Outcome(LoginItemError e) : Outcome(Failure(e)) {}                      // NOLINT
  Outcome(SystemFailure e) : Outcome(Failure(std::move(e))) {}            // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Failure& failure() const { return failure_; }

 private:
  Failure failure_ = InvalidImage{};
  bool ok_ = true;
};

using Done = Outcome<void>;

}  // namespace platform_services
