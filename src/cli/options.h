// The process-wide option registry and the command-line parser.
//
// Packages register their options (a name, a default, a help text and the
// variable that holds the value) before the command line is parsed. The
// syntax: one or two leading dashes; -name=value or -name value (the value
// may begin with a dash); a flag is switched on by -name alone and set by
// -name=true or -name=false. Parsing stops at the first argument that is not
// an option (a lone "-" is not one) or after a lone "--". Repeated options:
// the last wins.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

class Registry {
 public:
  // A text option; `*value` is set to `defaultValue` now.
  void addText(std::string name, std::string* value, std::string defaultValue, std::string help);
  // A flag option; `*value` is set to `defaultValue` now.
  void addFlag(std::string name, bool* value, bool defaultValue, std::string help);

  struct Outcome {
    enum Kind { Parsed, HelpRequested, Failed } kind = Parsed;
    std::string reason;  // one line, set when Failed
  };
  // Parses the arguments after the program name.
  Outcome parse(std::span<const std::string> args);

  // Every option with its help text and default, one block per option.
  std::string usage(std::string_view program) const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string defaultText;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  Option* find(std::string_view name);
  std::vector<Option> options_;
};

// The registry of the process.
Registry& registry();

}  // namespace cli
