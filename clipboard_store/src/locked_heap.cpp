#include "clipboard_store/locked_heap.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace clipboard_store::locked_heap {
namespace {

// Every block starts 16 bytes after its header, so blocks keep malloc's 16-byte alignment.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kRegion = std::size_t{1} << 20;
// Blocks larger than a quarter of a region get a region of their own, kept on free up to this
// many bytes of them in all (past it, freed ones are unmapped), so a burst of large records
// leaves no lasting memory behind.
constexpr std::size_t kOwnRegion = kRegion / 4;
constexpr std::size_t kKeptOwnRegions = std::size_t{8} << 20;
constexpr std::size_t kLargestClass = std::size_t{1} << 21;
// 16-byte steps up to 1 KiB, then eight classes per doubling up to 2 MiB: at most 12.5 %
// of a block is rounding, which matters for the page cache's ~4.2 KiB pages. A record's text
// of 1 MiB is read into a block of a class, which is kept for the next read.
constexpr int kClassCount = 64 + 11 * 8;
constexpr std::uint32_t kMapped = 0xFFFF'FFFEu;    // a block over 2 MiB, unmapped on free
constexpr std::uint32_t kSeparate = 0xFFFF'FFFDu;  // a block of its own malloc (sanitizer builds)

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSeparateBlocks = true;
#else
constexpr bool kSeparateBlocks = false;
#endif

struct Header {
  std::uint32_t kind;    // size class index, kMapped or kSeparate
  std::uint32_t locked;  // for kMapped: whether the mapping was locked
  std::uint64_t size;    // usable bytes (kMapped: bytes of the whole mapping)
};
static_assert(sizeof(Header) == kHeader);

struct SizeClass {
  int index;
  std::size_t size;
};

SizeClass class_of(std::size_t n) {
  if (n <= 1024) {
    const std::size_t size = n <= 16 ? 16 : (n + 15) & ~std::size_t{15};
    return {static_cast<int>(size / 16) - 1, size};
  }
  const int k = 63 - __builtin_clzll(static_cast<unsigned long long>(n - 1));  // 2^k < n <= 2^(k+1)
  const std::size_t step = std::size_t{1} << (k - 3);
  const std::size_t size = (n + step - 1) & ~(step - 1);
  return {64 + (k - 10) * 8 + static_cast<int>(size / step) - 9, size};
}

std::size_t page_round(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) & ~(page - 1);
}

struct Heap {
  std::mutex mutex;
  void* free_lists[kClassCount] = {};
  std::byte* bump = nullptr;
  std::size_t bump_left = 0;
  std::size_t kept_own = 0;  // bytes of free blocks with regions of their own
  std::atomic<std::size_t> mapped{0};
  std::atomic<std::size_t> locked{0};
};

// The engine's allocator is process-wide, and the engine may free blocks during exit after
// static destructors ran: the heap is never destroyed.
Heap& heap() {
  static Heap* const instance = new Heap;
  return *instance;
}

// A fresh mapping, locked when the process may still lock memory; nullptr when none is left.
std::byte* map_region(std::size_t bytes, bool* was_locked) {
  void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  Heap& h = heap();
  h.mapped += bytes;
  const bool locked = mlock(region, bytes) == 0;
  if (locked) h.locked += bytes;
  if (was_locked != nullptr) *was_locked = locked;
  return static_cast<std::byte*>(region);
}

Header* header_of(void* block) { return reinterpret_cast<Header*>(static_cast<std::byte*>(block) - kHeader); }

void* separate_allocate(std::size_t n) {
  const std::size_t size = (n + 15) & ~std::size_t{15};
  auto* raw = static_cast<std::byte*>(std::malloc(size + kHeader));
  if (raw == nullptr) return nullptr;
  *reinterpret_cast<Header*>(raw) = Header{kSeparate, 0, size};
  mlock(raw, size + kHeader);
  return raw + kHeader;
}

void* mapped_allocate(std::size_t n) {
  const std::size_t bytes = page_round(n + kHeader);
  bool locked = false;
  std::byte* region = map_region(bytes, &locked);
  if (region == nullptr) return nullptr;
  *reinterpret_cast<Header*>(region) = Header{kMapped, locked ? 1u : 0u, bytes};
  return region + kHeader;
}

