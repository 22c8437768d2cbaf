#include "proxy_script/script_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/process_spawn.h"
#include "util/render.h"

namespace proxy_script {
namespace {

using namespace std::chrono_literals;

// Past a deadline, the worker's own error ("ran out of time", which its
// engine notices within a few milliseconds) has this long to arrive.
constexpr auto kGrace = 250ms;
// A worker that has said it is done, or closed its socket, has this long to
// end by itself before it is killed.
constexpr auto kEndingPatience = 250ms;
// The most addresses of one answer passed on to the worker.
constexpr std::size_t kMaxAddresses = 64;

util::Error scriptFailed(const std::string& why) {
  return util::Error::New("the proxy auto-configuration script failed: " + why);
}

util::Error outOfTime() {
  return util::Error::New("the proxy auto-configuration script ran out of time: it did not return");
}

std::string systemText(int err) { return std::strerror(err); }

// Milliseconds left until `deadline`, rounded up, none when it has passed.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

// Waits for `fds` until `deadline`; the number ready, 0 when the deadline
// came first.
int pollUntil(pollfd* fds, nfds_t count, Clock::time_point deadline) {
  for (;;) {
    const int ready = ::poll(fds, count, millisecondsUntil(deadline));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

struct StartedWorker {
  pid_t pid;
  int pidfd;
  int socket;
};

// Starts `program` with its end of a new socket pair as descriptor 0 and
// nothing else open, an empty environment, default signal handling and no
// blocked signals, and this process's id as its argument, from the thread
// kept for starting processes (its parent-death signal follows that thread).
util::Expected<StartedWorker> spawnWorker(const std::string& program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return util::fail(scriptFailed("cannot make its socket: " + systemText(errno)));
  // The worker's end goes to descriptor 0 by dup2, which clears its
  // close-on-exec flag; should the pair have been given 0 itself (standard
  // input closed), dup2 would leave that flag set.
  const int workerEnd = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 3);
  ::close(pair[1]);
  if (workerEnd < 0) {
    ::close(pair[0]);
    return util::fail(scriptFailed("cannot make its socket: " + systemText(errno)));
  }

  util::SpawnRequest request;
  request.path = program;
  request.argv = {program, std::to_string(::getpid())};
  request.environment.emplace();
  request.fileActions = {util::FileAction::duplicate(workerEnd, 0), util::FileAction::closeFrom(1)};
  request.defaultSignals = true;
  request.fromLastingThread = true;
  const auto pid = util::spawnProgram(request);
  ::close(workerEnd);
  if (!pid) {
    ::close(pair[0]);
    return util::fail(scriptFailed("cannot start its process " + util::quoted(program) + ": " +
                                   pid.error().text()));
  }
  const auto pidfd = util::watchChild(*pid);
  if (!pidfd) {
    ::close(pair[0]);
    return util::fail(scriptFailed("cannot watch its process: " + pidfd.error().text()));
  }
  return StartedWorker{*pid, *pidfd, pair[0]};
}

// How a worker ended, as the error of a script that failed.
util::Error endedWith(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED)
    return scriptFailed("its process ended with exit status " + std::to_string(info.si_status));
  if (info.si_status == SIGSYS)
    return scriptFailed("its process was killed for a system call it may not make");
  const char* name = ::sigdescr_np(info.si_status);
  return scriptFailed("its process was killed by signal " + std::to_string(info.si_status) +
                      (name ? std::string(" (") + name + ")" : std::string()));
}

std::string joinedAddresses(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kMaxAddresses; ++i) {
    if (!out.empty()) out += ';';
    out += items[i];
  }
  return out;
}

}  // namespace

ScriptWorker::ScriptWorker(pid_t pid, int pidfd, int socket, ScriptHost host)
    : pid_(pid), pidfd_(pidfd), socket_(socket), host_(std::move(host)) {}

ScriptWorker::~ScriptWorker() {
  reap(0ms);
  ::close(socket_);
  ::close(pidfd_);
}

util::Expected<std::unique_ptr<ScriptWorker>> ScriptWorker::start(const std::string& program,
                                                                  std::string_view script,
                                                                  ScriptHost host,
                                                                  Clock::time_point deadline,
                                                                  const AlertSink& alert) {
  auto started = spawnWorker(program);
  if (!started) return util::fail(started.error());
  std::unique_ptr<ScriptWorker> worker(
      new ScriptWorker(started->pid, started->pidfd, started->socket, std::move(host)));

  const auto budget = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (auto sent = worker->send(Message::script, scriptPayload(budget, script), deadline + kGrace);
      !sent)
    return util::fail(sent.error());
  auto reply = worker->awaitReply(Message::ready, alert, deadline);
  if (!reply) return util::fail(reply.error());
  if (reply->type == Message::failed) {
    const auto failure = parseFailed(reply->payload);
    return util::fail(worker->stop(failure ? util::Error::New(std::string(failure->error))
                                           : scriptFailed(failure.error().text()),
                                   kEndingPatience));
  }
  return worker;
}

