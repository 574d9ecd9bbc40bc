/*
 * Checks runtime::Arena, an allocator that serves blocks from a caller's buffer and, when a block
 * does not fit there, from a separate mapping. All tests but the last build their own Fixture, so
 * no arena state passes from one to the next, and examine the returned blocks with small helpers
 * for alignment, zero bytes and mapped pages. The last test runs a separate probe program instead
 * and compares its output and exit status.
 */
#include "arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

bool aligned(const void* block, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

// An empty range counts as zeroed, so a block of size 0 passes without a byte being read.
bool zeroed(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Whether the page holding address is mapped in this process.
bool mapped(const void* address) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  // mincore accepts only a page-aligned start, so the offset within the page is masked off: with
  // 4096-byte pages, 0x12345 becomes 0x12000.
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
  // Only success counts: mincore fails for an unmapped page, and the residency byte it fills in is
  // ignored.
  return mincore(start, 1, &resident) == 0;
}

struct Fixture {
  // Must stay declared before arena: members are initialised in order of declaration, and the
  // arena is built on this buffer.
  alignas(runtime::Arena::min_alignment) std::byte storage[1024] = {};
  runtime::Arena arena{storage, sizeof storage};
};

TEST(Arena, HandsOutAlignedZeroedBlocksThenMappingsOfTheirOwn) {
  Fixture f;
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  // 1024 bytes hold a few of these; the rest must come from mappings.
  for (const std::size_t size :
       std::initializer_list<std::size_t>{0, 1, 15, 16, 17, 100, 300, 300, 300, 5000}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(f.arena.allocate(size));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(aligned(block, runtime::Arena::min_alignment));
    EXPECT_TRUE(zeroed(block, size));
    EXPECT_EQ(runtime::Arena::usable_size(block), size);
    std::memset(block, 0xab, size);  // writable, all of it
    blocks.emplace_back(block, size);
  }
  // No two overlap: each still holds what was written into it alone.
  for (const auto& [block, size] : blocks) {
    // The unsigned element type matters: as a signed char, 0xab would compare as -85 rather than
    // 171 and nothing would be counted.
    EXPECT_EQ(static_cast<std::size_t>(std::count(block, block + size, 0xab)), size);
  }
  EXPECT_TRUE(f.arena.owns(blocks.front().first));
  EXPECT_FALSE(f.arena.owns(blocks.back().first));
  // The sizes up to this one add up to 149 + 900 = 1049 bytes, over 1024 before a single header is
  // counted.
  EXPECT_FALSE(f.arena.owns(blocks[8].first)) << "the third 300 bytes cannot fit";
  EXPECT_FALSE(f.arena.owns(f.storage + sizeof f.storage));
}

TEST(Arena, UsesItsLastBytesAndNoMore) {
  // A block that leaves 16 bytes, less than the next header needs.
  Fixture f;
  // The header takes its share of the same 1024 bytes, so header and block together fill 1008.
  void* last = f.arena.allocate(sizeof f.storage - runtime::Arena::header_size - 16);
  EXPECT_TRUE(f.arena.owns(last));
  void* next = f.arena.allocate(1);
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(f.arena.owns(next));
}

TEST(Arena, AlignsAsAsked) {
  Fixture f;
  for (const std::size_t alignment :
       std::initializer_list<std::size_t>{1, 16, 64, 256, 4096, 65536}) {
    SCOPED_TRACE(alignment);
    void* block = f.arena.allocate(40, alignment);
    ASSERT_NE(block, nullptr);
    // A request below min_alignment, such as 1, is still held to min_alignment.
    EXPECT_TRUE(aligned(block, std::max(alignment, runtime::Arena::min_alignment)));
    EXPECT_TRUE(zeroed(block, 40));
  }
  // The blocks behind an aligned one keep malloc's alignment.
  EXPECT_TRUE(aligned(f.arena.allocate(3), runtime::Arena::min_alignment));
}

TEST(Arena, ReleasesMappingsAndKeepsErrno) {
  Fixture f;
  void* small = f.arena.allocate(10);
  void* big = f.arena.allocate(100000);
  ASSERT_TRUE(mapped(big));
  // A marker value unlikely to come from releasing memory, so a changed errno would show in the
  // check after the three calls.
  errno = EILSEQ;
  f.arena.release(big);
  f.arena.release(small);
  f.arena.release(nullptr);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_FALSE(mapped(big));
  EXPECT_TRUE(mapped(small));  // arena memory stays
}

TEST(Arena, ResizesByMovingWhatItHolds) {
  Fixture f;
  auto* block = static_cast<char*>(f.arena.resize(nullptr, 8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcdefgh", 8);
  EXPECT_EQ(f.arena.resize(block, 4), block);                     // it holds that many already
  auto* grown = static_cast<char*>(f.arena.resize(block, 3000));  // into a mapping
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string(grown, 8), "abcdefgh");
  // Growing must also clear the new tail, here bytes 8 to 2999.
  EXPECT_TRUE(zeroed(grown + 8, 3000 - 8));
  auto* again = static_cast<char*>(f.arena.resize(grown, 6000));
  EXPECT_EQ(std::string(again, 8), "abcdefgh");
  EXPECT_FALSE(mapped(grown));  // the mapping it left was given back
  // Resizing to 0 releases the block and returns null, whereas allocate(0) hands out a real block.
  EXPECT_EQ(f.arena.resize(again, 0), nullptr);
  EXPECT_FALSE(mapped(again));
}

TEST(Arena, RefusesWhatNoOneCanHave) {
  Fixture f;
  // Adding even a 16-byte header to SIZE_MAX would wrap round to 15, so the size has to be refused
  // before such a sum is trusted.
  for (const std::size_t size : {SIZE_MAX, SIZE_MAX / 2, std::size_t{1} << 62}) {
    SCOPED_TRACE(size);
    errno = 0;
    EXPECT_EQ(f.arena.allocate(size), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
  errno = 0;
  EXPECT_EQ(f.arena.allocate(8, std::size_t{1} << 62), nullptr) << "no such alignment";
  EXPECT_EQ(errno, ENOMEM);
  void* kept = f.arena.allocate(8);
  errno = 0;
  EXPECT_EQ(f.arena.resize(kept, SIZE_MAX), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(runtime::Arena::usable_size(kept), 8U);  // left as it was
  EXPECT_EQ(runtime::Arena::usable_size(nullptr), 0U);
}

TEST(Arena, StandsInForTheCLibrarysAllocatorInTheStaticPrograms) {
  if (!PIPES_STATIC_PROGRAMS) {
    GTEST_SKIP() << "this build's programs are linked dynamically and keep the C library's "
                    "allocator";
  }
  // The probe is linked as the programs are, and tries every entry point.
  const auto r = support::run({.program = PIPES_MALLOC_PROBE});
  EXPECT_EQ(r.out, "every entry point as the C library's manual describes it\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.how();
}

}  // namespace
