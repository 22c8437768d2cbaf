// Error values: a message and, optionally, the cause it wraps.
//
// Copies of one Error share identity, so a sentinel made once and returned
// as it is can be recognised by `is`, while an error with the same text or
// one that wraps the sentinel cannot.
//
// An error may also carry a mark: a sentinel that sorts it for callers (how
// a request failed, say) without showing in its text, and that stays
// readable through the errors that wrap it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace util {

class Error {
 public:
  // An error made from a message alone.
  static Error New(std::string message);
  // An error that prints as "message: cause".
  static Error Wrap(std::string message, const Error& cause);

  // The printed form: the message, then ": " and the cause's text if any.
  std::string text() const;
  const std::string& message() const;
  // The wrapped cause, or null.
  const Error* cause() const;

  // True only for a copy of the very same error value.
  bool is(const Error& other) const { return impl_ == other.impl_; }
  // Opaque identity, usable as a map key.
  const void* identity() const { return impl_.get(); }

  // The same message and cause, marked with `mark`; text() is unchanged.
  Error withMark(const Error& mark) const;
  // True when this error or any cause it wraps is marked with `mark`.
  bool hasMark(const Error& mark) const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace util

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
