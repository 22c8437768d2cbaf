#include "proxy_script/worker_process.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "proxy_script/script.h"
#include "proxy_script/worker_protocol.h"
#include "proxy_script/worker_sandbox.h"

namespace proxy_script {
namespace {

// How the worker ends when it cannot go on; the program reports the code.
enum ExitCode : int {
  kDone = 0,           // the program closed the socket
  kUsage = 2,          // not started by the program
  kOrphan = 3,         // the program had ended
  kNotConfined = 4,    // the confinement could not be set up
  kBrokenChannel = 5,  // the socket failed, or the program sent what it should not
};

// The process ends at once: nothing of its state needs tidying, and exit
// handlers would make system calls the filter does not allow.
[[noreturn]] void quit(int code) { ::_exit(code); }

void send(Message type, std::string_view payload) {
  const std::string bytes = frame(type, payload);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(programSocket, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) quit(kBrokenChannel);
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void sendFailure(bool done, std::string_view error) {
  send(Message::failed, failedPayload(done, error));
}

// The program's messages, read as they are needed. The end of the stream
// between two messages is the program's goodbye.
class Channel {
 public:
  Frame receive(Message expected) {
    for (;;) {
      auto next = reader_.next();
      if (!next) quit(kBrokenChannel);
      if (*next) {
        if ((*next)->type != expected) quit(kBrokenChannel);
        return std::move(**next);
      }
      char buffer[16384];
      const ssize_t n = ::read(programSocket, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 && !reader_.partial()) quit(kDone);
      if (n <= 0) quit(kBrokenChannel);
      reader_.append(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }

 private:
  FrameReader reader_{Reader::worker};
};

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const size_t semicolon = list.find(';');
    if (semicolon != 0) items.emplace_back(list.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    list.remove_prefix(semicolon + 1);
  }
  return items;
}

// The helpers that reach beyond the script, asked of the program: it looks
// names up and lists the host's addresses with its own bounds.
ScriptHost hostThroughProgram(Channel& channel) {
  ScriptHost host;
  host.lookupHost = [&channel](std::string_view name,
                               Clock::time_point) -> util::Expected<std::vector<std::string>> {
    send(Message::lookup, name.substr(0, maxHostNameBytes));
    return splitList(channel.receive(Message::addresses).payload);
  };
  host.localAddresses = [&channel] {
    send(Message::askLocalAddresses, {});
    return splitList(channel.receive(Message::localAddresses).payload);
  };
  host.alert = [](std::string_view text) { send(Message::alert, text.substr(0, maxAlertBytes)); };
  return host;
}

Clock::time_point after(std::chrono::milliseconds budget) { return Clock::now() + budget; }

// Compiles the script, then answers questions until the program leaves.
[[noreturn]] void serve(const WorkerHooks& hooks) {
  Channel channel;
  std::unique_ptr<Script> script;
  {
    const Frame message = channel.receive(Message::script);
    const auto request = parseScript(message.payload);
    if (!request) quit(kBrokenChannel);
    if (hooks.scriptRead) hooks.scriptRead(request->text);
    auto compiled =
        Script::compile(request->text, hostThroughProgram(channel), {after(request->budget)});
    if (!compiled) {
      sendFailure(true, compiled.error().text());
      quit(kDone);
    }
    script = std::move(compiled).value();
  }
  send(Message::ready, {});

  for (;;) {
    const Frame message = channel.receive(Message::question);
    const auto question = parseQuestion(message.payload);
    if (!question) quit(kBrokenChannel);
    if (hooks.questionRead) hooks.questionRead(question->url);
    const auto answer =
        script->findProxyForURL(question->url, question->host, after(question->budget));
    if (!answer) {
      sendFailure(script->spent(), answer.error().text());
      if (script->spent()) quit(kDone);
    } else if (answer->size() > maxAnswerBytes) {
      sendFailure(false, "the proxy auto-configuration script answered with " +
                             std::to_string(answer->size()) + " bytes, more than " +
                             std::to_string(maxAnswerBytes));
    } else {
      send(Message::answer, *answer);
    }
  }
}

}  // namespace

int runWorker(int argc, char** argv, const WorkerHooks& hooks) {
  if (argc != 2) return kUsage;
  const std::string_view parentText = argv[1];
  pid_t parent = 0;
  const auto parsed =
      std::from_chars(parentText.data(), parentText.data() + parentText.size(), parent);
  if (parsed.ec != std::errc() || parsed.ptr != parentText.data() + parentText.size() ||
      parent <= 1)
    return kUsage;
  if (!dieWithParent(parent)) return kOrphan;

  // What needs files is done before they are out of reach.
  prepareEngine();
  if (!confine(SandboxLimits{})) return kNotConfined;

  // From here on: the socket, memory and the clock.
  try {
    serve(hooks);
  } catch (const std::bad_alloc&) {
    sendFailure(true,
                "the proxy auto-configuration script ran out of memory: its process reached its "
                "limit");
  } catch (const std::exception& e) {
    sendFailure(true,
                std::string("the proxy auto-configuration script's process failed: ") + e.what());
  }
  quit(kDone);
}

}  // namespace proxy_script
