// The levelled logger: one process-wide standard logger, three printf-style
// entry points (Errorf, Supportf, Devf), each line stamped with the file and
// line of the statement that logged it and written whole by one write.
//
// A message below the effective level costs a lock, a compare and an unlock:
// the format string's location is a compile-time constant and nothing is
// formatted.
//
// The log is the program's alone: an argument may hold text from anyone on
// the network (a response body, an mDNS name, an error that quotes either),
// so every argument that renders as text has its control characters
// escaped: no argument can end a line or start one that the program did not
// write. Numbers pass as they are, and so do the program's own multi-line
// texts and the caller's option values, given as verbatim(...).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/lazy.h"

namespace cli {
class Registry;
}

namespace zklog {

enum class Level : uint8_t { Unknown = 0, None = 1, Error = 2, Support = 3, Dev = 4 };

// The name a level prints as; values outside 1..4 print as "UNKNOWN".
std::string_view String(Level level);

// "DEV", "NONE", "ERROR", "SUPPORT" in any letter case (never trimmed); every
// other text gives SUPPORT.
Level ParseLevel(std::string_view levelStr);

// A map of named values; prints as compact JSON with keys in byte order and
// <, >, & escaped as \u003c, \u003e, \u0026; empty when it cannot be encoded.
class Fields : public std::map<std::string, nlohmann::json> {
 public:
  using std::map<std::string, nlohmann::json>::map;
  std::string String() const;
};

// Where log lines go. write() receives one whole line and writes it at once.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view line) = 0;
};

// An Output over a file descriptor, written straight through (no buffer).
std::shared_ptr<Output> fdOutput(int fd);

// The option values of the package.
struct flagsT {
  std::string level;  // "zklog.level"
  bool dev = false;   // "zklog.dev"
};
extern constinit flagsT flags;

// Registers "zklog.level" and "zklog.dev" with the option registry.
void registerOptions(cli::Registry& registry);

class Logger {
 public:
  // Both streams on standard output, level not yet decided.
  Logger();
  explicit Logger(std::shared_ptr<Output> out);

  // Sends lines of every level to `out`.
  void SetOutput(std::shared_ptr<Output> out);

  // The effective level, deciding it from `flags` if not yet decided.
  Level level();

  // True when a message of `level` would be written.
  bool enabled(Level level) { return this->level() >= level; }

  // Writes one whole line, already formatted, to the stream of `level`.
  void write(Level level, std::string_view line);

 private:
  std::mutex mu_;
  std::shared_ptr<Output> out_;
  std::shared_ptr<Output> errorOut_;
  Level level_ = Level::Unknown;
};

// The standard logger that the entry points use.
Logger& standard();
// Sends every line of the standard logger to `out`.
void SetOutput(std::shared_ptr<Output> out);

// "file:line" of a location: the base name of the file, "???" and 0 when unknown.
std::string sourceText(const std::source_location& where);

// A format string together with the location of the statement using it.
template <typename... Args>
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

// A log argument written as it is, line breaks included: the output of a
// system command, or a value the caller gave as an option. Never for text
// that came from the network.
template <typename T>
struct Verbatim {
  const T& value;
};
template <typename T>
Verbatim<T> verbatim(const T& value) {
  return Verbatim<T>{value};
}

namespace detail {

// The offset of the first character that escapedControls changes, or npos.
size_t firstControl(std::string_view text);
// `text` with its control characters escaped as %q escapes them (\n, \r,
// \t, \xNN...): the C0 controls and DEL, the C1 controls as \u0080 to
// \u009f, and the line and paragraph separators as \u2028 and \u2029.
std::string escapedControls(std::string_view text);

// An argument rendered, then escaped.
template <typename T>
struct Escaped {
  const T& value;
};

// Text-free arguments and those already escaped by construction (a quoted
// text) pass as they are; every other argument is escaped.
template <typename T>
decltype(auto) guarded(const T& value) {
  if constexpr ((std::is_arithmetic_v<T> && !std::is_same_v<T, char>) ||
                std::is_same_v<T, util::LazyQuoted> || std::is_same_v<T, Fields>) {
    return (value);
  } else {
    return Escaped<T>{value};
  }
}
template <typename T>
const Verbatim<T>& guarded(const Verbatim<T>& value) {
  return value;
}

inline void stamp(Fields& f, const std::string& src, bool& provided) {
  f["src"] = src;
  provided = true;
}
template <typename T>
void stamp(const T&, const std::string&, bool&) {}

// "LEVEL: " before the message, and after it the JSON object with the
// location unless a Fields argument carried it, then the line feed.
void startLine(fmt::memory_buffer& line, Level level);
void endLine(fmt::memory_buffer& line, const std::string& src, bool fieldsProvided);

template <typename... Args>
void output(Logger& logger, Level level, const FormatAt<std::type_identity_t<Args>...>& f,
            Args&&... args) {
  if (!logger.enabled(level)) return;
  const std::string src = sourceText(f.where);
  bool provided = false;
  (stamp(args, src, provided), ...);
  // The message is formatted straight into its line: one holding a large
  // value is not copied again to add the level and the location.
  fmt::memory_buffer line;
  startLine(line, level);
  // The format was checked against the arguments' own types when the call
  // compiled; the guarded ones format through it at run time.
  fmt::format_to(std::back_inserter(line), fmt::runtime(static_cast<fmt::string_view>(f.format)),
                 guarded(args)...);
  endLine(line, src, provided);
  logger.write(level, std::string_view(line.data(), line.size()));
}

}  // namespace detail

// Logs at ERROR on the standard logger.
template <typename... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::output<Args...>(standard(), Level::Error, f, std::forward<Args>(args)...);
}
// Logs at SUPPORT on the standard logger.
template <typename... Args>
void Supportf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::output<Args...>(standard(), Level::Support, f, std::forward<Args>(args)...);
}
// Logs at DEV on the standard logger.
template <typename... Args>
void Devf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::output<Args...>(standard(), Level::Dev, f, std::forward<Args>(args)...);
}

}  // namespace zklog

template <typename T>
struct fmt::formatter<zklog::Verbatim<T>> : fmt::formatter<T> {
  template <typename Ctx>
  auto format(const zklog::Verbatim<T>& v, Ctx& ctx) const {
    return fmt::formatter<T>::format(v.value, ctx);
  }
};

// Arguments that hold text take no format specification in log lines.
template <typename T>
struct fmt::formatter<zklog::detail::Escaped<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

  template <typename Ctx>
  auto format(const zklog::detail::Escaped<T>& e, Ctx& ctx) const {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return write(std::string_view(e.value), ctx);
    } else {
      fmt::memory_buffer text;
      fmt::format_to(std::back_inserter(text), "{}", e.value);
      return write(std::string_view(text.data(), text.size()), ctx);
    }
  }

 private:
  template <typename Ctx>
  static auto write(std::string_view text, Ctx& ctx) {
    if (zklog::detail::firstControl(text) == std::string_view::npos)
      return std::copy(text.begin(), text.end(), ctx.out());
    const std::string escaped = zklog::detail::escapedControls(text);
    return std::copy(escaped.begin(), escaped.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<zklog::Fields> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zklog::Fields& f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(f.String(), ctx);
  }
};
