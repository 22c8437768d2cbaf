// The IP configuration command on Linux: `ip address show`, found through
// PATH and run by util's program starter (util/process_spawn.h).
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "network/ip_config.h"
#include "util/process_spawn.h"

namespace network {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program's path through PATH. Empty and relative entries are skipped,
// so the working directory is never searched.
util::Expected<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = fmt::format("{}/{}", dir, program);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == rest.npos) break;
    rest.remove_prefix(colon + 1);
  }
  return util::fail(
      util::Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", program)));
}

}  // namespace

Command GetIPConfigCommand() { return Command{"ip", {"address", "show"}}; }

util::Expected<std::string> CombinedOutput(const Command& command) {
  auto path = lookPath(command.program);
  if (!path) return util::fail(path.error());
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return util::runForCombinedOutput(*path, argv);
}

}  // namespace network
