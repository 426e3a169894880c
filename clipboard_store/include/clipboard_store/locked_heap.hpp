// The database engine's allocator. Every block it hands out lies in memory locked against
// swapping, and the engine's memory security wipes each block before it comes back here.
//
// Locking is done a region at a time (1 MiB, or one large block), when the region is mapped:
// locking every allocation on its own cost the engine two system calls per allocation and
// split the heap's mapping each time, which made searches several times slower. Freed blocks
// are kept, still locked, for the next allocation of their size class (of those over 256 KiB,
// which have regions of their own, up to 8 MiB in all); blocks over 2 MiB are mapped on their
// own and unmapped when freed. When the process may lock no more memory
// (RLIMIT_MEMLOCK), regions are still handed out, unlocked, as the engine did before.
//
// Under AddressSanitizer every block is its own malloc (locked on its own), so the sanitizer
// still sees every overrun of an engine allocation.
#pragma once

#include <cstddef>

namespace clipboard_store::locked_heap {

// Makes this heap the engine's allocator. Must run before the engine initialises (the first
// connection opened); later calls do nothing. False when the engine was already initialised
// with another allocator.
bool install();

// The allocator's operations, as the engine calls them (sizes in bytes, as int).
void* allocate(int size);
void release(void* block);
void* reallocate(void* block, int size);
// The usable size of a block this heap handed out.
int size_of(void* block);
// The usable size an allocation of `size` bytes gets.
int round_up(int size);

struct Usage {
  std::size_t mapped = 0;  // bytes of regions mapped and not yet unmapped
  std::size_t locked = 0;  // of those, bytes locked
};
Usage usage();

}  // namespace clipboard_store::locked_heap
