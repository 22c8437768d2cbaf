#include "discovery/ip_config_log.h"

#include "network/ip_config.h"
#include "zklog/zklog.h"

namespace discovery {

void logIPConfig() {
  // The program runs even when DEV lines are off; only the line is skipped.
  auto output = network::CombinedOutput(network::GetIPConfigCommand());
  if (!output) {
    zklog::Errorf("Failed to execute ipconfig /all, error {}", output.error());
    return;
  }
  zklog::Devf("IPConfig out put:\n{}\n", zklog::verbatim(*output));
}

}  // namespace discovery
