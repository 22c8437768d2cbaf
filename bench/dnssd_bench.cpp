// The cost of one DNS-SD browse in a site that publishes nothing: the
// system's resolver (c-ares) against the name server of /etc/resolv.conf
// (bench/run starts a dnsmasq that answers every name as nonexistent), for
// the search domains given and one local subnet. Prints the CPU time of the
// process and the wall time of each browse, as JSON, in milliseconds.
//
//   dnssd_bench RUNS DOMAIN...
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dnssd/browse.h"

namespace {

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dnssd_bench RUNS DOMAIN...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  dnssd::Site site;
  for (int i = 2; i < argc; ++i) site.searchDomains.push_back(argv[i]);
  site.subnets.push_back(dnssd::Subnet{netif::IpAddress::v4({10, 20, 30, 40}), {255, 255, 255, 0}});
  std::string cpu = "[", wall = "[";
  size_t queries = 0;
  for (int i = 0; i < runs; ++i) {
    // The resolver's start (reading resolv.conf) counts: each run makes one.
    const double cpuBefore = cpuMs();
    const auto started = std::chrono::steady_clock::now();
    auto resolver = dnssd::makeSystemResolver();
    if (!resolver) {
      std::fprintf(stderr, "%s\n", resolver.error().text().c_str());
      return 1;
    }
    const auto report = dnssd::browseServices(**resolver, site, "_vantrels._tcp", {});
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    const double cpuUsed = cpuMs() - cpuBefore;
    if (report.failed != 0) {
      std::fprintf(stderr, "%zu questions failed\n", report.failed);
      return 1;
    }
    queries = report.queries;
    cpu += (i ? "," : "") + std::to_string(cpuUsed);
    wall += (i ? "," : "") + std::to_string(wallMs);
  }
  std::printf("{\"queries\": %zu, \"cpu_ms\": %s], \"wall_ms\": %s]}\n", queries, cpu.c_str(),
              wall.c_str());
  return 0;
}