void* class_allocate(std::size_t n) {
  const SizeClass c = class_of(n);
  const std::size_t total = c.size + kHeader;
  Heap& h = heap();
  std::byte* block = nullptr;
  bool locked = false;
  if (total > kOwnRegion) {
    {
      std::lock_guard lock(h.mutex);
      if (void* head = h.free_lists[c.index]; head != nullptr) {
        std::memcpy(&h.free_lists[c.index], head, sizeof(void*));
        h.kept_own -= page_round(total);
        return head;
      }
    }
    block = map_region(page_round(total), &locked);
  } else {
    std::lock_guard lock(h.mutex);
    if (void* head = h.free_lists[c.index]; head != nullptr) {
      std::memcpy(&h.free_lists[c.index], head, sizeof(void*));
      return head;
    }
    if (h.bump_left < total) {
      std::byte* region = map_region(kRegion, nullptr);
      if (region == nullptr) return nullptr;
      h.bump = region;  // the old region's tail is left unused
      h.bump_left = kRegion;
    }
    block = h.bump;
    h.bump += total;
    h.bump_left -= total;
  }
  if (block == nullptr) return nullptr;
  *reinterpret_cast<Header*>(block) = Header{static_cast<std::uint32_t>(c.index), locked ? 1u : 0u, c.size};
  return block + kHeader;
}

}  // namespace

void* allocate(int size) {
  if (size <= 0) return nullptr;
  const auto n = static_cast<std::size_t>(size);
  if (kSeparateBlocks) return separate_allocate(n);
  if (n > kLargestClass) return mapped_allocate(n);
  return class_allocate(n);
}

void release(void* block) {
  if (block == nullptr) return;
  Header* header = header_of(block);
  if (header->kind == kSeparate) {
    munlock(header, header->size + kHeader);
    std::free(header);
    return;
  }
  Heap& h = heap();
  auto unmap = [&h](Header* region, std::size_t bytes, bool locked) {
    if (munmap(region, bytes) == 0) {
      h.mapped -= bytes;
      if (locked) h.locked -= bytes;
    }
  };
  if (header->kind == kMapped) {
    unmap(header, header->size, header->locked != 0);
    return;
  }
  const std::size_t total = header->size + kHeader;
  {
    std::lock_guard lock(h.mutex);
    const std::size_t own = total > kOwnRegion ? page_round(total) : 0;
    if (own == 0 || h.kept_own + own <= kKeptOwnRegions) {
      h.kept_own += own;
      std::memcpy(block, &h.free_lists[header->kind], sizeof(void*));
      h.free_lists[header->kind] = block;
      return;
    }
  }
  unmap(header, page_round(total), header->locked != 0);
}

int size_of(void* block) {
  if (block == nullptr) return 0;
  const Header* header = header_of(block);
  const std::uint64_t size = header->kind == kMapped ? header->size - kHeader : header->size;
  return static_cast<int>(size);
}

int round_up(int size) {
  if (size <= 0) return 0;
  const auto n = static_cast<std::size_t>(size);
  if (kSeparateBlocks) return static_cast<int>((n + 15) & ~std::size_t{15});
  if (n > kLargestClass) return static_cast<int>(page_round(n + kHeader) - kHeader);
  return static_cast<int>(class_of(n).size);
}

void* reallocate(void* block, int size) {
  if (block == nullptr) return allocate(size);
  if (size <= 0) {
    release(block);
    return nullptr;
  }
  const int old_size = size_of(block);
  if (size <= old_size) return block;
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, static_cast<std::size_t>(old_size));
  release(block);
  return moved;
}

Usage usage() {
  Heap& h = heap();
  return Usage{h.mapped.load(), h.locked.load()};
}

bool install() {
  static const bool installed = [] {
    static const sqlite3_mem_methods methods{
        &allocate, &release, &reallocate, &size_of, &round_up, [](void*) { return SQLITE_OK; }, [](void*) {}, nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
  }();
  return installed;
}

}  // namespace clipboard_store::locked_heap
