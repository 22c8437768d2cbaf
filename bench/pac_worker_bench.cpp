// What running the user's proxy script in its own process costs, in-process
// beside running it in the program's own engine: starting the worker (exec,
// confining itself, compiling the helpers and the script) with its first
// answer, against compiling and asking in-process; and one more question to
// a worker already started, over its socket.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "proxy_script/script.h"
#include "proxy_script/script_worker.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fan-out benchmark's script (bench/run).
const char* const kScript =
    "function FindProxyForURL(url, host) {\n"
    "  if (isPlainHostName(host) || dnsDomainIs(host, \".bench.example\") ||\n"
    "      isInNet(myIpAddress(), \"10.0.0.0\", \"255.0.0.0\"))\n"
    "    return \"DIRECT\";\n"
    "  return \"PROXY 127.0.0.1:9; DIRECT\";\n"
    "}\n";
const char* const kURL = "https://www.example.com/";
const char* const kHost = "www.example.com";

std::vector<std::string> localAddresses() { return {"192.168.1.20"}; }

proxy_script::ScriptHost workerHost() {
  proxy_script::ScriptHost host;
  host.localAddresses = localAddresses;
  return host;
}

void InProcessCompileAndAsk(benchmark::State& state) {
  proxy_script::ScriptHost host;
  host.localAddresses = localAddresses;
  for (auto _ : state) {
    auto answer = proxy_script::findProxyForURL(kScript, kURL, kHost, host,
                                                {Clock::now() + std::chrono::seconds(10)});
    if (!answer) state.SkipWithError(answer.error().text().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(InProcessCompileAndAsk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Started, asked once, killed and reaped: what a run pays once.
void WorkerStartAndAsk(benchmark::State& state) {
  for (auto _ : state) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto worker = proxy_script::ScriptWorker::start(PD_PAC_WORKER, kScript, workerHost(), deadline);
    if (!worker) {
      state.SkipWithError(worker.error().text().c_str());
      break;
    }
    auto answer = (*worker)->findProxyForURL(kURL, kHost, nullptr, deadline);
    if (!answer) state.SkipWithError(answer.error().text().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(WorkerStartAndAsk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each further question of a run (a candidate of the fan-out).
void WorkerQuestion(benchmark::State& state) {
  auto worker = proxy_script::ScriptWorker::start(PD_PAC_WORKER, kScript, workerHost(),
                                                  Clock::now() + std::chrono::seconds(10));
  if (!worker) {
    state.SkipWithError(worker.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto answer =
        (*worker)->findProxyForURL(kURL, kHost, nullptr, Clock::now() + std::chrono::seconds(10));
    if (!answer) state.SkipWithError(answer.error().text().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(WorkerQuestion)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
