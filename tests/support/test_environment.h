// The environment a test runs discovery in (program/environment.h): nothing
// of the system unless the test gives it. Its clients are direct ones with
// no proxy, it knows no search domain and no registry value, and it has no
// resolver; tasks run on the program's reused threads and time is the
// steady clock's, until the test sets a manual clock or tasks run in place.
#pragma once

#include <memory>

#include "http/client.h"
#include "program/environment.h"
#include "util/clock.h"
#include "util/tasks.h"

namespace testsupport {

// Runs each task at once, on the thread that starts it, and returns when it
// is over: what a test then reads of the state is all that will happen.
inline util::TaskStarter inPlaceTasks() {
  return [](std::function<void()> task) {
    task();
    return util::ok();
  };
}

inline std::shared_ptr<discovery::Environment> testEnvironment() {
  auto env = std::make_shared<discovery::Environment>();
  env->getSearchDomains = [] { return std::vector<std::string>(); };
  env->readRegistryValue = [](const std::string&, const std::string&) {
    return std::pair<std::string, bool>("", false);
  };
  env->httpClientWithoutProxy = [] { return discovery::ClientPtr(http::makeClient({})); };
  env->httpClientWithProxy = [] { return std::pair<discovery::ClientPtr, bool>(nullptr, false); };
  env->clock = util::steadyClock();
  env->startTask = util::startTask;
  env->makeResolver = []() -> util::Expected<std::unique_ptr<dnssd::Resolver>> {
    return util::fail(util::Error::New("no resolver in this test"));
  };
  env->browserParts = [] { return mdns::BrowserParts{}; };
  env->runBrowser = std::make_shared<discovery::RunBrowser>();
  return env;
}

}  // namespace testsupport
