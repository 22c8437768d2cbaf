// The fault bed's hostile print server as a program, for manual tries and
// for the Windows program's checks under Wine:
//   hostile-server MODE [--address A] [--port N] [--plain] [--pace-ms N]
// It prints the port it listens on, then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/hostile_server.h"

int main(int argc, char** argv) {
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: hostile-server MODE [--address A] [--port N] [--plain] [--pace-ms N]\n"
                 "modes:");
    for (const auto mode : testsupport::allHostilities())
      std::fprintf(stderr, " %s", std::string(testsupport::hostilityName(mode)).c_str());
    std::fprintf(stderr, "\n");
    return 2;
  };
  if (argc < 2) return usage();
  const auto mode = testsupport::hostilityByName(argv[1]);
  if (!mode) return usage();
  testsupport::HostileOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--address" && hasValue) {
      options.address = argv[++i];
    } else if (arg == "--port" && hasValue) {
      options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--pace-ms" && hasValue) {
      options.pace = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else {
      return usage();
    }
  }

  // Block the stop signals so that this thread can wait for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testsupport::HostileServer server(*mode, options);
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "hostile-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.stop();
  return 0;
}
