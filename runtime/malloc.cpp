// The C allocator's whole set of entry points, as the C library's manual
// asks of a replacement when linking statically, over one Arena of 8 KiB:
// enough for the C library's start-up and stdio's one buffer. Linked into
// the static programs only; the sanitizer build keeps the C library's own.
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "arena.hpp"

namespace {

constexpr std::size_t arena_size = 8192;
alignas(runtime::Arena::min_alignment) std::byte storage[arena_size];
constinit runtime::Arena heap(storage, arena_size);

bool power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return heap.allocate(size); }

void free(void* block) { heap.release(block); }

void* calloc(std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return heap.allocate(total);  // arena memory is never reused: zero already
}

void* realloc(void* block, std::size_t size) { return heap.resize(block, size); }

void* memalign(std::size_t alignment, std::size_t size) {
  // As the C library does: an alignment that is no power of two is raised
  // to the next one.
  std::size_t rounded = runtime::Arena::min_alignment;
  while (rounded < alignment && rounded != 0) rounded <<= 1;
  if (rounded == 0) {
    errno = EINVAL;
    return nullptr;
  }
  return heap.allocate(size, rounded);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (!power_of_two(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return heap.allocate(size, alignment);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
  if (!power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  const int saved = errno;
  void* block = heap.allocate(size, alignment);
  errno = saved;  // posix_memalign reports through its result alone
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

void* valloc(std::size_t size) { return heap.allocate(size, page_size()); }

void* pvalloc(std::size_t size) {
  const std::size_t page = page_size();
  const std::size_t rounded = (size + page - 1) / page * page;
  if (rounded < size) {
    errno = ENOMEM;
    return nullptr;
  }
  return heap.allocate(rounded == 0 ? page : rounded, page);
}

std::size_t malloc_usable_size(void* block) { return runtime::Arena::usable_size(block); }

}  // extern "C"
