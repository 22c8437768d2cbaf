// The levelled logger: one process-wide standard logger, three printf-style
// entry points (Errorf, Supportf, Devf), each line stamped with the file and
// line of the statement that logged it and written whole by one write.
//
// A message below the effective level costs a lock, a compare and an unlock:
// the format string's location is a compile-time constant and nothing is
// formatted.
#pragma once

#include <fmt/format.h>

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

namespace detail {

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
  fmt::format_to(std::back_inserter(line), f.format, std::forward<Args>(args)...);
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

template <>
struct fmt::formatter<zklog::Fields> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zklog::Fields& f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(f.String(), ctx);
  }
};
