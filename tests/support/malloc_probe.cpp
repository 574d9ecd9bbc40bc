// Linked as the static programs are, with the runtime's allocator: tries
// each of the C allocator's entry points and says what behaves otherwise
// than the C library's manual describes.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Counts the checks that did not hold. A failed check is reported and counted but stops nothing,
// so one run can show several; main turns the count into its exit status.
int failures = 0;

void expect(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "%s\n", what);
    ++failures;
  }
}

// Works on the remainder of the address, so alignment may be any number but zero.
bool aligned(const void* block, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

}  // namespace

int main() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

  void* small = std::malloc(10);
  expect(small != nullptr && aligned(small, 16), "malloc: a block aligned to 16");
  // The C library's own would round up: this tells the two apart.
  expect(malloc_usable_size(small) == 10, "malloc_usable_size: the arena's exact size");
  // The C standard would also allow null here. As small is still allocated, the new block must
  // have another address.
  void* none = std::malloc(0);
  expect(none != nullptr && none != small, "malloc(0): a block of its own");

  auto* zeroes = static_cast<unsigned char*>(std::calloc(100, 3));
  bool all_zero = zeroes != nullptr;
  // 100 * 3 gives the 300 bytes. Testing all_zero first keeps a null block from being read and
  // ends the loop at the first byte that is not zero.
  for (int i = 0; all_zero && i < 300; ++i) all_zero = zeroes[i] == 0;
  expect(all_zero, "calloc: zeroed");
  // volatile: known at compile time, the overflow would be refused by GCC.
  volatile std::size_t half = SIZE_MAX / 2;
  errno = 0;
  expect(std::calloc(half, 3) == nullptr && errno == ENOMEM, "calloc: overflow refused");

  // Six bytes take in the terminating null, which strcmp needs after the move to the larger block.
  auto* text = static_cast<char*>(std::malloc(6));
  std::memcpy(text, "hello", 6);
  text = static_cast<char*>(std::realloc(text, 20000));
  expect(text != nullptr && std::strcmp(text, "hello") == 0, "realloc: contents kept");
  expect(std::realloc(text, 0) == nullptr, "realloc(p, 0): freed, null");
  expect(std::realloc(nullptr, 5) != nullptr, "realloc(null, n): a new block");

  void* block = nullptr;
  // posix_memalign reports through its return value alone. This marker value must outlast the
  // successful call and the four refused ones below.
  errno = EILSEQ;
  expect(posix_memalign(&block, 64, 100) == 0 && aligned(block, 64), "posix_memalign: 64");
  expect(posix_memalign(&block, 3, 100) == EINVAL, "posix_memalign: 3 refused");
  // 4 is a power of two, but no multiple of an 8-byte pointer's size.
  expect(posix_memalign(&block, 4, 100) == EINVAL, "posix_memalign: 4, less than a pointer");
  expect(posix_memalign(&block, 0, 100) == EINVAL, "posix_memalign: 0 refused");
  expect(posix_memalign(&block, 8, SIZE_MAX) == ENOMEM, "posix_memalign: too much");
  expect(errno == EILSEQ, "posix_memalign: errno untouched");
  expect(aligned(aligned_alloc(256, 10), 256), "aligned_alloc: 256");
  errno = 0;
  expect(aligned_alloc(3, 10) == nullptr && errno == EINVAL, "aligned_alloc: 3 refused");
  expect(aligned(memalign(100, 10), 128), "memalign: 100 raised to 128");
  errno = 0;
  // No power of two that fits in size_t reaches SIZE_MAX, so this one cannot be raised as 100 was.
  expect(memalign(SIZE_MAX, 10) == nullptr && errno == EINVAL, "memalign: no such alignment");
  expect(aligned(valloc(10), page), "valloc: a page");
  // One byte past a page takes a second: with 4096-byte pages, 4097 becomes 8192.
  void* pages = pvalloc(page + 1);
  expect(aligned(pages, page) && malloc_usable_size(pages) == 2 * page, "pvalloc: whole pages");
  expect(malloc_usable_size(pvalloc(0)) == page, "pvalloc(0): one page");
  errno = 0;
  // Rounding SIZE_MAX up to a whole page would pass the range of size_t.
  expect(pvalloc(SIZE_MAX) == nullptr && errno == ENOMEM, "pvalloc: too much");
  expect(malloc_usable_size(nullptr) == 0, "malloc_usable_size(null): 0");

  void* big = std::malloc(1 << 20);
  std::memset(big, 1, 1 << 20);
  // Set after the allocations, so that only the three calls to free, one of them on null, come
  // before the check.
  errno = EILSEQ;
  std::free(big);
  std::free(small);
  std::free(nullptr);
  expect(errno == EILSEQ, "free: errno untouched");

  if (failures == 0) std::puts("every entry point as the C library's manual describes it");
  return failures == 0 ? 0 : 1;
}
