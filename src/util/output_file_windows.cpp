#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <random>

#include "util/output_file.h"
#include "util/winapi.h"

namespace util {
namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}", random());
}

// The folder part of `path`, with its separator ("" for a bare name).
std::string folderOf(const std::string& path) {
  const auto separator = path.find_last_of("/\\:");
  return separator == std::string::npos ? "" : path.substr(0, separator + 1);
}

}  // namespace

Expected<OutputFile> OutputFile::create(const std::string& path, unsigned mode) {
  // Opening the target itself, without emptying it, tells what it is and
  // fails where writing it would: a device (NUL, CON) or a pipe is then
  // written in place, a file on a disk is replaced.
  const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool exists = probe >= 0;
  if (!exists && errno != ENOENT) return fail(fileError("open", path, errno));
  if (exists) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(probe));
    if (::GetFileType(handle) != FILE_TYPE_DISK) return OutputFile(path, path, "", probe);
    ::close(probe);
  }

  const std::string folder = folderOf(path);
  const std::string base = path.substr(folder.size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = fmt::format("{}.{}.{}", folder, base, randomSuffix());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(fileError("open", path, errno));
    return OutputFile(path, path, std::move(temporary), fd);
  }
  return fail(fileError("open", path, EEXIST));
}

Status OutputFile::replace(const std::string& temporary, const std::string& target,
                           const std::string& path) {
  if (!::MoveFileExA(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Error::New(fmt::format("rename {}: {}", path, windowsErrorText(::GetLastError()))));
  }
  return ok();
}

}  // namespace util
