/*
 * Asks isatty about the standard descriptors; a failed call means no terminal.
 */
#include <unistd.h>

#include "diagnose/terminal.h"

namespace diagnose {

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace diagnose
