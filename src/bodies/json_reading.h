// What the decoders of the servers' JSON bodies share: one bounded walk over
// the body's events instead of a document tree, so a body's cost is the
// strings a decoder keeps and never its shape, and one lenient reading of
// strings, so a bad byte or half a surrogate pair in one text (made U+FFFD)
// does not cost a server its whole answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace discovery {

// Containers nested deeper than this are refused, wherever they stand.
inline constexpr size_t kMaxJsonNesting = 100;

// Keys longer than this (decoded) are not kept: no decoder's key is near it,
// so such a key reaches onKey as an empty name, which matches nothing.
inline constexpr size_t kMaxJsonKeyLength = 64 * 1024;

class jsonParser;

// The events of one body, as a decoder sees them. A decoder implements the
// hooks and reads `depth()`: 0 outside everything, 1 inside the top-level
// container, and so on.
class jsonEventReader {
 public:
  enum class Kind { Null, Boolean, Number, String, Object, Array };

  virtual ~jsonEventReader() = default;

  // The first failure of the walk, if any.
  const std::optional<util::Error>& error() const { return error_; }

 protected:
  // Asked as a string value at `depth()` begins: true to have its text
  // decoded and handed to onValue. Other strings are only checked.
  virtual bool wantsText() { return false; }
  // A value at `depth()`: a scalar (with its decoded text when it is a
  // string that wantsText asked for, which the hook may move from; null
  // otherwise) or the opening of a container. False stops the walk; the
  // hook says why through fail().
  virtual bool onValue(Kind kind, std::string* text) = 0;
  // A key of the object at `depth()`; empty when longer than
  // kMaxJsonKeyLength.
  virtual bool onKey(std::string_view name) = 0;
  // A container closed; `depth()` is that of the container's own value.
  virtual void onClose() {}

  size_t depth() const { return depth_; }
  bool fail(std::string message);
  // "null", "a number", "an object", ... for failure texts.
  static std::string_view describe(Kind kind);

 private:
  friend class jsonParser;
  size_t depth_ = 0;
  std::optional<util::Error> error_;
};

// Walks `body` through `reader`: strict JSON (RFC 8259; a leading UTF-8
// byte-order mark is skipped), except inside strings, where each maximal
// invalid UTF-8 subpart and each \u escape of a surrogate that is not half
// of a pair becomes U+FFFD. Numbers are checked, never converted. Fails with
// the reader's failure, "syntax error at byte N: ..." (N counted from 0), or
// a failure to allocate.
util::Status readJson(std::string_view body, jsonEventReader& reader);

}  // namespace discovery
