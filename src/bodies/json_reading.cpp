// The reader is a loop over a small state and a fixed stack of open
// containers (at most kMaxJsonNesting), so no body can take the C++ stack
// deeper than one frame. What a body can make it allocate is only what the
// decoder keeps: a string value is first walked to find its end and its
// decoded length, and decoded into a string of exactly that size only when
// the decoder asked for it; ignored strings are checked and skipped in
// place. Keys are decoded into one reused buffer of bounded size.
#include "bodies/json_reading.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <exception>

#include "util/utf8.h"

namespace discovery {

bool jsonEventReader::fail(std::string message) {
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

namespace {

using Kind = jsonEventReader::Kind;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHighSurrogate(char32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLowSurrogate(char32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Appends the UTF-8 form of `cp` (not a surrogate, at most U+10FFFF).
size_t encodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Where a string's decoded bytes go: `bytes` takes a piece, `replacement`
// one U+FFFD.

// Counts the decoded bytes of a string without keeping them.
struct lengthSink {
  size_t length = 0;
  void bytes(std::string_view piece) { length += piece.size(); }
  void replacement() { length += util::kReplacementCharacter.size(); }
};

// Writes the decoded bytes into a string sized to them beforehand.
struct writeSink {
  char* at;
  void bytes(std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  void replacement() {
    std::memcpy(at, util::kReplacementCharacter.data(), 3);
    at += 3;
  }
};

// Keeps a key while it is short; a longer one is dropped whole.
struct keySink {
  std::string& out;
  bool tooLong = false;
  void bytes(std::string_view piece) {
    if (tooLong) return;
    if (out.size() + piece.size() > kMaxJsonKeyLength) {
      tooLong = true;
      out.clear();
      return;
    }
    out.append(piece);
  }
  void replacement() { bytes(util::kReplacementCharacter); }
};

}  // namespace

class jsonParser {
 public:
  jsonParser(std::string_view body, jsonEventReader& reader) : in_(body), reader_(reader) {}

  // Walks the whole body; false once the reader holds the failure.
  bool run() {
    // A byte-order mark says nothing here; it is skipped as other decoders do.
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    enum class Next { Value, ValueOrEnd, Key, KeyOrEnd, AfterValue };
    Next next = Next::Value;
    for (;;) {
      skipWhitespace();
      switch (next) {
        case Next::ValueOrEnd:
          if (peek() == ']') {
            ++pos_;
            close();
            next = Next::AfterValue;
            break;
          }
          [[fallthrough]];
        case Next::Value: {
          const char c = peek();
          if (c == '{' || c == '[') {
            ++pos_;
            if (!open(c == '{' ? Kind::Object : Kind::Array)) return false;
            next = c == '{' ? Next::KeyOrEnd : Next::ValueOrEnd;
          } else {
            if (!scalar()) return false;
            next = Next::AfterValue;
          }
          break;
        }
        case Next::KeyOrEnd:
          if (peek() == '}') {
            ++pos_;
            close();
            next = Next::AfterValue;
            break;
          }
          [[fallthrough]];
        case Next::Key:
          if (!key()) return false;
          next = Next::Value;
          break;
        case Next::AfterValue: {
          if (depth() == 0) {
            if (pos_ == in_.size()) return true;
            return syntaxError(pos_,
                               fmt::format("expected the end of the body, found {}", found(pos_)));
          }
          const bool inObject = open_[depth() - 1] == Kind::Object;
          const char c = peek();
          if (c == ',') {
            ++pos_;
            next = inObject ? Next::Key : Next::Value;
          } else if (c == (inObject ? '}' : ']')) {
            ++pos_;
            close();
          } else {
            return syntaxError(pos_, fmt::format("expected ',' or '{}', found {}",
                                                 inObject ? '}' : ']', found(pos_)));
          }
          break;
        }
      }
    }
  }

 private:
  size_t depth() const { return reader_.depth_; }

  // The byte at the position, or NUL past the end (never valid there).
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }

  void skipWhitespace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // The byte at `at` as a failure text shows it: printable ASCII in quotes,
  // anything else by its value, so no body can put control bytes into a log.
  std::string found(size_t at) const {
    if (at >= in_.size()) return "the end of the body";
    const auto c = static_cast<unsigned char>(in_[at]);
    if (c > 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("byte 0x{:02X}", c);
  }

  bool syntaxError(size_t at, std::string_view what) {
    return reader_.fail(fmt::format("syntax error at byte {}: {}", at, what));
  }

  bool open(Kind kind) {
    if (!reader_.onValue(kind, nullptr)) return false;
    if (depth() >= kMaxJsonNesting) {
      return reader_.fail(fmt::format("values nested deeper than {} levels", kMaxJsonNesting));
    }
    open_[reader_.depth_++] = kind;
    return true;
  }

  void close() {
    --reader_.depth_;
    reader_.onClose();
  }

  // A string, number or literal value at the position.
  bool scalar() {
    const char c = peek();
    if (c == '"') return stringValue();
    if (c == '-' || isDigit(c)) return number();
    if (c == 't') return literal("true", Kind::Boolean);
    if (c == 'f') return literal("false", Kind::Boolean);
    if (c == 'n') return literal("null", Kind::Null);
    return syntaxError(pos_, fmt::format("expected a value, found {}", found(pos_)));
  }

  bool literal(std::string_view word, Kind kind) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (peek() != word[i]) {
        return syntaxError(pos_, fmt::format("expected \"{}\", found {}", word, found(pos_)));
      }
    }
    return reader_.onValue(kind, nullptr);
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    return reader_.onValue(Kind::Number, nullptr);
  }

  // One digit or more.
  bool digits() {
    if (!isDigit(peek())) {
      return syntaxError(pos_, fmt::format("expected a digit, found {}", found(pos_)));
    }
    while (isDigit(peek())) ++pos_;
    return true;
  }

  bool stringValue() {
    const size_t start = ++pos_;
    const bool keep = reader_.wantsText();
    lengthSink length;
    if (!walkString(length)) return false;
    if (!keep) return reader_.onValue(Kind::String, nullptr);
    // Walked again, now into a string of the exact size: a kept text costs
    // its decoded length and nothing more.
    const size_t end = pos_;
    pos_ = start;
    std::string text(length.length, '\0');
    writeSink write{text.data()};
    walkString(write);
    pos_ = end;
    return reader_.onValue(Kind::String, &text);
  }

  bool key() {
    if (peek() != '"') {
      return syntaxError(pos_, fmt::format("expected a key in quotes, found {}", found(pos_)));
    }
    ++pos_;
    key_.clear();
    keySink sink{key_};
    if (!walkString(sink)) return false;
    skipWhitespace();
    if (peek() != ':') {
      return syntaxError(pos_, fmt::format("expected ':' after a key, found {}", found(pos_)));
    }
    ++pos_;
    return reader_.onKey(key_);
  }

  // Walks the string whose text starts at the position, handing its decoded
  // bytes to `sink` piece by piece, and stops after its closing quote.
  template <typename Sink>
  bool walkString(Sink& sink) {
    size_t run = pos_;  // start of the bytes that pass as they are
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++pos_;
        continue;
      }
      // 80-C1 and F5-FF never begin a sequence: each is a subpart of one.
      const bool neverLeads = (c >= 0x80 && c < 0xC2) || c >= 0xF5;
      if (c >= 0x80 && !neverLeads) {
        char32_t cp = 0;
        if (const size_t len = util::decodeUtf8At(in_, pos_, cp); len != 0) {
          pos_ += len;
          continue;
        }
      }
      if (pos_ > run) sink.bytes(in_.substr(run, pos_ - run));
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return syntaxError(pos_, fmt::format("control byte 0x{:02X} in a string", c));
      }
      if (c == '\\') {
        if (!escape(sink)) return false;
      } else {
        sink.replacement();
        pos_ += neverLeads ? 1 : util::invalidUtf8Length(in_, pos_);
      }
      run = pos_;
    }
    return syntaxError(pos_, "the body ends inside a string");
  }

