/*
 * Runs programs as child processes for tests and holds small file helpers beside them. runProcess
 * prepares arguments and environment, forks, lets the child redirect its streams and exec, reads
 * both pipes in the parent until they close or the deadline passes, and then waits for the child
 * to fill in the result. BackgroundProcess also forks and execs but returns at once, keeping the
 * pid for running() to poll and the destructor to kill.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// This process's environment with `env` applied: the given entries replace
// variables of the same name ("NAME" alone removes one), since the child's
// getenv would see only the first of two.
std::vector<std::string> childEnvironment(const std::vector<std::string>& env) {
  // With no '=' find gives npos and the whole entry is the name. Given LANG=C and HOME, both
  // inherited values are dropped and only LANG=C is added.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || nameOf(given) == nameOf(entry);
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& e : env)
    if (e.find('=') != std::string::npos) entries.push_back(e);
  return entries;
}

// The texts as execve takes them: pointers into `texts`, then a null.
std::vector<char*> execArguments(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child after fork: only calls that are safe there, then the program.
[[noreturn]] void execChild(char* const* args, char* const* envp, int out, int err,
                            const std::string& workDir, const ProcessHooks& hooks) {
  // Standard input is empty for the program. The copies made by dup2 lack close-on-exec and so
  // survive execve, unlike the pipe ends they come from.
  const int devnull = ::open("/dev/null", O_RDONLY);
  ::dup2(devnull, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // Comes before execve, so a relative program path is resolved against workDir.
  if (::chdir(workDir.c_str()) != 0) ::_exit(126);
  if (hooks.addressSpaceLimit != 0) {
    const rlimit limit{hooks.addressSpaceLimit, hooks.addressSpaceLimit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
  }
  ::execve(args[0], args, envp);
  ::_exit(127);
}

// Reads the child's standard output and error until both close, and closes
// them; false when `deadline` passed first, and the child `pid` is killed.
bool readOutputs(pid_t pid, int out, int err, std::chrono::steady_clock::time_point deadline,
                 ProcessResult& result) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  bool inTime = true;
  // Both pipes are read in one loop, since a child blocked on a full pipe would never close the
  // other.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      inTime = false;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // End of output may come as POLLHUP alone; read then returns 0 and the descriptor is closed.
      // Setting it to -1 makes poll skip the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  return inTime;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workDir,
                         const std::vector<std::string>& env, std::chrono::milliseconds timeout,
                         const ProcessHooks& hooks) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps programs started by other threads from holding on to the write ends, which
  // would put off the end of output here.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Built before fork: in a child of a threaded process, allocating could wait forever on a lock
  // another thread held.
  std::vector<std::string> envStrings = childEnvironment(env);
  std::vector<std::string> argCopy = argv;
  const std::vector<char*> envp = execArguments(envStrings);
  const std::vector<char*> args = execArguments(argCopy);

  const pid_t pid = ::fork();
  // The parent drops its write ends next, or its reads would never see the end.
  if (pid == 0) execChild(args.data(), envp.data(), outPipe[1], errPipe[1], workDir, hooks);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (hooks.started) hooks.started(pid);
  ProcessResult result;
  const bool inTime =
      readOutputs(pid, outPipe[0], errPipe[0], std::chrono::steady_clock::now() + timeout, result);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  result.peakRssKiB = usage.ru_maxrss;
  // After a timeout exitCode stays at its initial value, even if the child managed to exit by
  // itself; a child killed at the deadline shows signal 9.
  if (inTime && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string binaryPath() {
  const char* path = std::getenv("PD_BINARY");
  return path ? path : "printer-discovery";
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/pd-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as empty text, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

testing::AssertionResult replaceSystemFile(const TempDir& dir, const std::string& target,
                                           const std::string& content) {
  // For /etc/hosts the source is the file hosts in dir. Nothing here unmounts it, so the
  // replacement can last as long as the mount namespace.
  const std::string source = dir.file(target.substr(target.rfind('/') + 1));
  writeFile(source, content);
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return testing::AssertionFailure() << "bind " << target << ": " << std::strerror(errno)
                                       << " (run in a namespace: scripts/in-netns)";
  return testing::AssertionSuccess();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string siblingProgram(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  std::vector<std::string> argCopy = argv;
  const std::vector<char*> args = execArguments(argCopy);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Standard error is left as inherited, so the program's messages still go where the test's own
    // do.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// waitpid with WNOHANG gives 0 while the child runs and its pid once it has ended, which also
// collects it; afterwards the answer stays false.
bool BackgroundProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  // Once reaped, its number may go to another process: it is never used again.
  reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
  return !reaped_;
}

}  // namespace testsupport
