/*
 * Decodes a JSON body as a stream of parser events: readJson repairs the text and hands it to the
 * parser, which calls the reader, which passes values and keys to the decoder's hooks. A hook or
 * helper that returns false stops the walk, and the reason waits in error_ until readJson picks it
 * up. Neither depth_ nor error_ is reset, so each walk needs a fresh reader.
 */
#include "discovery/json_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "util/json_text.h"

namespace discovery {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

bool jsonEventReader::parse_error(std::size_t, const std::string&,
                                  const nlohmann::json::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  std::string_view what = e.what();
  // The tag is recognised by its brackets, not its text, so other exception kinds lose theirs too;
  // a message without one stays whole.
  if (const auto end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return fail(std::string(what));
}

bool jsonEventReader::fail(std::string message) {
  // The first failure is kept, since it is the one that stopped the walk.
  if (!error_) error_ = util::Error::New(std::move(message));
  return false;
}

std::string_view jsonEventReader::describe(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
  }
  return "a value";
}

bool jsonEventReader::open(Kind kind) {
  // The hook runs before depth_ grows, so it sees the depth at which the container itself stands.
  // With a limit of 100, the container opened at depth 99 is accepted and one inside it is
  // refused, after its hook has run.
  if (!onValue(kind, nullptr)) return false;
  if (depth_ >= kMaxJsonNesting) {
    return fail(fmt::format("values nested deeper than {} levels", kMaxJsonNesting));
  }
  ++depth_;
  return true;
}

bool jsonEventReader::close() {
  // Decreasing first gives onClose the same depth that onValue saw for this container.
  --depth_;
  onClose();
  return true;
}

util::Status readJson(std::string_view body, jsonEventReader& reader) {
  util::RepairedJsonText text(body);
  bool complete = false;
  try {
    // The parser keeps its nesting on the heap, so no body can exhaust the
    // stack; syntax errors come back through the reader.
    complete = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception& e) {
    // What still throws is running out of memory or a library fault.
    return util::fail(util::Error::New(e.what()));
  }
  // Checked before `complete`, which is also false when a hook stops the walk; the recorded reason
  // would otherwise be lost.
  if (reader.error()) return util::fail(*reader.error());
  if (!complete) return util::fail(util::Error::New("the body is not complete JSON"));
  return util::ok();
}

}  // namespace discovery
