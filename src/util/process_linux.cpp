/*
 * Ends the process at once through POSIX _exit.
 */
#include <unistd.h>

#include "util/process.h"

namespace util {

// Unflushed stdio buffers are lost; 256 reads as 0 to wait.
void endProcessNow(int code) { ::_exit(code); }

}  // namespace util
