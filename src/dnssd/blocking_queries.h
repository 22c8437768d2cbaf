// Questions put through a system call that blocks its thread for as long as
// the system's own time-outs say (DnsQuery_W): each runs on a task of its
// own and is abandoned at its deadline; the task ends when the system gives
// up, and its answer is dropped. At most `maxWorkers` such tasks exist at
// once, abandoned ones included, so a name server that never answers holds
// a fixed number of threads; further questions wait for a worker or for
// their deadline.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "dnssd/questions.h"
#include "util/tasks.h"

namespace dnssd {

// The blocking call that asks one question, run on a worker.
using BlockingQuery = std::function<util::Expected<Records>()>;

// The call that asks `question`, or why the system cannot be asked it.
using PrepareQuery = std::function<util::Expected<BlockingQuery>(const Question& question)>;

// SystemQueries that run each question's call on a task of `startTask`, at
// most `maxWorkers` at once.
std::unique_ptr<SystemQueries> makeBlockingQueries(PrepareQuery prepare, size_t maxWorkers,
                                                   util::TaskStarter startTask, Arrived arrived,
                                                   const util::Clock& clock);

}  // namespace dnssd
