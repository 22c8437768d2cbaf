// The memory of one script's engine heap: what the engine allocates is
// counted against the script's limit and against one limit over all scripts
// at once, and the whole heap is freed by its owner, never through the
// engine. Internal to the engine (engine.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace proxy_script::engine {

struct LargeHeader;

class Heap {
 public:
  Heap() = default;
  // Frees everything the heap still holds.
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // Bytes the heap may take from the system over its life.
  void limitTo(std::size_t bytes) { limit_ = bytes; }

  // The engine's allocation functions. An allocation that would pass this
  // heap's limit or the limit over all heaps gives null (a RangeError in the
  // script) and sets limitHit().
  void* allocate(std::size_t size);
  void* reallocate(void* block, std::size_t size);
  void deallocate(void* block);

  // True once an allocation was refused at a limit, since the last clear.
  bool limitHit() const { return limitHit_; }
  void clearLimitHit() { limitHit_ = false; }

 private:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kSmallMax = 1024;

  bool reserve(std::size_t bytes);
  void release(std::size_t bytes);
  void* largeAllocate(std::size_t size);
  void largeFree(void* block);
  void* largeReallocate(void* block, std::size_t size);
  void* chunkAllocate(std::size_t size);
  void chunkFree(void* block);

  std::size_t limit_ = 0;
  std::size_t used_ = 0;
  bool limitHit_ = false;
  std::vector<void*> chunks_;
  unsigned char* bump_ = nullptr;
  std::size_t bumpLeft_ = 0;
  std::array<void*, kSmallMax / alignof(std::max_align_t) + 1> freeLists_{};
  LargeHeader* large_ = nullptr;
};

}  // namespace proxy_script::engine
