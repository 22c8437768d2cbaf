/*
 * Builds the parts of a log line and hands the finished line to an output. The header's templates
 * ask for the level, call startLine, format the arguments with control characters escaped, call
 * endLine and pass the buffer to Logger::write. The mutex guards the outputs and the cached level,
 * and stays held during a write so that lines of one logger do not mix. The option values must be
 * set before the first level query, which fixes the level for good.
 */
#include "zklog/zklog.h"

#include <unistd.h>

#include <cerrno>

#include "cli/options.h"
#include "util/ascii_case.h"
#include "util/render.h"

namespace zklog {

// Initialised at compile time, so static initialisers elsewhere can use it in any order.
constinit flagsT flags;

std::string_view String(Level level) {
  switch (level) {
    case Level::None:
      return "NONE";
    case Level::Error:
      return "ERROR";
    case Level::Support:
      return "SUPPORT";
    case Level::Dev:
      return "DEV";
    default:
      return "UNKNOWN";
  }
}

Level ParseLevel(std::string_view levelStr) {
  if (util::equalsIgnoringCase(levelStr, "DEV")) return Level::Dev;
  if (util::equalsIgnoringCase(levelStr, "NONE")) return Level::None;
  if (util::equalsIgnoringCase(levelStr, "ERROR")) return Level::Error;
  // Never gives Unknown, which Logger::level relies on to mark an undecided level.
  return Level::Support;
}

namespace detail {
namespace {

// The length of the control character at the start of `text`, 0 for none:
// one byte for C0 and DEL, two for a C1 control, three for U+2028 and U+2029.
size_t controlAt(std::string_view text) {
  // Needs non-empty text; both callers pass a suffix that starts inside the string.
  const auto b = static_cast<unsigned char>(text[0]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && text.size() >= 2) {
    const auto c = static_cast<unsigned char>(text[1]);
    if (c >= 0x80 && c <= 0x9F) return 2;
  }
  if (b == 0xE2 && text.size() >= 3 && static_cast<unsigned char>(text[1]) == 0x80) {
    const auto c = static_cast<unsigned char>(text[2]);
    if (c == 0xA8 || c == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

size_t firstControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // 0xC2 and 0xE2 also lead ordinary characters, so this test only filters: a pound sign (C2 A3)
    // gets through and controlAt answers 0.
    if ((b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xE2) && controlAt(text.substr(i)) > 0)
      return i;
  }
  return std::string_view::npos;
}

std::string escapedControls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const size_t length = controlAt(text.substr(i));
    if (length == 0) {
      out += text[i++];
      continue;
    }
    // The code point: a byte, U+0080..U+009F from two, U+2028 or U+2029 from three.
    const auto last = static_cast<unsigned char>(text[i + length - 1]);
    // C2 85 gives U+0085, its last byte unchanged; E2 80 A8 gives 0x2000 | 0x28, U+2028.
    const char32_t cp = length == 1 ? last : length == 2 ? last : 0x2000u | (last - 0x80u);
    util::appendEscaped(cp, out);
    i += length;
  }
  return out;
}

}  // namespace detail

std::string Fields::String() const {
  std::string text;
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : *this) object[key] = value;
    // dump() throws on a string that is not valid UTF-8, hence the catch.
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
  // Outside strings compact JSON holds none of these characters, so a plain
  // replacement only touches text inside strings.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      // Interrupted before any byte went out, so the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the logger never fails its caller
      // A short write leaves a rest: after 5 of 12 bytes the loop sends the other 7.
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  // Borrowed: this class never closes it.
  int fd_;
};

}  // namespace

std::shared_ptr<Output> fdOutput(int fd) { return std::make_shared<FdOutput>(fd); }

void registerOptions(cli::Registry& registry) {
  registry.addText("zklog.level", &flags.level, "", "Flag level (error, support, dev, none)");
  registry.addFlag("zklog.dev", &flags.dev, false, "Shortcut to enabled dev level flag");
}

Logger::Logger() : Logger(fdOutput(STDOUT_FILENO)) {}

// out_ is declared before errorOut_, so the copy is made before the move empties the parameter.
Logger::Logger(std::shared_ptr<Output> out) : out_(out), errorOut_(std::move(out)) {}

void Logger::SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard lock(mu_);
  out_ = out;
  errorOut_ = std::move(out);
}

Level Logger::level() {
  std::lock_guard lock(mu_);
  // A level text wins over the dev flag: "error" with dev set gives Error.
  if (level_ == Level::Unknown) {
    if (!flags.level.empty()) {
      level_ = ParseLevel(flags.level);
    } else if (flags.dev) {
      level_ = Level::Dev;
    } else {
      level_ = Level::Support;
    }
  }
  return level_;
}

// Does not check the level; callers do that through enabled(). An Output must not log to the same
// logger from its write, as the mutex is not recursive.
void Logger::write(Level level, std::string_view line) {
  std::lock_guard lock(mu_);
  (level == Level::Error ? errorOut_ : out_)->write(line);
}

namespace detail {

void startLine(fmt::memory_buffer& line, Level level) {
  fmt::format_to(std::back_inserter(line), "{}: ", String(level));
}

void endLine(fmt::memory_buffer& line, const std::string& src, bool fieldsProvided) {
  // A Fields argument already had "src" added by stamp and was printed within the message.
  if (!fieldsProvided)
    fmt::format_to(std::back_inserter(line), " {}", Fields{{"src", src}}.String());
  line.push_back('\n');
}

}  // namespace detail

Logger& standard() {
  // Never destroyed: tasks may still log while the process ends.
  static Logger* logger = new Logger();
  return *logger;
}

void SetOutput(std::shared_ptr<Output> out) { standard().SetOutput(std::move(out)); }

std::string sourceText(const std::source_location& where) {
  std::string_view file = where.file_name() ? where.file_name() : "";
  if (file.empty()) return "???:0";
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return fmt::format("{}:{}", file, where.line());
}

}  // namespace zklog
