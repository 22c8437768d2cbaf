/*
 * Builds immutable error nodes, each holding its cause, that copies share by pointer. Every
 * factory call allocates a new node, so identity follows the allocation and not the text.
 */
#include "util/error.h"

#include <optional>

namespace util {

struct Error::Impl {
  std::string message;
  std::optional<Error> cause;
  std::optional<Error> mark;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::nullopt, std::nullopt}));
}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), cause, std::nullopt}));
}

std::string Error::text() const {
  if (!impl_->cause) return impl_->message;
  // Recurses down the causes: "a" wrapping "b" wrapping "c" gives "a: b: c".
  return impl_->message + ": " + impl_->cause->text();
}

const std::string& Error::message() const { return impl_->message; }

const Error* Error::cause() const { return impl_->cause ? &*impl_->cause : nullptr; }

Error Error::withMark(const Error& mark) const {
  // A new node: the result no longer matches the original under is(), and an earlier mark is
  // replaced.
  return Error(std::make_shared<const Impl>(Impl{impl_->message, impl_->cause, mark}));
}

bool Error::hasMark(const Error& mark) const {
  for (const Error* e = this; e; e = e->cause())
    if (e->impl_->mark && e->impl_->mark->is(mark)) return true;
  return false;
}

}  // namespace util
