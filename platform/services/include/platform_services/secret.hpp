// Byte buffers for key material: zero-filled when they are released, so no key lingers in
// freed memory.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform_services {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void wipe_bytes(void* data, std::size_t size);

// A secret of any length, as a keychain hands it over.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  void wipe() {
    wipe_bytes(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::vector<std::uint8_t> bytes_;
};

// The 32-byte key of the history database or of the session wrapping.
class Key32 {
 public:
  static constexpr std::size_t kSize = 32;

  Key32() { bytes_.fill(0); }
  explicit Key32(std::span<const std::uint8_t, kSize> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { wipe_bytes(bytes_.data(), bytes_.size()); }

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  std::span<std::uint8_t, kSize> mutable_bytes() { return bytes_; }
  bool operator==(const Key32& other) const { return bytes_ == other.bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace platform_services
