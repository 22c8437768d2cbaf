/*
 * Reads a regular file into a string through one descriptor: open, check the type, then read in
 * chunks until end of file. The type is checked on the open descriptor rather than on the path, so
 * the file checked is the file read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "osutils/local_file.h"

namespace osutils {
namespace {

util::Error systemError(const std::string& doing, int err) {
  return util::Error::New(doing + ": " + std::strerror(err));
}

}  // namespace

util::Expected<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
  if (path.find('\0') != std::string::npos)
    return util::fail(util::Error::New("a file name with a NUL in it"));
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return util::fail(systemError("open " + path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::fail(systemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return util::fail(util::Error::New(path + " is not a regular file"));

  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(systemError("read " + path, errno));
    if (n == 0) return text;
    // The size counts what was read, not what fstat reported, so a file that grows meanwhile stays
    // bounded too. A file of exactly `maxBytes` passes: the next read returns 0.
    if (text.size() + static_cast<size_t>(n) > maxBytes)
      return util::fail(
          util::Error::New(path + " is larger than " + std::to_string(maxBytes) + " bytes"));
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace osutils
