// Thread settings of the process (threads_linux.cpp, threads_windows.cpp).
#pragma once

#include <cstddef>

namespace util {

// The stack size of every thread started from now on without a size of its
// own: std::thread, and the threads libraries start. A discovery run starts
// many shallow threads at once; with the platform's default of 8 MiB per
// stack, mapping and unmapping the stacks costs more than the tasks do.
void setDefaultThreadStackSize(std::size_t bytes);

// What the program's tasks need, with room to spare; sanitizer builds use
// several times more stack per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t taskStackSize = 2 * 1024 * 1024;
#else
inline constexpr std::size_t taskStackSize = 256 * 1024;
#endif

}  // namespace util
