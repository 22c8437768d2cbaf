/*
 * Turns texts, text lists and named fields into the fixed notations used in messages. quoted walks
 * its input with decodeUtf8At, copies printable code points and sends the rest to appendEscaped;
 * sourceList builds on quoted, while plainList and FieldList insert their texts without escaping.
 */
#include "util/render.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace util {

void appendEscaped(char32_t cp, std::string& out) {
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (cp < 0x20 || cp == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      } else if (cp < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
      }
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decodeUtf8At(text, i, cp);
    // Only the one bad byte is escaped and decoding resumes at the next, so a stray byte 0x85
    // gives \x85, unlike the valid code point U+0085.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(text.substr(i, len));
    } else {
      appendEscaped(cp, out);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string plainList(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

std::string sourceList(const std::vector<std::string>& list) {
  std::string out = "[]string{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += quoted(list[i]);
  }
  out += "}";
  return out;
}

// Copies both texts, so the views need not outlive the call. Fields keep their order, and a
// repeated name appears twice.
FieldList& FieldList::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
  return *this;
}

std::string FieldList::render() const {
  std::string out = "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += " ";
    out += fields_[i].first + ":" + fields_[i].second;
  }
  out += "}";
  return out;
}

}  // namespace util
