// Ending the process at once (process_linux.cpp, process_windows.cpp).
#pragma once

namespace util {

// Ends the process with `code` now: no destructors, no exit handlers, no
// waiting for other threads or for the libraries' own clean-up.
[[noreturn]] void endProcessNow(int code);

}  // namespace util
