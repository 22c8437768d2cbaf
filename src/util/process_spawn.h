// Starting other programs on Linux, written once for all of them: the IP
// configuration command, whose combined output the log shows, and the proxy
// script's worker, which the program watches through a pidfd. Always with
// posix_spawn: the program has many threads, and a fork would copy it in the
// middle of whatever they hold. (The Windows program starts its one command
// with CreateProcessW, in network/ip_config_windows.cpp.)
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"

namespace util {

// One change to the started program's descriptors; they are made in order
// before it runs.
struct FileAction {
  enum class Kind { open, duplicate, closeFrom };
  Kind kind = Kind::open;
  int fd = -1;       // the descriptor set (open, duplicate), the lowest closed (closeFrom)
  int from = -1;     // duplicate: the descriptor copied to `fd`
  std::string path;  // open: the file opened as `fd`
  int flags = 0;     // open: how

  // `fd` as `path` opened with `flags`.
  static FileAction open(int fd, std::string path, int flags);
  // `fd` as a copy of `from` (dup2: the copy is not closed on exec).
  static FileAction duplicate(int from, int fd);
  // Every descriptor from `lowest` up closed.
  static FileAction closeFrom(int lowest);
};

// A program to start and what it gets.
struct SpawnRequest {
  std::string path;               // the file to run
  std::vector<std::string> argv;  // its arguments, argv[0] first
  // Its environment; this process's own when none is given.
  std::optional<std::vector<std::string>> environment;
  std::vector<FileAction> fileActions;
  // No signal blocked and every signal at its default action, whatever this
  // process has blocked or ignored.
  bool defaultSignals = false;
  // Started from one thread kept for that for the life of the process: the
  // kernel sends a child's parent-death signal when the thread that started
  // it ends, not the process, and task threads come and go.
  bool fromLastingThread = false;
};

// Starts the program; its process id, which the caller reaps. Fails with
// the system's text for posix_spawn's error ("No such file or directory"),
// or when the lasting thread cannot be had.
Expected<pid_t> spawnProgram(const SpawnRequest& request);

// A pidfd for the child `pid`: it names that process and no other, even once
// it has been reaped and its id given to another. When none can be had the
// child is killed and reaped, since nothing could watch it; fails with the
// system's text for the error.
Expected<int> watchChild(pid_t pid);

// Sends SIGKILL to the process of `pidfd`.
void killByPidfd(int pidfd);

// Runs the program at `path` with `argv` to its end: environment and working
// directory inherited, standard input the null device, standard output and
// standard error captured together in the order written. Fails with
// "pipe: …", "fork/exec PATH: …", "wait: …", "signal: NAME" (killed by a
// signal) or "exit status N" (a status other than 0).
Expected<std::string> runForCombinedOutput(const std::string& path,
                                           const std::vector<std::string>& argv);

}  // namespace util
