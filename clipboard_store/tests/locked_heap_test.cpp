/*
 * Exercises the locked heap's allocate, reallocate and release directly, then checks that the
 * database engine's own allocations come from it once a connection is open. Blocks are written
 * with fill and checked later with holds, so a block that overlaps another or loses its contents
 * shows up as a mismatch. usage() describes the heap as a whole, so the tests compare readings
 * taken before and after instead of expecting fixed totals. Where the build or the process's
 * limits rule a check out, the test skips it after freeing its blocks.
 */
#include "clipboard_store/locked_heap.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_store/sqlite.hpp"

namespace clipboard_store {
namespace {

namespace heap = locked_heap;

// Byte i becomes seed + 7i cut to eight bits: seed 3 gives 3, 10, 17. Two different seeds differ
// at every index, so another block's pattern written over this one is noticed.
void fill(void* block, int size, std::uint8_t seed) {
  auto* bytes = static_cast<std::uint8_t*>(block);
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
}

// Takes the seed given to fill, but may be asked about fewer bytes, since a byte's value depends
// on its index and not on the block's length.
bool holds(const void* block, int size, std::uint8_t seed) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (int i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// The kB of locked memory /proc/self/smaps reports for the mapping that holds `address`;
// -1 when no mapping holds it.
long locked_kb_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    // A mapping's header line parses as two hex addresses, the end exclusive. Field lines do not
    // parse, so `inside` keeps the answer of the last header until the Locked: field is reached.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      inside = at >= begin && at < end;
      continue;
    }
    if (inside && line.rfind("Locked:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

TEST(LockedHeap, BlocksOfEverySizeAreDistinctAlignedAndAsLargeAsRoundUpSays) {
  // Class edges, the page cache's page size, a block with a region of its own, and blocks
  // past the largest class.
  const std::vector<int> sizes = {1,    15,   16,    17,     1000,    1024,    1025,          2048,
                                  2049, 4232, 65536, 300000, 1 << 20, 1 << 21, (1 << 21) + 1, 3 << 21};
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    void* block = heap::allocate(sizes[i]);
    ASSERT_NE(block, nullptr) << sizes[i];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << sizes[i];
    EXPECT_GE(heap::size_of(block), sizes[i]);
    EXPECT_EQ(heap::size_of(block), heap::round_up(sizes[i])) << sizes[i];
    // Fills the rounded-up size, not the requested one, so the extra bytes must be usable too.
    // Checking waits until all blocks are filled, which lets a later block's write into an earlier
    // one show.
    fill(block, heap::size_of(block), static_cast<std::uint8_t>(i));
    blocks.push_back(block);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(holds(blocks[i], heap::size_of(blocks[i]), static_cast<std::uint8_t>(i))) << sizes[i];
  }
  // Read while the blocks are still held. Zero means the heap counts no mappings, and the
  // comparison after the releases is then left out.
  const std::size_t mapped = heap::usage().mapped;
  for (void* block : blocks) heap::release(block);
  // Blocks past the largest class give their mapping back; the others stay for reuse.
  if (mapped > 0) {
    EXPECT_LT(heap::usage().mapped, mapped);
  }
  EXPECT_EQ(heap::allocate(0), nullptr);
  heap::release(nullptr);
}

TEST(LockedHeap, FreedLargeBlocksAreKeptOnlyUpToALimit) {
  // Twenty blocks of 1 MiB each have a region of their own; freed, at most 8 MiB of them stay.
  std::vector<void*> blocks;
  const std::size_t before = heap::usage().mapped;
  for (int i = 0; i < 20; ++i) {
    blocks.push_back(heap::allocate(1 << 20));
    ASSERT_NE(blocks.back(), nullptr);
  }
  const std::size_t full = heap::usage().mapped;
  for (void* block : blocks) heap::release(block);
  if (full == before) GTEST_SKIP() << "blocks are separate allocations in this build";
  // The limit of 8 MiB plus 1 MiB of leeway above the starting figure.
  EXPECT_LE(heap::usage().mapped, before + (std::size_t{9} << 20));
  // What was kept serves the next blocks of the size without mapping anything.
  const std::size_t kept = heap::usage().mapped;
  void* again = heap::allocate(1 << 20);
  EXPECT_EQ(heap::usage().mapped, kept);
  heap::release(again);
}

TEST(LockedHeap, ReallocationKeepsTheContentsAndFreesOnZero) {
  struct Case {
    int from;
    int to;
  };
  for (const Case c :
       {Case{10, 5}, Case{100, 1500}, Case{5000, 200000}, Case{200000, 4 << 20}, Case{5 << 20, 6 << 20}}) {
    void* block = heap::allocate(c.from);
    ASSERT_NE(block, nullptr);
    fill(block, c.from, 3);
    void* moved = heap::reallocate(block, c.to);
    ASSERT_NE(moved, nullptr) << c.from << " -> " << c.to;
    EXPECT_GE(heap::size_of(moved), c.to);
    // Only the smaller size has known contents: 10 -> 5 checks 5 bytes, 100 -> 1500 checks 100.
    EXPECT_TRUE(holds(moved, std::min(c.from, c.to), 3)) << c.from << " -> " << c.to;
    // Size zero frees the block, so `moved` must not be released again.
    EXPECT_EQ(heap::reallocate(moved, 0), nullptr);
  }
  void* fresh = heap::reallocate(nullptr, 64);
  ASSERT_NE(fresh, nullptr);
  heap::release(fresh);
}

TEST(LockedHeap, ThreadsAllocatingAndFreeingAtOnceNeverShareABlock) {
  auto worker = [](unsigned seed, bool* ok) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> size(1, 9000);
    std::vector<std::pair<void*, int>> live;
    for (int round = 0; round < 4000 && *ok; ++round) {
      // About two rounds in three allocate until 64 blocks are held; the others check and free the
      // newest, so blocks keep going back to the heap while other threads ask for some.
      if (live.size() < 64 && random() % 3 != 0) {
        const int n = size(random);
        void* block = heap::allocate(n);
        if (block == nullptr) {
          *ok = false;
          break;
        }
        fill(block, n, static_cast<std::uint8_t>(seed));
        live.emplace_back(block, n);
      } else if (!live.empty()) {
        auto [block, n] = live.back();
        live.pop_back();
        if (!holds(block, n, static_cast<std::uint8_t>(seed))) *ok = false;
        heap::release(block);
      }
    }
    for (auto [block, n] : live) {
      if (!holds(block, n, static_cast<std::uint8_t>(seed))) *ok = false;
      heap::release(block);
    }
  };
  bool ok[4] = {true, true, true, true};
  std::vector<std::thread> threads;
  // Seeds 1 to 4 give each thread its own pattern. Each thread also has its own flag, read only
  // after the joins, so the flags need no lock.
  for (unsigned i = 0; i < 4; ++i) threads.emplace_back(worker, i + 1, &ok[i]);
  for (auto& thread : threads) thread.join();
  for (bool each : ok) EXPECT_TRUE(each);
}

TEST(LockedHeap, WhatTheEngineAllocatesLiesInLockedMemory) {
  // Opening a connection makes the heap the engine's allocator.
  auto opened = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(heap::install());
  void* block = sqlite3_malloc(5000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(sqlite3_msize(block), static_cast<sqlite3_uint64>(heap::round_up(5000)));
#if defined(__SANITIZE_ADDRESS__)
  sqlite3_free(block);
  GTEST_SKIP() << "the address sanitizer's runtime turns mlock into a no-op";
#endif
  const heap::Usage usage = heap::usage();
  // A region that could not be locked may be the one holding this block, so the smaps check would
  // tell nothing.
  if (usage.locked < usage.mapped) {
    sqlite3_free(block);
    GTEST_SKIP() << "this process may lock no more memory (RLIMIT_MEMLOCK)";
  }
  // Asks the kernel, not the heap's own counters. Both 0 (mapped but not locked) and -1 (no
  // mapping) fail.
  EXPECT_GT(locked_kb_at(block), 0);
  sqlite3_free(block);
}

}  // namespace
}  // namespace clipboard_store
