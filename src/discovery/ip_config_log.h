// Logging the workstation's IP configuration once per discovery run.
#pragma once

namespace discovery {

// Runs the system's IP configuration program to its end and logs its output
// at DEV level, or its failure at ERROR level. Never fails the run.
void logIPConfig();

}  // namespace discovery
