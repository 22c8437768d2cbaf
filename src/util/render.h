// The printf-style renderings that the log lines and error texts use, one
// helper each, so every message renders a value the same way:
//   %q    quoted(text)
//   %v    of a text list: plainList(list)       -> [a b c]
//   %+#v  of a text list: sourceList(list)      -> []string{"a", "b"}
//   %+v   of a record: FieldList's render()     -> {Field:value Field:value}
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// A text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// other control bytes, DEL and bytes that are not valid UTF-8 as \xNN, any
// other code point that is not printable (see isPrintable) as \uXXXX or,
// above U+FFFF, \UXXXXXXXX; printable UTF-8 as it is.
std::string quoted(std::string_view text);

// The backslash escape of a code point that quoted() does not show as it
// is: \a \b \f \n \r \t \v, \xNN for the other control bytes and DEL,
// \uXXXX, and \UXXXXXXXX above U+FFFF.
void appendEscaped(char32_t codePoint, std::string& out);

// A list of texts as [a b c].
std::string plainList(const std::vector<std::string>& list);

// A list of texts in source-like form: []string{"a", "b"}.
std::string sourceList(const std::vector<std::string>& list);

// A record with field names: {Name:value Other:value}.
class FieldList {
 public:
  FieldList& add(std::string_view name, std::string_view value);
  std::string render() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace util
