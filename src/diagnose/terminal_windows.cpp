/*
 * Asks _isatty about the standard streams' descriptors; it accepts any character device.
 */
#include <io.h>
#include <stdio.h>

#include "diagnose/terminal.h"

namespace diagnose {

bool standardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool standardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace diagnose
