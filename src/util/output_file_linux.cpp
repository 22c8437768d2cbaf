#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>

#include "util/output_file.h"

namespace util {
namespace {

// The kernel's own limit on links followed in one path.
constexpr int kMaxLinks = 40;
// Room kept in a temporary file's name for the dot and the random part.
constexpr size_t kMaxBaseInTemporaryName = NAME_MAX - 20;

// `path` with symbolic links followed as far as they lead, so a link is kept
// and the file it names is replaced; a link to a missing file gives that
// file's path.
std::string followLinks(const std::string& path) {
  std::string current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return current;
    link.resize(static_cast<size_t>(n));
    if (link.front() != '/') {
      const auto slash = current.rfind('/');
      if (slash != std::string::npos) link = current.substr(0, slash + 1) + link;
    }
    current = std::move(link);
  }
  return current;
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}", random());
}

// The folder part of `path`, with its slash ("" for a bare name).
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// What truncating the file would have kept: its permission bits and, where
// the process may give it away, its owner. Special bits are dropped.
void keepOwnerAndMode(int fd, const struct stat& earlier) {
  if (earlier.st_uid != ::geteuid() || earlier.st_gid != ::getegid()) {
    // Giving the file away fails for an ordinary user, and that is expected:
    // the file is then theirs. (A cast to void does not quiet glibc's
    // warn_unused_result.)
    [[maybe_unused]] const int given = ::fchown(fd, earlier.st_uid, earlier.st_gid);
  }
  (void)::fchmod(fd, earlier.st_mode & 0777);
}

}  // namespace

Expected<OutputFile> OutputFile::create(const std::string& path, unsigned mode) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return fail(fileError("open", path, errno));

  // A FIFO or a device cannot be replaced (and a folder fails here as it
  // would when opened for writing).
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(fileError("open", path, errno));
    return OutputFile(path, path, "", fd);
  }
  // A file we may not write must not be replaced either, though its folder
  // would let us.
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return fail(fileError("open", path, errno));
  }

  std::string target = followLinks(path);
  const std::string folder = folderOf(target);
  const std::string base = target.substr(folder.size(), kMaxBaseInTemporaryName);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = fmt::format("{}.{}.{}", folder, base, randomSuffix());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(fileError("open", path, errno));
    if (exists) keepOwnerAndMode(fd, st);
    return OutputFile(path, std::move(target), std::move(temporary), fd);
  }
  return fail(fileError("open", path, EEXIST));
}

Status OutputFile::replace(const std::string& temporary, const std::string& target,
                           const std::string& path) {
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail(fileError("rename", path, errno));
  // The new name lasts through a crash once the folder is on the disk too;
  // a folder that cannot be flushed changes nothing for this run.
  const std::string folder = folderOf(target);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return ok();
}

}  // namespace util
