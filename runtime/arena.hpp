// A bump allocator for programs that allocate almost nothing: a fixed
// arena handed out front to back and never reused, and a mapping of its
// own for whatever does not fit. The C library's static start-up and stdio
// make a handful of small allocations, so each program gets this in place
// of the C library's allocator, whose set-up costs more than a whole run of
// ours. Not thread-safe: the programs have one thread.
#pragma once

#include <cstddef>

namespace runtime {

class Arena {
 public:
  // Every block is aligned at least this much, as malloc's are.
  static constexpr std::size_t min_alignment = 16;

  // Hands out [storage, storage + size); storage must be aligned to
  // min_alignment and zeroed, as static storage is.
  constexpr Arena(std::byte* storage, std::size_t size) : storage_(storage), size_(size) {}

  // size bytes aligned to alignment (a power of two), zeroed; nullptr with
  // errno ENOMEM when neither the arena nor a new mapping can hold them.
  [[nodiscard]] void* allocate(std::size_t size, std::size_t alignment = min_alignment) {
    // Almost every call: malloc's own alignment, and room in the arena.
    // used_ stays a multiple of min_alignment, and so does the block right
    // behind its header.
    if (alignment <= min_alignment && size_ - used_ >= header_size &&
        size <= size_ - used_ - header_size) {
      std::byte* block = storage_ + used_ + header_size;
      mark(block, size);
      used_ += header_size + round_up(size);
      return block;
    }
    return allocate_elsewhere(size, alignment);
  }
  // Gives a block back: a mapping is unmapped, arena memory is not reused.
  // errno is left as it was. nullptr is ignored.
  void release(void* block);
  // The block's contents in a block of size bytes: the same block when it
  // holds that many already, else a new one, the old released. nullptr for
  // block allocates; size 0 releases and returns nullptr.
  [[nodiscard]] void* resize(void* block, std::size_t size);
  // How many bytes the block holds.
  [[nodiscard]] static std::size_t usable_size(const void* block);
  // Whether block lies in the arena, not in a mapping.
  [[nodiscard]] bool owns(const void* block) const;

  // What each block has in front of it.
  static constexpr std::size_t header_size = 32;

  // n up to the next multiple of min_alignment, as used_ always is.
  static constexpr std::size_t round_up(std::size_t n) {
    return (n + min_alignment - 1) & ~(min_alignment - 1);
  }

 private:
  // Notes size in front of an arena block.
  static void mark(std::byte* block, std::size_t size);
  [[nodiscard]] void* allocate_elsewhere(std::size_t size, std::size_t alignment);

  std::byte* storage_;
  std::size_t size_;
  std::size_t used_ = 0;
};

}  // namespace runtime
