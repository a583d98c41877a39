// Errors travel as values. Only the run loop turns one into output and an exit status.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pathgauge {

struct Error {
  // The whole text, context first: `resolve "x": Name or service not known`.
  std::string message;
  // The wrapped error, kept so callers can ask what lies underneath; null at the root.
  std::shared_ptr<const Error> cause;
  // Set by a receive whose read deadline passed; every other failure leaves it false.
  bool timeout = false;
};

inline Error MakeError(std::string message) { return Error{std::move(message), nullptr, false}; }

// "context: cause", with the cause attached.
inline Error Wrap(const std::string& context, const Error& cause) {
  return Error{context + ": " + cause.message, std::make_shared<const Error>(cause), false};
}

inline bool IsTimeout(const Error& e) { return e.timeout; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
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

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

inline Result<void> Ok() { return {}; }

}  // namespace pathgauge
