// Holds our JSON reader to the grammar: every input goes to it and to the
// JSON library's own parser (nlohmann::json::accept), and the target aborts
// when they disagree on whether the input is JSON. Only inputs on which the
// two must agree count: valid UTF-8 throughout, no \u escape of a surrogate
// (our reader makes half a pair U+FFFD where the library refuses it) and no
// nesting deeper than our limit. The library also takes a NUL byte outside a
// string for the end of the text (a convenience for C strings) and ignores
// what follows it; JSON has no such rule, so our reader must refuse every
// input that holds a NUL byte. Every input, compared or not, must also
// give one verdict whether the reader's strings are kept or only checked,
// and every kept text must be valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bodies/json_reading.h"
#include "util/utf8.h"

namespace {

bool isValidUtf8(std::string_view text) {
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = util::decodeUtf8At(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Takes every value and key; keeps string values' texts when `keep`.
class acceptingReader : public discovery::jsonEventReader {
 public:
  explicit acceptingReader(bool keep) : keep_(keep) {}

 private:
  bool wantsText() override { return keep_; }
  bool onValue(Kind kind, std::string* text) override {
    if (kind == Kind::String && (text != nullptr) != keep_) std::abort();
    if (text != nullptr && !isValidUtf8(*text)) std::abort();
    return true;
  }
  bool onKey(std::string_view name) override {
    if (!isValidUtf8(name) || name.size() > discovery::kMaxJsonKeyLength) std::abort();
    return true;
  }
  bool keep_;
};

bool ourVerdict(std::string_view input, bool keep) {
  acceptingReader reader(keep);
  const auto read = discovery::readJson(input, reader);
  if (!read && read.error().text().empty()) std::abort();
  return read.has_value();
}

// A \u escape that may stand for a surrogate (\uD800 to \uDFFF); counted
// wherever it stands, escaped backslash or not, which only skips more.
bool mayHoldSurrogateEscape(std::string_view input) {
  for (size_t i = 0; i + 2 < input.size(); ++i) {
    if (input[i] != '\\' || input[i + 1] != 'u') continue;
    const char c = input[i + 2];
    if (c == 'd' || c == 'D') return true;
  }
  return false;
}

// The deepest nesting of brackets outside strings; exact for JSON, and for
// anything else both parsers refuse the input whatever it gives.
size_t nesting(std::string_view input) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// True when the library refuses the input for a number beyond the range of
// a double (accept() does not tell that from bad syntax).
bool refusedOnlyForRange(std::string_view input) {
  try {
    (void)nlohmann::json::parse(input.begin(), input.end());
  } catch (const nlohmann::json::out_of_range&) {
    return true;
  } catch (const nlohmann::json::exception&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool ours = ourVerdict(input, true);
  if (ourVerdict(input, false) != ours) std::abort();
  if (input.find('\0') != std::string_view::npos) {
    if (ours) std::abort();
    return 0;
  }

  if (!isValidUtf8(input) || mayHoldSurrogateEscape(input) ||
      nesting(input) > discovery::kMaxJsonNesting) {
    return 0;
  }
  const bool library = nlohmann::json::accept(input.begin(), input.end());
  if (ours && !library && refusedOnlyForRange(input)) return 0;
  if (library != ours) std::abort();
  return 0;
}
