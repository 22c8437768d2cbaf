/*
 * Swaps the logger's output for a sink that keeps lines in memory under a lock, works on copies of
 * them when asked, and sends the log to standard output again at destruction.
 */
#include "support/log_capture.h"

#include <unistd.h>

namespace testsupport {
namespace {

const bool devLevel = [] {
  zklog::flags.level = "dev";
  return true;
}();

}  // namespace

class LogCapture::Sink : public zklog::Output {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  (void)devLevel;
  zklog::SetOutput(sink_);
}

LogCapture::~LogCapture() { zklog::SetOutput(zklog::fdOutput(STDOUT_FILENO)); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (std::string line : lines()) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Cuts at the last match, so the same text earlier in the message survives: `INFO: hi
    // {"src":"a"}` becomes `INFO: hi`.
    if (const auto brace = line.rfind(" {\"src\":"); brace != std::string::npos) line.resize(brace);
    out.push_back(line);
  }
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& m : messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace testsupport
