/*
 * Binds named command-line options to variables of the caller and fills them from the arguments.
 * Adding an option stores its default in the variable at once and keeps the pointer; `parse` later
 * writes through that pointer, so options must be added first and their variables must still exist
 * then. An option has either a text pointer or a flag pointer, and that tells `parse` and `usage`
 * which kind it is.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/render.h"

namespace cli {
namespace {

// The flag values accepted after "=".
bool parseFlagValue(std::string_view text, bool& value) {
  // Matching is exact: `yes` or `tRUE` is in neither list, and `value` is then left as it was.
  static constexpr std::string_view trueWords[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view falseWords[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(trueWords), std::end(trueWords), text) != std::end(trueWords)) {
    value = true;
    return true;
  }
  if (std::find(std::begin(falseWords), std::end(falseWords), text) != std::end(falseWords)) {
    value = false;
    return true;
  }
  return false;
}

}  // namespace

void Registry::addText(std::string name, std::string* value, std::string defaultValue,
                       std::string help) {
  *value = defaultValue;
  options_.push_back(
      Option{std::move(name), std::move(help), std::move(defaultValue), value, nullptr});
}

void Registry::addFlag(std::string name, bool* value, bool defaultValue, std::string help) {
  *value = defaultValue;
  options_.push_back(
      Option{std::move(name), std::move(help), defaultValue ? "true" : "false", nullptr, value});
}

// The first match wins, so a second option added under the same name is not reached.
Registry::Option* Registry::find(std::string_view name) {
  for (auto& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Values are written as they are met, so when a later argument fails, the options before it have
// already changed.
Registry::Outcome Registry::parse(std::span<const std::string> args) {
  auto failed = [](std::string reason) { return Outcome{Outcome::Failed, std::move(reason)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone `-` counts as an ordinary argument and ends the options as well.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view body = arg.substr(dashes);
    // Refuses forms such as `---x` and `-=x`, which leave no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failed(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Only the first `=` splits: `-name=a=b` gives the value `a=b`, and `-name=` gives an empty
    // value that still counts as given.
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Option* option = find(name);
    if (!option) {
      // Reached only when no option of that name was added, so a program can define its own `h` or
      // `help`.
      if (name == "h" || name == "help") return Outcome{Outcome::HelpRequested, {}};
      return failed(fmt::format("flag provided but not defined: -{}", name));
    }
    // A flag never takes the next argument: `-v false` sets `v` to true, and `false` then ends the
    // options.
    if (option->flag) {
      if (!hasValue) {
        *option->flag = true;
      } else if (!parseFlagValue(value, *option->flag)) {
        return failed(fmt::format("invalid boolean value {} for -{}", util::quoted(value), name));
      }
      continue;
    }
    if (!hasValue) {
      // The next argument is taken whatever it looks like, even with a leading `-`, and the index
      // moves past it.
      if (i + 1 >= args.size()) return failed(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    *option->text = std::string(value);
  }
  return Outcome{};
}

std::string Registry::usage(std::string_view program) const {
  // Sorting pointers gives an alphabetical listing and leaves the stored options in the order they
  // were added.
  std::vector<const Option*> sorted;
  for (const auto& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const Option* option : sorted) {
    const std::string shownDefault =
        option->flag ? option->defaultText : util::quoted(option->defaultText);
    text += fmt::format("  -{}{}\n    \t{} (default {})\n", option->name,
                        option->flag ? "" : " string", option->help, shownDefault);
  }
  return text;
}

Registry& registry() {
  // Created on first use and never deleted, so it can be used while other static objects are being
  // set up or destroyed.
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace cli
