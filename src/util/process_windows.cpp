// ExitProcess (behind _exit) still calls every DLL's detach routine after
// killing the other threads, and one of them may have been stopped while
// holding a lock that such a routine needs; WinHTTP's detach also waits on
// its own connections. TerminateProcess skips all of that, as _exit does on
// Linux. (Under Wine a slow detach even loses the exit code: the server kills
// a process that has not ended a second after it asked to.)
#include <windows.h>

#include <cstdlib>

#include "util/process.h"

namespace util {

void endProcessNow(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ::_exit(code);  // not reached
}

}  // namespace util
