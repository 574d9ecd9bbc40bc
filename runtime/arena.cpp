#include "arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace runtime {

namespace {

// Before each block, the bytes it holds and, for a mapping of its own, the
// mapping's start and length.
struct Header {
  std::size_t size;
  std::byte* mapping;
  std::size_t mapped;
  std::size_t unused;  // keeps the header a multiple of 16 bytes
};
static_assert(sizeof(Header) == Arena::header_size);
static_assert(sizeof(Header) % Arena::min_alignment == 0);

Header* header_of(const void* block) {
  return reinterpret_cast<Header*>(const_cast<std::byte*>(static_cast<const std::byte*>(block))) -
         1;
}

// The first address at or after `at` with room for a header before it, aligned.
std::uintptr_t placed(std::uintptr_t at, std::size_t alignment) {
  const std::uintptr_t first = at + sizeof(Header);
  return (first + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
}

}  // namespace

void Arena::mark(std::byte* block, std::size_t size) {
  Header* header = header_of(block);
  header->size = size;
  header->mapping = nullptr;
}

void* Arena::allocate_elsewhere(std::size_t size, std::size_t alignment) {
  if (alignment < min_alignment) alignment = min_alignment;
  // More than anyone can have: refused before any sum below can wrap.
  if (size > PTRDIFF_MAX || alignment > PTRDIFF_MAX / 2) {
    errno = ENOMEM;
    return nullptr;
  }
  const auto base = reinterpret_cast<std::uintptr_t>(storage_);
  const std::uintptr_t block = placed(base + used_, alignment);
  if (block + size <= base + size_) {
    used_ = round_up(block + size - base);
    mark(reinterpret_cast<std::byte*>(block), size);
    return reinterpret_cast<void*>(block);
  }

  // A mapping of its own, zeroed by the kernel, with room to align.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t wanted = sizeof(Header) + alignment + size;
  const std::size_t length = (wanted + page - 1) / page * page;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::uintptr_t mapped_block = placed(reinterpret_cast<std::uintptr_t>(mapping), alignment);
  *header_of(reinterpret_cast<void*>(mapped_block)) = {size, static_cast<std::byte*>(mapping),
                                                       length, 0};
  return reinterpret_cast<void*>(mapped_block);
}

void Arena::release(void* block) {
  if (block == nullptr) return;
  const Header* header = header_of(block);
  if (header->mapping == nullptr) return;
  const int saved = errno;
  munmap(header->mapping, header->mapped);
  errno = saved;
}

void* Arena::resize(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  if (size == 0) {
    release(block);
    return nullptr;
  }
  Header* header = header_of(block);
  if (size <= header->size) return block;
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;  // the old block stays as it was
  std::memcpy(moved, block, header->size);
  release(block);
  return moved;
}

std::size_t Arena::usable_size(const void* block) {
  return block == nullptr ? 0 : header_of(block)->size;
}

bool Arena::owns(const void* block) const {
  const auto* at = static_cast<const std::byte*>(block);
  return at >= storage_ && at < storage_ + size_;
}

}  // namespace runtime
