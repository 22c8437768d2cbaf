/*
 * Starts child programs with posix_spawn, gives out pidfds to watch and kill them, and can run one
 * to its end while collecting what it prints. spawnProgram turns a SpawnRequest into file actions,
 * attributes and pointer arrays, then calls posix_spawn on the calling thread or through one
 * lasting worker thread, which callers reach by a locked queue and wait on. It only starts the
 * child, so whoever gets the pid must reap it. runForCombinedOutput does the whole round: pipe,
 * spawn, read to the end, then wait.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "util/process_spawn.h"

extern char** environ;

namespace util {
namespace {

// The one thread that starts programs from a lasting thread (see
// SpawnRequest::fromLastingThread). It waits for work for the life of the
// process.
class Spawner {
 public:
  // The static is initialised once even when callers race here, so they share one worker. A failed
  // start is kept as well: the null stays and later calls return the same error.
  static Expected<int> run(std::function<int()> call) {
    static Spawner* spawner = start();
    if (spawner == nullptr)
      return fail(Error::New("cannot start the thread that starts processes"));
    return spawner->submit(std::move(call));
  }

 private:
  // Lives on the stack of the thread in submit, which stays there until `result` is set; the queue
  // holds only a pointer to it.
  struct Job {
    std::function<int()> call;
    std::optional<int> result;
  };

  static Spawner* start() {
    auto* spawner = new Spawner;
    try {
      // Detached and never joined: once this succeeds the Spawner must not be deleted, as serve
      // uses its members until the process ends.
      std::thread([spawner] { spawner->serve(); }).detach();
    } catch (const std::exception&) {
      delete spawner;
      return nullptr;
    }
    return spawner;
  }

  int submit(std::function<int()> call) {
    Job job{std::move(call), std::nullopt};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    // The worker and the submitters share one condition variable, so a single wake-up could reach
    // another submitter, whose condition is still false, while the worker sleeps on.
    changed_.notify_all();
    changed_.wait(lock, [&] { return job.result.has_value(); });
    return *job.result;
  }

  [[noreturn]] void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      // Unlocked so that others can queue jobs meanwhile; the jobs still run one at a time, in the
      // order queued. The call must not throw: nothing here catches it, so it would end the
      // process.
      lock.unlock();
      const int result = job->call();
      // The submitter may return and destroy the job once it sees the result, so `job` must not be
      // touched after the lock is next released.
      lock.lock();
      job->result = result;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_;
};

// posix_spawn's file actions and attributes for a request, destroyed on
// every way out.
class SpawnSetup {
 public:
  explicit SpawnSetup(const SpawnRequest& request) {
    posix_spawn_file_actions_init(&actions_);
    for (const FileAction& action : request.fileActions) add(action);
    if (!request.defaultSignals) return;
    posix_spawnattr_init(&attributes_);
    hasAttributes_ = true;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    // Without these flags posix_spawn ignores both sets. With them the child starts with no signal
    // blocked and none ignored, where it would otherwise inherit both through exec.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    if (hasAttributes_) posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  // None when the request keeps this process's signal settings.
  const posix_spawnattr_t* attributes() const { return hasAttributes_ ? &attributes_ : nullptr; }

 private:
  // The child performs the actions in the order added, so a closeFrom placed before a duplicate
  // could close the descriptor that is to be copied.
  void add(const FileAction& action) {
    switch (action.kind) {
      case FileAction::Kind::open:
        posix_spawn_file_actions_addopen(&actions_, action.fd, action.path.c_str(), action.flags,
                                         0);
        break;
      case FileAction::Kind::duplicate:
        posix_spawn_file_actions_adddup2(&actions_, action.from, action.fd);
        break;
      case FileAction::Kind::closeFrom:
        posix_spawn_file_actions_addclosefrom_np(&actions_, action.fd);
        break;
    }
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  // True once attributes_ is initialised; until then it must be neither passed on nor destroyed.
  bool hasAttributes_ = false;
};

// A list of texts as the null-terminated array of pointers exec takes.
std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  // The pointers alias the strings in `texts`, which must outlive the result and stay unchanged.
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Closes the descriptors it holds on every way out.
struct PipeCloser {
  int fds[2] = {-1, -1};
  ~PipeCloser() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close(int i) {
    ::close(fds[i]);
    // Keeps the destructor from closing the same number again, which may by then belong to another
    // file.
    fds[i] = -1;
  }
};

std::string signalName(int sig) {
  const char* descr = ::sigdescr_np(sig);
  std::string name = descr ? descr : fmt::format("signal {}", sig);
  // "Killed" becomes "killed", to fit inside a message. The cast matters because tolower is
  // undefined for negative values.
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Everything `fd` gives until its end.
std::string readToEnd(int fd) {
  std::string output;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  return output;
}

// Reaps `pid`; fails unless it exited with status 0.
Status waitForSuccess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::New(fmt::format("wait: {}", std::strerror(errno))));
  }
  if (WIFSIGNALED(status))
    return fail(Error::New(fmt::format("signal: {}", signalName(WTERMSIG(status)))));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return fail(Error::New(fmt::format("exit status {}", WEXITSTATUS(status))));
  return ok();
}

}  // namespace

FileAction FileAction::open(int fd, std::string path, int flags) {
  FileAction action;
  action.kind = Kind::open;
  action.fd = fd;
  action.path = std::move(path);
  action.flags = flags;
  return action;
}

FileAction FileAction::duplicate(int from, int fd) {
  FileAction action;
  action.kind = Kind::duplicate;
  action.fd = fd;
  action.from = from;
  return action;
}

FileAction FileAction::closeFrom(int lowest) {
  FileAction action;
  action.kind = Kind::closeFrom;
  action.fd = lowest;
  return action;
}

Expected<pid_t> spawnProgram(const SpawnRequest& request) {
  const SpawnSetup setup(request);
  std::vector<char*> argv = pointersTo(request.argv);
  std::vector<char*> environment;
  if (request.environment) environment = pointersTo(*request.environment);
  // No environment in the request means this process's own; an empty list means an empty
  // environment, since pointersTo still adds the final null.
  char* const* envp = request.environment ? environment.data() : environ;

  pid_t pid = 0;
  // Capturing by reference is fine on the worker too, because Spawner::run returns only after the
  // call has finished.
  auto spawn = [&] {
    return ::posix_spawn(&pid, request.path.c_str(), setup.actions(), setup.attributes(),
                         argv.data(), envp);
  };
  const Expected<int> spawned = request.fromLastingThread ? Spawner::run(spawn) : spawn();
  if (!spawned) return fail(spawned.error());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (*spawned != 0) return fail(Error::New(std::strerror(*spawned)));
  return pid;
}

Expected<int> watchChild(pid_t pid) {
  // glibc 2.36's wrappers are declared without C linkage, so the call is
  // made directly.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) return pidfd;
  // Saved first, since kill and waitpid may overwrite errno. On failure the child is killed and
  // reaped, so the caller must not use the pid again.
  const int err = errno;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return fail(Error::New(std::strerror(err)));
}

void killByPidfd(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

Expected<std::string> runForCombinedOutput(const std::string& path,
                                           const std::vector<std::string>& argv) {
  PipeCloser pipe;
  if (::pipe2(pipe.fds, O_CLOEXEC) != 0)
    return fail(Error::New(fmt::format("pipe: {}", std::strerror(errno))));
  // One pipe behind both streams keeps their bytes in the order written.
  SpawnRequest request;
  request.path = path;
  request.argv = argv;
  request.fileActions = {FileAction::open(STDIN_FILENO, "/dev/null", O_RDONLY),
                         FileAction::duplicate(pipe.fds[1], STDOUT_FILENO),
                         FileAction::duplicate(pipe.fds[1], STDERR_FILENO)};
  const auto pid = spawnProgram(request);
  if (!pid) return fail(Error::New(fmt::format("fork/exec {}: {}", path, pid.error().text())));
  // While this process holds the write end open, the read below would never see the end of the
  // pipe.
  pipe.close(1);

  // Read before waiting: a child that fills the pipe blocks until someone reads, and waiting for
  // it first would hang both.
  std::string output = readToEnd(pipe.fds[0]);
  if (auto waited = waitForSuccess(*pid); !waited) return fail(waited.error());
  return output;
}

}  // namespace util
