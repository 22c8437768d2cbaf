// printer-discovery-diagnose: runs listPrinters' discovery with the same
// options and environment, writes no printer file, and reports why each
// server was or was not found. Exit codes: 0 when a server answered with
// printers, 15 when none did, 2 on a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "diagnose/diagnose_run.h"
#include "diagnose/render.h"
#include "diagnose/terminal.h"
#include "http/client.h"
#include "program/environment.h"
#include "program/options.h"
#include "util/process.h"
#include "util/tasks.h"
#include "util/threads.h"
#include "zklog/zklog.h"

namespace {

struct DiagnoseOptions {
  std::string logFile;
  bool json = false;
};

// Flushed on every call, so that a progress line, which has no newline, shows at once and no
// report text is left in the buffer when the process ends.
void writeAll(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Where the log goes: a file of its own when asked, else nowhere, since
// standard output carries the report.
class NoOutput final : public zklog::Output {
 public:
  void write(std::string_view) override {}
};

void setUpLog(const std::string& logFile) {
  if (logFile.empty()) {
    zklog::SetOutput(std::make_shared<NoOutput>());
    return;
  }
  // An existing file is emptied, so the log holds this run only. O_CLOEXEC keeps the descriptor
  // out of programs that the run may start.
  const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A log that cannot be opened does not end the run: the reason goes to standard error and the
    // log is dropped.
    writeAll(stderr, "cannot open the log file " + logFile + ": " + std::strerror(errno) + "\n");
    zklog::SetOutput(std::make_shared<NoOutput>());
    return;
  }
  zklog::SetOutput(zklog::fdOutput(fd));
}

// A line on a terminal's standard error while the run waits out its quiet
// periods, rewritten in place each second.
class ProgressLine {
 public:
  void start(std::shared_ptr<diagnose::Recorder> recorder) {
    // The lambda holds its own share of the recorder, but only a plain pointer to this object.
    // finish() must therefore run before the object goes away; destroying a std::thread that is
    // still joinable also terminates the program.
    thread_ = std::thread([this, recorder] {
      const auto begun = std::chrono::steady_clock::now();
      while (!stop_) {
        const auto [ended, good] = recorder->progress();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - begun)
                                 .count();
        writeAll(stderr, "\r  discovering: " + std::to_string(seconds) + " s, " +
                             std::to_string(ended) + " requests over, " + std::to_string(good) +
                             " with printers ");
        // Ten short sleeps instead of one long one, so finish() waits about 100 ms for the thread
        // rather than a whole second.
        for (int i = 0; i < 10 && !stop_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void finish() {
    // start() may not have been called; then there is no thread to join and no line to erase.
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    // Erased only after the join, since the thread could otherwise write the line once more.
    writeAll(stderr, "\r\x1b[K");
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  cli::Registry& registry = cli::registry();
  zklog::registerOptions(registry);
  discovery::DiscoveryOptions discoveryOptions;
  discovery::registerOptions(registry, discoveryOptions);
  DiagnoseOptions options;
  registry.addText("logFile", &options.logFile, "", "log file path; no log when empty");
  registry.addFlag("json", &options.json, false, "write the report as one JSON object");

  // With argc 0 there is no program name to skip, and the range is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto outcome = registry.parse(args);
  if (outcome.kind != cli::Registry::Outcome::Parsed) {
    std::string text;
    if (outcome.kind == cli::Registry::Outcome::Failed) text = outcome.reason + "\n";
    text += registry.usage("printer-discovery-diagnose");
    writeAll(stderr, text);
    util::endProcessNow(2);
  }
  setUpLog(options.logFile);

  util::setDefaultThreadStackSize(util::taskStackSize);
  http::globalInit();
  // JSON counts as written for a program even on a terminal, so it gets neither colour nor a
  // progress line.
  const bool person = !options.json && diagnose::standardOutputIsTerminal();
  ProgressLine progress;
  const diagnose::Report report =
      diagnose::diagnoseRun(discovery::systemEnvironment(discoveryOptions),
                            [&](std::shared_ptr<diagnose::Recorder> recorder) {
                              if (person && diagnose::standardErrorIsTerminal())
                                progress.start(std::move(recorder));
                            });
  // Must come before the report is written, or the progress line would mix with it on the same
  // terminal.
  progress.finish();

  const char* noColour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as not set: NO_COLOR=1 turns colour off, NO_COLOR= leaves it on.
  const diagnose::TextStyle style{person && (noColour == nullptr || *noColour == '\0')};
  writeAll(stdout,
           options.json ? diagnose::renderJson(report) : diagnose::renderText(report, style));
  util::endProcessNow(report.summary.printers > 0 ? 0 : 15);
}
