// The system's IP configuration program, prepared but not started, and the
// runner that captures everything it prints.
#pragma once

#include <string>
#include <vector>

#include "util/expected.h"

namespace network {

// A program to run and its arguments.
struct Command {
  std::string program;  // without a directory: found through the search path
  std::vector<std::string> args;
};

// The command that prints the full network configuration.
Command GetIPConfigCommand();

// Runs `command` to its end: environment and working directory inherited,
// standard input the null device, standard output and standard error
// captured together in the order written. Fails when the program cannot be
// found or started ("exec: "ip": executable file not found in $PATH"), or
// ends with a non-zero status ("exit status 2") or by a signal.
util::Expected<std::string> CombinedOutput(const Command& command);

}  // namespace network
