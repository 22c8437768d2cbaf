// printer-discovery-pac: runs the user's proxy auto-configuration script for
// printer-discovery, confined (worker.h). Not meant to be started by hand.
#include "proxy_script/worker_process.h"

int main(int argc, char** argv) { return proxy_script::runWorker(argc, argv); }
