#include "util/output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace util {

Error fileError(std::string_view operation, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", operation, path, std::strerror(err)));
}

OutputFile::OutputFile(std::string path, std::string target, std::string temporary, int fd)
    : path_(std::move(path)),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      fd_(fd) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporary_.empty()) ::unlink(std::exchange(temporary_, {}).c_str());
}

Status OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail(fileError("write", path_, EBADF));
  while (!bytes.empty()) {
    // Both platforms' write take at least this much at once.
    const auto chunk = static_cast<unsigned>(std::min<size_t>(bytes.size(), size_t{1} << 30));
    const auto n = ::write(fd_, bytes.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileError("write", path_, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status OutputFile::commit() {
  if (fd_ < 0) return fail(fileError("close", path_, EBADF));
  // A file written in place is a FIFO or a device: there is no disk to flush
  // it to. A new file must be on the disk before it takes the old one's name.
  if (!temporary_.empty() && ::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return fail(fileError("sync", path_, err));
  }
  // A failed close can be the first sign that the bytes never reached the
  // disk, so it is reported like a failed write.
  if (::close(std::exchange(fd_, -1)) != 0) {
    const int err = errno;
    discard();
    return fail(fileError("close", path_, err));
  }
  if (temporary_.empty()) return ok();
  if (auto replaced = replace(temporary_, target_, path_); !replaced) {
    discard();
    return replaced;
  }
  temporary_.clear();
  return ok();
}

Status writeWholeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  auto file = OutputFile::create(path, mode);
  if (!file) return fail(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

}  // namespace util
