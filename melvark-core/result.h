// Failures as values: a result holds either its value or an English message for the user.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace melvark {

// The message of a failed operation; it names the file, port or device it concerns.
struct Error {
  // Text meant for the user, so it should read as a complete message by itself.
  std::string message;
};

// A call with text alone picks this overload over the template below, so braces in the text stay
// literal.
inline Error fail(std::string message) { return Error{std::move(message)}; }

template <typename... Args>
Error fail(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return a plain value or fail(...) directly.
  // Index 0 marks success.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    // Moves the value out; reached through std::move(result).value() or on a temporary.
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).message;
  }
  // Moves the message out so that a caller can return it as the failure of a Result with another
  // T.
  Error take_error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }
  Error take_error() && {
    assert(failed_);
    return Error{std::move(error_)};
  }

 private:
  std::string error_;
  // Kept apart from the text, so a failure with an empty message still counts as a failure.
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace melvark
