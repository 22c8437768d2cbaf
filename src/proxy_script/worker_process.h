// The process that runs the user's proxy auto-configuration script for the
// program (printer-discovery-pac, installed beside it): the program starts
// it with its own process id as the one argument and the socket of their
// conversation as descriptor 0 (worker_protocol.h). It confines itself
// (worker_sandbox.h) before it reads a byte of the script, compiles the
// script once, then answers the program's questions one at a time, asking
// the program for every name lookup and for the host's addresses, until the
// program closes the socket or ends. A script that breaks a limit ends it.
#pragma once

#include <functional>
#include <string_view>

namespace proxy_script {

// Extra steps for the tests' own build of the worker, which shows what the
// confinement stops; the installed worker has none.
struct WorkerHooks {
  // Called with the script's text as soon as it has been read.
  std::function<void(std::string_view script)> scriptRead;
  // Called with each question's URL before the script is asked.
  std::function<void(std::string_view url)> questionRead;
};

// The worker's main: returns the exit code when it ends before the
// conversation does (wrong arguments, the program gone, the confinement
// refused); otherwise it ends the process itself.
int runWorker(int argc, char** argv, const WorkerHooks& hooks = {});

}  // namespace proxy_script