util::Expected<std::string> ScriptWorker::findProxyForURL(std::string_view url,
                                                          std::string_view host,
                                                          const AlertSink& alert,
                                                          Clock::time_point deadline) {
  if (failure_) return util::fail(*failure_);
  const auto budget = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (auto sent = send(Message::question, questionPayload(budget, url, host), deadline + kGrace);
      !sent)
    return util::fail(sent.error());
  auto reply = awaitReply(Message::answer, alert, deadline);
  if (!reply) return util::fail(reply.error());
  if (reply->type == Message::answer) return std::move(reply->payload);

  const auto failure = parseFailed(reply->payload);
  if (!failure) return util::fail(stop(scriptFailed("its process sent " + failure.error().text())));
  util::Error error = util::Error::New(std::string(failure->error));
  // A script past a limit is done for the run; its worker ends by itself.
  if (failure->done) return util::fail(stop(error, kEndingPatience));
  return util::fail(error);
}

util::Status ScriptWorker::send(Message type, std::string_view payload,
                                Clock::time_point deadline) {
  const std::string bytes = frame(type, payload);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::send(socket_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return util::fail(ended());
    // A worker that does not read holds the program no longer than the
    // deadline.
    pollfd fds[2] = {{socket_, POLLOUT, 0}, {pidfd_, POLLIN, 0}};
    const int ready = pollUntil(fds, 2, deadline);
    if (ready < 0) return util::fail(stop(scriptFailed("poll: " + systemText(errno))));
    if (ready == 0) return util::fail(stop(outOfTime()));
    if ((fds[1].revents & POLLIN) != 0 && (fds[0].revents & POLLOUT) == 0)
      return util::fail(ended());
  }
  return util::ok();
}

util::Expected<Frame> ScriptWorker::receive(Clock::time_point deadline) {
  for (;;) {
    // A worker that writes without pause never leaves the socket idle, so
    // the wait below would never time out: the deadline holds at every frame.
    if (Clock::now() >= deadline) return util::fail(stop(outOfTime()));
    auto next = reader_.next();
    if (!next) return util::fail(stop(scriptFailed("its process sent " + next.error().text())));
    if (*next) return std::move(**next);

    pollfd fds[2] = {{socket_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int ready = pollUntil(fds, 2, deadline);
    if (ready < 0) return util::fail(stop(scriptFailed("poll: " + systemText(errno))));
    if (ready == 0) return util::fail(stop(outOfTime()));
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return util::fail(ended());
    // What it wrote before it ended still counts.
    char buffer[16384];
    const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      reader_.append(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return util::fail(ended());
    }
  }
}

util::Expected<Frame> ScriptWorker::awaitReply(Message expected, const AlertSink& alert,
                                               Clock::time_point deadline) {
  for (;;) {
    auto message = receive(deadline + kGrace);
    if (!message) return message;
    switch (message->type) {
      case Message::lookup:
        serveLookup(message->payload, deadline);
        break;
      case Message::askLocalAddresses:
        if (!localAddresses_)
          localAddresses_ =
              host_.localAddresses ? host_.localAddresses() : std::vector<std::string>();
        if (auto sent =
                send(Message::localAddresses, joinedAddresses(*localAddresses_), deadline + kGrace);
            !sent)
          return util::fail(sent.error());
        break;
      case Message::alert:
        if (alerts_ < maxAlerts && alert) {
          ++alerts_;
          alert(message->payload);
        }
        break;
      case Message::failed:
        return message;
      default:
        if (message->type == expected) return message;
        return util::fail(stop(scriptFailed("its process sent a message out of turn")));
    }
    if (failure_) return util::fail(*failure_);
  }
}

// Each name is looked up once, by the question's deadline, and a worker
// gets no more than maxLookups names over its life. Past them a new name is
// not found and not kept, so a worker asking for names without end holds no
// more of the program's memory; a name kept still answers as it did.
void ScriptWorker::serveLookup(std::string_view name, Clock::time_point deadline) {
  static const std::vector<std::string> notFound;
  const std::vector<std::string>* addresses = &notFound;
  if (const auto known = lookups_.find(std::string(name)); known != lookups_.end()) {
    addresses = &known->second;
  } else if (lookups_.size() < maxLookups) {
    std::vector<std::string> found;
    if (host_.lookupHost && Clock::now() < deadline) {
      auto looked = host_.lookupHost(name, deadline);
      if (looked) found = std::move(looked).value();
    }
    addresses = &lookups_.emplace(std::string(name), std::move(found)).first->second;
  }
  (void)send(Message::addresses, joinedAddresses(*addresses), deadline + kGrace);
}

util::Error ScriptWorker::ended() {
  reap(kEndingPatience);
  return stop(*endedHow_);
}

util::Error ScriptWorker::stop(util::Error why, std::chrono::milliseconds patience) {
  if (!failure_) failure_ = std::move(why);
  reap(patience);
  return *failure_;
}

void ScriptWorker::reap(std::chrono::milliseconds patience) {
  if (endedHow_) return;
  pollfd fd{pidfd_, POLLIN, 0};
  if (pollUntil(&fd, 1, Clock::now() + patience) <= 0) util::killByPidfd(pidfd_);
  siginfo_t info{};
  while (::waitid(P_PIDFD, pidfd_, &info, WEXITED) != 0 && errno == EINTR) {
  }
  endedHow_ = endedWith(info);
}

std::string scriptWorkerProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return PD_PAC_WORKER_FROM_PROGRAM;
  const std::filesystem::path program(std::string(self, static_cast<size_t>(n)));
  return (program.parent_path() / PD_PAC_WORKER_FROM_PROGRAM).lexically_normal().string();
}

}  // namespace proxy_script
