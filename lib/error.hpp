// Error values and Result<T>: how every module reports failure. Nothing in lib/ throws
// across a module boundary.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesnaro {

// An error is a text plus the chain of causes it was built from. Identity (is()) follows
// the chain, so a wrapped or joined error still answers for what it carries.
class [[nodiscard]] Error {
 public:
  // A new error with its own identity.
  static Error make(std::string message);
  // A system error; its text is the short lower-case description ("address already in use").
  static Error fromErrno(int code);
  // "context: cause"; the cause stays visible to is().
  static Error wrap(std::string_view context, const Error& cause);
  // The given full text, keeping cause visible to is(); for formats that do not end in ": %w".
  static Error withText(std::string text, const Error& cause);
  // Members' texts separated by one line feed, none at the end; each member stays visible.
  static Error join(const std::vector<Error>& members);

  const std::string& message() const { return node_->message; }
  // True when target is this error or anywhere in its chain. System errors compare by code.
  bool is(const Error& target) const;
  // The first system error code in the chain, if any.
  std::optional<int> systemCode() const;

 private:
  struct Node {
    std::string message;
    std::optional<int> errnoCode;
    std::vector<std::shared_ptr<const Node>> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static bool reaches(const Node& from, const Node& target);
  static std::optional<int> findCode(const Node& from);

  std::shared_ptr<const Node> node_;  // never null
};

// The short lower-case description of a system error code; "errno N" when there is none.
std::string describeErrno(int code);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace vesnaro
