/*
 * Caches a stack floor per thread and lends it, with a budget, to the engine for a scope.
 */
#include "proxy_script/engine_stack.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

namespace proxy_script::engine {

std::uintptr_t stackFloorOfThisThread() {
  thread_local const std::uintptr_t floor = [] {
    std::uintptr_t found = 0;
    pthread_attr_t attr;
    // A failure's 0 is cached for the thread too.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return found;
    void* low = nullptr;
    std::size_t size = 0;
    // A 128 KiB stack gets 64 KiB, not its quarter, 32.
    if (pthread_attr_getstack(&attr, &low, &size) == 0)
      found = reinterpret_cast<std::uintptr_t>(low) + std::max<std::size_t>(size / 4, 64 * 1024);
    pthread_attr_destroy(&attr);
    return found;
  }();
  return floor;
}

StackFloor::StackFloor(const Budget& budget)
    : previous_(stackFloor), previousBudget_(activeBudget) {
  // Keeps only the address: the budget must outlive this object.
  activeBudget = &budget;
  stackFloor = stackFloorOfThisThread();
}

// Nested guards must end innermost first.
StackFloor::~StackFloor() {
  stackFloor = previous_;
  activeBudget = previousBudget_;
}

}  // namespace proxy_script::engine
