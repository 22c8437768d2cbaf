// What a discovery run does with the printers once the collection has ended,
// timed in-process on a large list: decode a server's body, stamp each
// printer with its server, sort by name and write the output file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bodies/printer_list_json.h"
#include "discovery/printer_file.h"

namespace {

// A body as a large site's server might send it: names in no particular
// order, some sharing prefixes, descriptions with commas and backslashes.
std::string makeBody(size_t count) {
  std::mt19937 random(9164);
  std::uniform_int_distribution<int> floor(0, 40), room(0, 999);
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "Floor " + std::to_string(floor(random)) + " Room " +
                             std::to_string(room(random)) + " #" + std::to_string(i);
    list.push_back({{"name", name},
                    {"description", "Building A\\Wing " + std::to_string(i % 7) +
                                        ", colour, duplex, A3/A4 trays"}});
  }
  return list.dump();
}

std::string scratchFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/printer_list_bench.XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd >= 0) ::close(fd);
  return path;
}

void BM_DecodeSortWrite(benchmark::State& state) {
  const std::string body = makeBody(static_cast<size_t>(state.range(0)));
  const std::string file = scratchFile();
  for (auto _ : state) {
    auto decoded = discovery::decodePrinterList(body);
    if (!decoded) {
      state.SkipWithError("decode failed");
      break;
    }
    discovery::PrinterList& printers = *decoded;
    for (auto& p : printers) p->server = "10.1.2.3:9164";
    if (!discovery::writePrinterListIntoFile(printers, file)) {
      state.SkipWithError("write failed");
      break;
    }
    benchmark::DoNotOptimize(printers.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  std::remove(file.c_str());
}
BENCHMARK(BM_DecodeSortWrite)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
