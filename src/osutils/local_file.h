// Reading a local file that the settings name, bounded: only a regular
// file (a FIFO or a device could block or never end), and at most a given
// size. Linux only (local_file_linux.cpp).
#pragma once

#include <cstddef>
#include <string>

#include "util/expected.h"

namespace osutils {

// The whole content of the regular file at `path`; fails for anything else,
// or when the file holds more than `maxBytes`.
util::Expected<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace osutils
