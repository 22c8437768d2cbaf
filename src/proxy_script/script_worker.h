// The process that runs the user's proxy auto-configuration script, seen
// from the program (the worker itself is worker_process.h).
//
// The script is code from the network and the interpreter is written in C,
// so it never runs in the process that holds the user's password: the
// worker confines itself before it reads the script, and the program stays
// in charge. It starts the worker with posix_spawn (util/process_spawn.h:
// this process has many threads, which a fork would copy in the middle of
// whatever they hold), from one thread kept for that, because the kernel's
// parent-death signal follows the thread that started a process and task
// threads come and go.
// The worker gets an empty environment and one descriptor, its end of a
// socket pair; a socket rather than pipes, so that writing to a worker that
// has died is an error and not a SIGPIPE.
//
// Every wait of the program on the worker is bounded by the caller's
// deadline, whatever the worker does: a message it sends is read only up to
// its type's cap, one it does not finish or a question it never answers
// ends at the deadline, and so do a script it never reads and messages it
// sends without end (alerts, lookups of ever new names). When that
// happens, or the worker sends what it should not, or it ends (killed by its
// filter, a limit, a crash), the program kills it by its pidfd, reaps it,
// and every later question fails with the same error, as a script that
// failed does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_script/script.h"
#include "proxy_script/worker_protocol.h"
#include "util/expected.h"

namespace proxy_script {

// One worker, with its script compiled. Used by one thread at a time.
class ScriptWorker {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` and has it compile `script` by `deadline`; what the
  // script's top level hands to alert() goes to `alert`. The worker's name
  // lookups and its questions for the host's addresses are answered through
  // `host` (its `alert` and `now` are not used: alerts go to the sink of the
  // step under way, since callers take turns with one worker, and the
  // worker reads its own clock). Fails as a script that does not compile
  // does, or when the worker cannot be started, ends, or does not answer in
  // time (it is then ended).
  static util::Expected<std::unique_ptr<ScriptWorker>> start(const std::string& program,
                                                             std::string_view script,
                                                             ScriptHost host,
                                                             Clock::time_point deadline,
                                                             const AlertSink& alert = nullptr);
  // Ends the worker by its pidfd and reaps it.
  ~ScriptWorker();
  ScriptWorker(const ScriptWorker&) = delete;
  ScriptWorker& operator=(const ScriptWorker&) = delete;

  // The script's answer for `url` and `host` by `deadline`, name lookups
  // answered on the way, alert() texts passed to `alert`. Once the worker
  // has ended, broken the conversation or missed a deadline, this and every
  // later call fail with the error of that first failure.
  util::Expected<std::string> findProxyForURL(std::string_view url, std::string_view host,
                                              const AlertSink& alert, Clock::time_point deadline);

  // The worker's process id (it may have been reaped already).
  pid_t pid() const { return pid_; }
  // How many names the worker's lookups are kept for (at most maxLookups
  // over its life, whatever it asks).
  std::size_t namesKept() const { return lookups_.size(); }

 private:
  ScriptWorker(pid_t pid, int pidfd, int socket, ScriptHost host);

  util::Status send(Message type, std::string_view payload, Clock::time_point deadline);
  util::Expected<Frame> receive(Clock::time_point deadline);
  // Reads until the worker's reply to what was sent (`expected`, or
  // `failed`), serving its lookups and alerts on the way.
  util::Expected<Frame> awaitReply(Message expected, const AlertSink& alert,
                                   Clock::time_point deadline);
  void serveLookup(std::string_view name, Clock::time_point deadline);
  // Ends the worker, giving it `patience` to end by itself, and reaps it;
  // the first `why` is the error of every later call.
  util::Error stop(util::Error why, std::chrono::milliseconds patience = {});
  // The worker ended, or closed its socket: stops it with how it ended.
  util::Error ended();
  // Waits up to `patience` for the worker to end, kills it when it has not,
  // and reaps it.
  void reap(std::chrono::milliseconds patience);

  pid_t pid_;
  int pidfd_;
  int socket_;
  ScriptHost host_;
  FrameReader reader_{Reader::program};
  std::optional<util::Error> failure_;
  std::optional<util::Error> endedHow_;  // set once reaped
  std::map<std::string, std::vector<std::string>> lookups_;
  std::optional<std::vector<std::string>> localAddresses_;
  int alerts_ = 0;
};

// The worker program installed with the running one: the path from the
// running program's folder that the build gives (../libexec/...).
std::string scriptWorkerProgram();

}  // namespace proxy_script
