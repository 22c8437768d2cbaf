// Detached tasks on reused threads.
//
// A discovery run starts hundreds of short tasks at once (a task per
// candidate server, per client exchange, per name lookup); creating a thread
// for each costs more than most of them do. startTask runs a task on a
// thread that has finished an earlier one and waits for work, and starts a
// new thread only when none is waiting, so there is still no limit on how
// many tasks run at once. A thread that waits longer than `idleTime` ends.
#pragma once

#include <chrono>
#include <functional>

#include "util/expected.h"

namespace util {

// Starts `task` at once on a waiting thread or a new one; fails only when a
// new thread is needed and cannot be started.
Status startTask(std::function<void()> task);

// How long a thread waits for another task before it ends (1 s unless set;
// tests shorten it). Set before tasks start.
void setTaskIdleTime(std::chrono::milliseconds idleTime);

}  // namespace util
