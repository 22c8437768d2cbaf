// The entry: registers the options, parses the command line, sets up the log,
// builds the environment the command runs in, runs one command and turns its
// error into the exit code.
//
// The process ends through util::endProcessNow (_exit on Linux), never through
// a normal return: a discovery run leaves tasks blocked on queues and sockets,
// and neither joining them nor running static destructors beside them is safe.
// Every log line is written straight through, so nothing is lost by ending at
// once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "http/client.h"
#include "program/commands.h"
#include "program/environment.h"
#include "program/exit_codes.h"
#include "program/options.h"
#include "util/process.h"
#include "util/tasks.h"
#include "util/threads.h"
#include "zklog/zklog.h"

namespace {

struct MainOptions {
  std::string command, fileName, errFileName, user, pass, printer, serverName, printerServerPair,
      logFile, locale;
};

void registerMainOptions(cli::Registry& r, MainOptions& o) {
  r.addText("command", &o.command, "listPrinters", "listPrinters or getURL");
  r.addText("out", &o.fileName, "printers.out", "output file name");
  r.addText("err", &o.errFileName, "printers.err", "error message output file name");
  r.addText("user", &o.user, "user", "user name - for generating url");
  r.addText("pass", &o.pass, "~~~~", "password - for generating url");
  r.addText("printer", &o.printer, "", "printer name - for generating url");
  r.addText("serverName", &o.serverName, "", "server name - for generating url");
  r.addText("printerServerPair", &o.printerServerPair, "",
            "set of printer and servers for generating url");
  r.addText("logFile", &o.logFile, "", "log file path, defaults to stdout");
  r.addText("locale", &o.locale, "en", "the user's locale, defaults to en");
}

void writeAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void endProcess(int code) { util::endProcessNow(code); }

[[noreturn]] void exitWithError(const discovery::ErrorCodeMap& codes, const util::Error& err) {
  zklog::Errorf("error : {}", err);
  endProcess(discovery::exitCodeFor(codes, err));
}

}  // namespace

int main(int argc, char** argv) {
  // Packages register their options as they start, then main its own.
  cli::Registry& registry = cli::registry();
  zklog::registerOptions(registry);
  discovery::DiscoveryOptions discoveryOptions;
  discovery::registerOptions(registry, discoveryOptions);
  const discovery::ErrorCodeMap errorCodeMap = discovery::makeErrorCodeMap();
  MainOptions options;
  registerMainOptions(registry, options);

  // Parse; a parse error or a help request ends the run before anything else.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto outcome = registry.parse(args);
  if (outcome.kind != cli::Registry::Outcome::Parsed) {
    std::string text;
    if (outcome.kind == cli::Registry::Outcome::Failed) text = outcome.reason + "\n";
    text += registry.usage("printer-discovery");
    writeAll(STDERR_FILENO, text);
    endProcess(2);
  }

  // The log goes to a file created afresh, or stays on standard output.
  if (!options.logFile.empty()) {
    const int fd = ::open(options.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      const std::string reason = std::strerror(errno);
      zklog::Errorf("failed to open the log file: {} Error: open {}: {}",
                    zklog::verbatim(options.logFile), zklog::verbatim(options.logFile), reason);
    } else {
      zklog::SetOutput(zklog::fdOutput(fd));
    }
  }

  // The environment, before any command starts its tasks.
  util::setDefaultThreadStackSize(util::taskStackSize);
  http::globalInit();
  const auto env = std::make_shared<const discovery::Environment>(
      discovery::systemEnvironment(discoveryOptions));

  // Run the one command named, compared exactly. What escapes it (memory
  // that could not be had) is an error like any other, not an abort.
  util::Status result = util::ok();
  auto ran = util::runCatching([&] {
    if (options.command == "getURL") {
      result = discovery::GetURL(*env, options.fileName, options.errFileName, options.user,
                                 options.pass, options.printer, options.serverName, options.locale);
    } else if (options.command == "getMultiURL") {
      result = discovery::GetMultiURL(*env, options.fileName, options.errFileName, options.user,
                                      options.pass, options.printerServerPair, options.locale);
    } else if (options.command == "listPrinters") {
      result = discovery::ListPrinters(env, options.fileName);
    }
  });
  if (!ran) exitWithError(errorCodeMap, ran.error());
  if (!result) exitWithError(errorCodeMap, result.error());
  endProcess(0);
}
