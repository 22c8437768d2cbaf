// A report written for a person (a table per part, colour only when asked)
// or for a program (one JSON object; its fields in docs/diagnose.md). Every
// text from the network is written escaped, so none can break a table's
// layout or the JSON.
#pragma once

#include <string>

#include "diagnose/report.h"

namespace diagnose {

struct TextStyle {
  bool colour = false;  // on a terminal, and never with NO_COLOR set
};

std::string renderText(const Report& report, const TextStyle& style);
std::string renderJson(const Report& report);

}  // namespace diagnose
