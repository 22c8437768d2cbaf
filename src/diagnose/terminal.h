// Whether the report's reader is a person at a terminal (tables in colour,
// a progress line) or a program or file.
#pragma once

namespace diagnose {

bool standardOutputIsTerminal();
bool standardErrorIsTerminal();

}  // namespace diagnose
