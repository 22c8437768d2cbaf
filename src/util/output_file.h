// The files the commands write for their caller, put in place whole or not at
// all: a full disk or a failed write must never leave the caller half a file
// where an earlier, complete one stood.
//
// A regular file (or one that does not exist yet) is written as a new file
// beside it, flushed to the disk and renamed over it. A symbolic link is
// followed, so the file it names is replaced and the link stays. Anything
// else (a FIFO, a device such as /dev/stdout or /dev/null) cannot be
// replaced and is emptied and written in place, as it always was.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace util {

class OutputFile {
 public:
  // Opens `path` for writing. A new file gets `mode` less the umask; a file
  // that is replaced keeps its permission bits (and, where the system lets
  // us, its owner). Fails, naming `path`, where opening the file itself for
  // writing would fail: a missing folder, a folder of that name, no right to
  // write it.
  static Expected<OutputFile> create(const std::string& path, unsigned mode);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without commit(), the earlier file stays as it was and what was written
  // is dropped (a file written in place keeps what reached it).
  ~OutputFile();

  // Writes all of `bytes`.
  Status write(std::string_view bytes);
  // Flushes what was written to stable storage and puts it in place of the
  // earlier file. The file is closed afterwards, whatever the result.
  Status commit();

 private:
  OutputFile(std::string path, std::string target, std::string temporary, int fd);
  // Closes the file and removes a temporary one.
  void discard();
  // Puts the closed `temporary` in place of `target` (platform files).
  static Status replace(const std::string& temporary, const std::string& target,
                        const std::string& path);

  std::string path_;       // as the caller named it, for error texts
  std::string target_;     // the file that is replaced, links followed
  std::string temporary_;  // empty when writing in place
  int fd_ = -1;
};

// Writes `bytes` as the whole new content of `path`, through OutputFile.
Status writeWholeFile(const std::string& path, std::string_view bytes, unsigned mode);

// "OPERATION PATH: reason" for a failed file operation and its errno value.
Error fileError(std::string_view operation, const std::string& path, int err);

}  // namespace util
