// Collects the standard logger's lines for the life of the object.
//
// A test program that links this file logs at DEV level: the level is decided
// once per process, at the first message, so it is set before main runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zklog/zklog.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written, line feed included.
  std::vector<std::string> lines() const;
  // Lines without the trailing JSON object and line feed: "LEVEL: message".
  std::vector<std::string> messages() const;
  // True when some message contains `text`.
  bool contains(const std::string& text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
