// The proxy-script worker with test-only steps, for the tests of its
// confinement and of the program's bounds on it; never installed, and no
// step of it is in the installed worker. Each step is named by the
// question's URL ("test:open-file", "test:socket", "test:spawn",
// "test:exec", "test:allocate", "test:hang", "test:alert-flood",
// "test:lookup-flood"), or, to run as soon as the script has been read, by
// the script's first line ("// test:open-file"). After a step the worker
// goes on as usual, so a step that was not stopped shows in the script's
// answer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_script/worker_process.h"
#include "proxy_script/worker_protocol.h"
#include "proxy_script/worker_sandbox.h"

// Under the sanitizers, an allocation refused at the address-space limit
// returns null as it does in the normal build, instead of ending the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using Clock = std::chrono::steady_clock;
using proxy_script::Message;

// A flood lasts this long at most: far past what the program allows a
// question, yet short enough that a program that lets it run fails its test
// in seconds rather than at this process's CPU limit.
constexpr auto kFloodFor = std::chrono::seconds(5);

void openFile() { ::open("/proc/self/status", O_RDONLY); }

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(proxy_script::programSocket, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(1);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Alerts without a pause: the smallest there are (the most work for the
// program per byte), 64 KiB to a write, so that the socket holds more than
// the program reads before this process is woken to write again.
void floodAlerts() {
  const std::string one = proxy_script::frame(Message::alert, "!");
  std::string batch;
  while (batch.size() + one.size() <= (64u << 10)) batch += one;
  for (const auto until = Clock::now() + kFloodFor; Clock::now() < until;) writeAll(batch);
}

// Lookups of names never asked before, without a pause: kInFlight of them
// on the way, so that the program always has one to read (when its answers
// fill the socket it waits to write them, not to read), asked kBatch or more
// to a write, so that the lookups on the way never fill the socket and this
// process never waits to write while the program waits to write its answers.
// Every 8th lookup asks again for the one name the tests' network knows:
// each answer for it must be the first one, and every other name must be not
// found; an answer that is not is reported once as an alert.
void floodLookups() {
  constexpr std::size_t kInFlight = 2048, kBatch = 256;
  const std::string known = "printers.corp.example";
  std::deque<bool> asked;  // for each lookup on the way: the known name?
  std::uint64_t count = 0;
  auto ask = [&](std::size_t lookups) {
    std::string batch;
    for (; lookups > 0; --lookups, ++count) {
      asked.push_back(count % 8 == 0);
      batch += proxy_script::frame(
          Message::lookup, asked.back() ? known : "n" + std::to_string(count) + ".flood.example");
    }
    writeAll(batch);
  };

  proxy_script::FrameReader replies(proxy_script::Reader::worker);
  std::string knownAnswer;
  bool reported = false;
  const auto until = Clock::now() + kFloodFor;
  ask(kInFlight);
  while (!asked.empty()) {
    char buffer[16384];
    const ssize_t n = ::read(proxy_script::programSocket, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(1);
    replies.append(std::string_view(buffer, static_cast<size_t>(n)));
    for (;;) {
      auto reply = replies.next();
      if (!reply || (*reply && ((*reply)->type != Message::addresses || asked.empty()))) ::_exit(1);
      if (!*reply) break;
      const bool forKnown = asked.front();
      asked.pop_front();
      if (forKnown && knownAnswer.empty()) knownAnswer = (*reply)->payload;
      const bool expected = forKnown ? !knownAnswer.empty() && (*reply)->payload == knownAnswer
                                     : (*reply)->payload.empty();
      if (!expected && !reported) {
        reported = true;
        writeAll(proxy_script::frame(Message::alert, std::string(forKnown ? known : "a new name") +
                                                         " answered \"" +
                                                         (*reply)->payload.substr(0, 256) + "\""));
      }
    }
    if (kInFlight - asked.size() >= kBatch && Clock::now() < until) ask(kInFlight - asked.size());
  }
}

void step(std::string_view name) {
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const envp[] = {nullptr};
  if (name == "test:open-file") {
    openFile();
  } else if (name == "test:socket") {
    ::socket(AF_INET, SOCK_DGRAM, 0);
  } else if (name == "test:spawn") {
    pid_t pid = 0;
    ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp);
  } else if (name == "test:exec") {
    ::execve(argv[0], argv, envp);
  } else if (name == "test:allocate") {
    // 2 GiB in blocks of 1 MiB, one byte of each touched: far past the
    // worker's limit, yet with no limit almost nothing of it is resident.
    std::vector<char*> blocks;
    blocks.reserve(2048);
    for (int i = 0; i < 2048; ++i) {
      auto* block = static_cast<volatile char*>(std::malloc(1 << 20));
      if (block == nullptr) throw std::bad_alloc();
      block[0] = 1;
      blocks.push_back(const_cast<char*>(block));
    }
    for (char* block : blocks) std::free(block);
  } else if (name == "test:hang") {
    // Busy for ever, and no system call to be stopped at.
    volatile unsigned spins = 0;
    for (;;) spins = spins + 1u;
  } else if (name == "test:alert-flood") {
    floodAlerts();
  } else if (name == "test:lookup-flood") {
    floodLookups();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A send buffer far larger than the program reads at a time (the writer
  // is woken only once three quarters of it have been read), so that a flood
  // outruns the program however the two processes are scheduled. Forced past
  // the system's cap when the tests run as root.
  const int sendBuffer = 16 << 20;
  if (::setsockopt(proxy_script::programSocket, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer,
                   sizeof sendBuffer) != 0)
    ::setsockopt(proxy_script::programSocket, SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                 sizeof sendBuffer);
  proxy_script::WorkerHooks hooks;
  hooks.scriptRead = [](std::string_view script) {
    if (script.rfind("// test:open-file", 0) == 0) openFile();
  };
  hooks.questionRead = step;
  return proxy_script::runWorker(argc, argv, hooks);
}
