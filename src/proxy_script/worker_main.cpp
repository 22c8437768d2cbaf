// printer-discovery-pac: runs the user's proxy auto-configuration script for
// printer-discovery, confined (worker.h). Not meant to be started by hand.
#include "pacworker/worker.h"

int main(int argc, char** argv) { return pacworker::runWorker(argc, argv); }
