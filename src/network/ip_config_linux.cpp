#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "network/ip_config.h"

extern char** environ;

namespace network {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program's path through PATH. Empty and relative entries are skipped,
// so the working directory is never searched.
util::Expected<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = fmt::format("{}/{}", dir, program);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == rest.npos) break;
    rest.remove_prefix(colon + 1);
  }
  return util::fail(
      util::Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", program)));
}

// Closes the descriptors it holds on every way out.
struct FdCloser {
  int fds[2] = {-1, -1};
  ~FdCloser() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close(int i) {
    ::close(fds[i]);
    fds[i] = -1;
  }
};

std::string signalName(int sig) {
  const char* descr = ::sigdescr_np(sig);
  std::string name = descr ? descr : fmt::format("signal {}", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

Command GetIPConfigCommand() { return Command{"ip", {"address", "show"}}; }

util::Expected<std::string> CombinedOutput(const Command& command) {
  auto path = lookPath(command.program);
  if (!path) return util::fail(path.error());

  FdCloser pipe;
  if (::pipe2(pipe.fds, O_CLOEXEC) != 0) {
    return util::fail(util::Error::New(fmt::format("pipe: {}", std::strerror(errno))));
  }
  // One pipe behind both streams keeps their bytes in the order written.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe.fds[1], STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawnError =
      ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawnError != 0) {
    return util::fail(
        util::Error::New(fmt::format("fork/exec {}: {}", *path, std::strerror(spawnError))));
  }
  pipe.close(1);

  std::string output;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return util::fail(util::Error::New(fmt::format("wait: {}", std::strerror(errno))));
    }
  }
  if (WIFSIGNALED(status)) {
    return util::fail(util::Error::New(fmt::format("signal: {}", signalName(WTERMSIG(status)))));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return util::fail(util::Error::New(fmt::format("exit status {}", WEXITSTATUS(status))));
  }
  return output;
}

}  // namespace network
