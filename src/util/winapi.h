// Windows error codes as text (Windows build only; the implementation is
// winapi_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace util {

// The system's message for a Windows error code, United States English
// first, then the default language, with the trailing line break removed;
// "winapi error #N" when the system has no text for it.
std::string windowsErrorText(uint32_t code);

// An error value printing as windowsErrorText(code).
Error windowsError(uint32_t code);

}  // namespace util
