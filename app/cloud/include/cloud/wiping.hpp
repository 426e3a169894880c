// Buffers for key bytes, nonces, plaintexts and the session's JSON: memory they release is
// zero-filled first, also the old block of a growing buffer. Best effort: bytes a short string
// keeps inside the object itself (on the stack) are not chased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform_services/secret.hpp"

namespace cloud {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    platform_services::wipe_bytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Key bytes as the keyring hands them over and as the recovery key decodes to.
using Key32 = platform_services::Key32;

}  // namespace cloud