  // The escape at the position (a backslash).
  template <typename Sink>
  bool escape(Sink& sink) {
    const size_t at = pos_;
    const char c = pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0';
    char simple = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        simple = c;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return syntaxError(at, fmt::format("invalid escape, found {} after '\\'", found(at + 1)));
    }
    if (simple != 0) {
      pos_ += 2;
      sink.bytes(std::string_view(&simple, 1));
      return true;
    }
    char32_t cp = 0;
    if (!unicodeEscapeAt(at, cp)) {
      return syntaxError(at, "\\u is not followed by four hexadecimal digits");
    }
    pos_ += 6;
    char32_t low = 0;
    if (isHighSurrogate(cp) && unicodeEscapeAt(pos_, low) && isLowSurrogate(low)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      pos_ += 6;
    } else if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
      // Half a pair stands for nothing; the rest of the text is kept.
      sink.replacement();
      return true;
    }
    char utf8[4];
    sink.bytes(std::string_view(utf8, encodeUtf8(cp, utf8)));
    return true;
  }

  // True when in_[at] begins a complete \uXXXX escape; its value goes to `cp`.
  bool unicodeEscapeAt(size_t at, char32_t& cp) const {
    if (at + 6 > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') return false;
    cp = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int digit = hexValue(in_[k]);
      if (digit < 0) return false;
      cp = (cp << 4) | static_cast<char32_t>(digit);
    }
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  jsonEventReader& reader_;
  std::array<Kind, kMaxJsonNesting> open_{};  // the open containers, outermost first
  std::string key_;
};

util::Status readJson(std::string_view body, jsonEventReader& reader) {
  try {
    jsonParser parser(body, reader);
    if (!parser.run() && !reader.error()) {
      return util::fail(util::Error::New("the body is not complete JSON"));
    }
  } catch (const std::exception& e) {
    // What can throw is running out of memory for a kept text or a record.
    return util::fail(util::Error::New(e.what()));
  }
  if (reader.error()) return util::fail(*reader.error());
  return util::ok();
}

}  // namespace discovery
