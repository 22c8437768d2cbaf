// A script's heap allocates a few thousand small blocks and then goes away
// whole. Small blocks therefore come from 64 KiB chunks of the heap's own,
// with a free list per size class for the blocks the engine gives back;
// larger ones are malloc'ed singly and listed. The script ends by freeing
// its chunks and its list; the engine's own heap destruction is never called:
// it runs three mark-and-sweep passes (for finalizers, which our scripts
// cannot register) that cost as much as the rest of a small run, and after
// a fatal engine error it could not be called at all. The limits count
// what the script took from the system: chunks whole, large blocks by size.
//
// Each block is preceded by its size, so that freeing and resizing know its
// kind (a small block's size class, after the size it was asked for); a
// large block's header also links it into the heap's list. Under
// AddressSanitizer the parts of a chunk that are not a live block (headers,
// free blocks, the unused rest) are poisoned, so that the engine's accesses
// stay checked block by block; our own reads and writes there go through
// the two functions below, which the sanitizer leaves alone.
#include "proxy_script/engine_heap.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace proxy_script::engine {
namespace {

// All heaps together: many scripts at once must not add up to more than
// this.
constexpr std::size_t kAllHeapsLimit = 256u << 20;
std::atomic<std::size_t> allHeapsUsed{0};

__attribute__((no_sanitize("address"))) std::size_t loadWord(const void* at) {
  return *static_cast<const std::size_t*>(at);
}
__attribute__((no_sanitize("address"))) void storeWord(void* at, std::size_t value) {
  *static_cast<std::size_t*>(at) = value;
}

constexpr std::size_t kSmallHeader = alignof(std::max_align_t);

std::size_t sizeOf(const void* block) {
  return loadWord(static_cast<const unsigned char*>(block) - sizeof(std::size_t));
}

}  // namespace

struct LargeHeader {
  LargeHeader* prev;
  LargeHeader* next;
  std::size_t unused;
  std::size_t size;  // just before the block, as in a small block's header
};

namespace {
constexpr std::size_t kLargeHeader = sizeof(LargeHeader);
static_assert(kLargeHeader % alignof(std::max_align_t) == 0);
}  // namespace

Heap::~Heap() {
  while (large_ != nullptr) largeFree(large_ + 1);
  for (void* chunk : chunks_) {
    ASAN_UNPOISON_MEMORY_REGION(chunk, kChunkBytes);
    std::free(chunk);
    release(kChunkBytes);
  }
  chunks_.clear();
}

bool Heap::reserve(std::size_t bytes) {
  if (bytes > limit_ - used_) {
    limitHit_ = true;
    return false;
  }
  if (allHeapsUsed.fetch_add(bytes) + bytes > kAllHeapsLimit) {
    allHeapsUsed.fetch_sub(bytes);
    limitHit_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

void Heap::release(std::size_t bytes) {
  used_ -= bytes;
  allHeapsUsed.fetch_sub(bytes);
}

void* Heap::largeAllocate(std::size_t size) {
  if (!reserve(size)) return nullptr;
  auto* header = static_cast<LargeHeader*>(std::malloc(kLargeHeader + size));
  if (header == nullptr) {
    release(size);
    return nullptr;
  }
  *header = {nullptr, large_, 0, size};
  if (large_ != nullptr) large_->prev = header;
  large_ = header;
  return header + 1;
}

void Heap::largeFree(void* block) {
  LargeHeader* header = static_cast<LargeHeader*>(block) - 1;
  if (header->prev != nullptr)
    header->prev->next = header->next;
  else
    large_ = header->next;
  if (header->next != nullptr) header->next->prev = header->prev;
  release(header->size);
  std::free(header);
}

// A large block stays one: resized in place where malloc can.
void* Heap::largeReallocate(void* block, std::size_t size) {
  const std::size_t old = sizeOf(block);
  if (size > old && !reserve(size - old)) return nullptr;
  LargeHeader* header = static_cast<LargeHeader*>(block) - 1;
  auto* moved = static_cast<LargeHeader*>(std::realloc(header, kLargeHeader + size));
  if (moved == nullptr) {
    if (size > old) release(size - old);
    return nullptr;
  }
  if (size < old) release(old - size);
  moved->size = size;
  if (moved->prev != nullptr)
    moved->prev->next = moved;
  else
    large_ = moved;
  if (moved->next != nullptr) moved->next->prev = moved;
  return moved + 1;
}

void* Heap::chunkAllocate(std::size_t size) {
  // At least one unit: a free block holds its free-list link.
  const std::size_t rounded =
      std::max<std::size_t>(1, (size + kSmallHeader - 1) / kSmallHeader) * kSmallHeader;
  const std::size_t sizeClass = rounded / kSmallHeader;
  if (void* reused = freeLists_[sizeClass]) {
    freeLists_[sizeClass] = reinterpret_cast<void*>(loadWord(reused));
    storeWord(static_cast<unsigned char*>(reused) - 2 * sizeof size, size);
    ASAN_UNPOISON_MEMORY_REGION(reused, size);
    return reused;
  }
  if (bumpLeft_ < kSmallHeader + rounded) {
    if (!reserve(kChunkBytes)) return nullptr;
    void* chunk = std::malloc(kChunkBytes);
    if (chunk == nullptr) {
      release(kChunkBytes);
      return nullptr;
    }
    ASAN_POISON_MEMORY_REGION(chunk, kChunkBytes);
    chunks_.push_back(chunk);
    bump_ = static_cast<unsigned char*>(chunk);
    bumpLeft_ = kChunkBytes;
  }
  unsigned char* block = bump_ + kSmallHeader;
  storeWord(block - sizeof rounded, rounded);
  storeWord(block - 2 * sizeof rounded, size);
  bump_ += kSmallHeader + rounded;
  bumpLeft_ -= kSmallHeader + rounded;
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  return block;
}

void Heap::chunkFree(void* block) {
  const std::size_t rounded = sizeOf(block);
  ASAN_POISON_MEMORY_REGION(block, rounded);
  const std::size_t sizeClass = rounded / kSmallHeader;
  storeWord(block, reinterpret_cast<std::size_t>(freeLists_[sizeClass]));
  freeLists_[sizeClass] = block;
}

void* Heap::allocate(std::size_t size) {
  if (size <= kSmallMax) return chunkAllocate(size);
  return largeAllocate(size);
}

void Heap::deallocate(void* block) {
  if (block == nullptr) return;
  if (sizeOf(block) <= kSmallMax)
    chunkFree(block);
  else
    largeFree(block);
}

void* Heap::reallocate(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  if (size == 0) {
    deallocate(block);
    return nullptr;
  }
  const std::size_t old = sizeOf(block);
  if (old > kSmallMax && size > kSmallMax) return largeReallocate(block, size);
  // A small block's header holds the size asked for before its class size.
  const std::size_t used =
      old <= kSmallMax ? loadWord(static_cast<unsigned char*>(block) - 2 * sizeof old) : old;
  if (old <= kSmallMax && size <= old) {  // fits its class
    storeWord(static_cast<unsigned char*>(block) - 2 * sizeof old, size);
    ASAN_POISON_MEMORY_REGION(block, old);
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    return block;
  }
  void* fresh = allocate(size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, std::min<std::size_t>(used, size));
  deallocate(block);
  return fresh;
}

}  // namespace proxy_script::engine
