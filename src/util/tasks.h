// Detached tasks on reused threads.
//
// A discovery run starts hundreds of short tasks at once (a task per
// candidate server, per client exchange, per name lookup); creating a thread
// for each costs more than most of them do. startTask runs a task on a
// thread that has finished an earlier one and waits for work, and starts a
// new thread only when none is waiting, so there is still no limit on how
// many tasks run at once. A thread that waits longer than `idleTime` ends.
//
// Nothing here ends the process: a thread or memory that cannot be had is an
// error value, and an exception that escapes a task ends that task alone.
// util cannot log, so a caller that must hear of such an exception catches
// it inside its task (runCatching) and reports it itself.
#pragma once

#include <chrono>
#include <functional>

#include "util/expected.h"

namespace util {

// Starts `task` at once on a waiting thread or a new one; fails, and the task
// never runs, when a new thread is needed and cannot be had.
Status startTask(std::function<void()> task);

// How a part starts its tasks, given from outside: startTask in the
// program, something a test controls in its tests.
using TaskStarter = std::function<Status(std::function<void()> task)>;

// How long a thread waits for another task before it ends (1 s unless set;
// tests shorten it). Set before tasks start.
void setTaskIdleTime(std::chrono::milliseconds idleTime);

// Lets go of every thread that is waiting for a task now: none of them takes
// another task, so the next one gets a new thread, made by the thread that
// starts it. A thread belongs to the network namespace it was made in: a
// test that moves its own thread into a namespace calls this, so that its
// tasks run in there too.
void retireWaitingThreads();

// The exception being handled, as an error value ("uncaught exception:"
// and its text); a fixed one when even that cannot be made.
Error currentExceptionError() noexcept;

// Runs `fn`; an exception that escapes it, memory that could not be had
// included, becomes the error value.
template <typename F>
Status runCatching(F&& fn) noexcept {
  try {
    fn();
    return ok();
  } catch (...) {
    return fail(currentExceptionError());
  }
}

}  // namespace util
