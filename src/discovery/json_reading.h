// What the decoders of the servers' JSON bodies share: one bounded walk over
// the body's events instead of a document tree, so a body's cost is its
// strings and never its shape, and one lenient reading of strings, so a bad
// byte or half a surrogate pair in one text (made U+FFFD) does not cost a
// server its whole answer.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace discovery {

// Containers nested deeper than this are refused, wherever they stand.
inline constexpr size_t kMaxJsonNesting = 100;

// ASCII letters compared without regard to case, as keys are matched.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The events of one body, as a decoder sees them. A decoder implements the
// three hooks and reads `depth()`: 0 outside everything, 1 inside the
// top-level container, and so on.
class jsonEventReader {
 public:
  enum class Kind { Null, Boolean, Number, String, Object, Array };

  virtual ~jsonEventReader() = default;

  // The event interface that nlohmann's parser calls.
  bool null() { return onValue(Kind::Null, nullptr); }
  bool boolean(bool) { return onValue(Kind::Boolean, nullptr); }
  bool number_integer(nlohmann::json::number_integer_t) { return onValue(Kind::Number, nullptr); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return onValue(Kind::Number, nullptr); }
  bool number_float(nlohmann::json::number_float_t, const nlohmann::json::string_t&) {
    return onValue(Kind::Number, nullptr);
  }
  bool string(nlohmann::json::string_t& text) { return onValue(Kind::String, &text); }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(nlohmann::json::string_t& name) { return onKey(name); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e);

  // The first failure of the walk, if any.
  const std::optional<util::Error>& error() const { return error_; }

 protected:
  // A value at `depth()`: a scalar (with its text when it is a string, which
  // the hook may move from) or the opening of a container. False stops the
  // walk; the hook says why through fail().
  virtual bool onValue(Kind kind, std::string* text) = 0;
  // A key of the object at `depth()`.
  virtual bool onKey(std::string& name) = 0;
  // A container closed; `depth()` is that of the container's own value.
  virtual void onClose() {}

  size_t depth() const { return depth_; }
  bool fail(std::string message);
  // "null", "a number", "an object", ... for failure texts.
  static std::string_view describe(Kind kind);

 private:
  bool open(Kind kind);
  bool close();

  size_t depth_ = 0;
  std::optional<util::Error> error_;
};

// Walks `body`, its strings repaired, through `reader`. Fails with the
// reader's failure, the parser's syntax error or a failure to allocate.
util::Status readJson(std::string_view body, jsonEventReader& reader);

}  // namespace discovery
