// Log arguments that render themselves only when their line is written.
//
// The logger formats nothing below its level, but an argument built before
// the call (a quoted response body, a printer record in its field form) has
// already cost its rendering by then. These wrappers hold a view of the
// value, or a callable that renders it, and do the work inside the
// formatter, so a line below the level costs only the wrapper. They are for
// arguments of one log call: they refer to the caller's data and must not
// outlive the statement.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/render.h"

namespace util {

// A value rendered by `render()` when formatted, and only then.
template <typename F>
class Lazy {
 public:
  explicit Lazy(F render) : render_(std::move(render)) {}
  std::string text() const { return render_(); }

 private:
  F render_;
};

// lazy([&] { return expensiveRendering(); }) as a log argument.
template <typename F>
Lazy<F> lazy(F render) {
  static_assert(std::is_convertible_v<std::invoke_result_t<const F&>, std::string>,
                "a lazy log argument renders to a text");
  return Lazy<F>(std::move(render));
}

// quoted(text) as a log argument, rendered when formatted. Holds a view: the
// text is never copied to build the argument.
struct LazyQuoted {
  std::string_view text;
};
inline LazyQuoted lazyQuoted(std::string_view text) { return LazyQuoted{text}; }

}  // namespace util

template <typename F>
struct fmt::formatter<util::Lazy<F>> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const util::Lazy<F>& value, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(value.text(), ctx);
  }
};

template <>
struct fmt::formatter<util::LazyQuoted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const util::LazyQuoted& value, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(util::quoted(value.text), ctx);
  }
};
