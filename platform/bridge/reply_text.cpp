/*
 * Serialises a reply into one malloc'd block that the caller ends up owning. estimated_size walks
 * the value to choose the first capacity, then write walks it again, emitting brackets, separators
 * and base64 itself and leaving keys and the remaining values to the JSON library's serializer.
 * Both append to the same ReplyBuffer, so their output must interleave in call order.
 */
#include "reply_text.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "clipboard_core/base64.hpp"

namespace bridge {
namespace {

// Grows by moving to a fresh block and wiping the old one: replies can carry secrets.
class ReplyBuffer final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit ReplyBuffer(std::size_t capacity) { grow_to(capacity); }
  ~ReplyBuffer() override { discard(data_, size_); }

  void write_character(char c) override { *append(1) = c; }
  void write_characters(const char* s, std::size_t length) override { std::memcpy(append(length), s, length); }

  // Room for `length` more characters, counted as written.
  char* append(std::size_t length) {
    // The extra 1 keeps a byte free for the NUL that release() adds unchecked. With capacity 16
    // and 10 written, 5 more still fit, while 6 more grow the block to max(32, 17) = 32.
    if (capacity_ - size_ < length + 1) grow_to(std::max(capacity_ * 2, size_ + length + 1));
    char* at = data_ + size_;
    size_ += length;
    return at;
  }

  // Ownership passes to the caller; the null data_ left behind makes the destructor's discard do
  // nothing.
  char* release() {
    data_[size_] = '\0';
    char* out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  static void discard(char* data, std::size_t size) {
    if (data == nullptr) return;
    explicit_bzero(data, size);
    std::free(data);
  }
  void grow_to(std::size_t capacity) {
    auto* fresh = static_cast<char*>(std::malloc(capacity));
    // Thrown before any member changes, so the old block stays intact for the destructor to wipe
    // and free.
    if (fresh == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    discard(data_, size_);
    data_ = fresh;
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using Serializer = nlohmann::detail::serializer<Json>;

// A first guess, not a bound: escapes can lengthen a string, and append then grows the block.
// {"value":"abc"} counts 8 + 5 + 4 + 5 = 22 for 15 characters.
std::size_t estimated_size(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  if (value.is_binary()) return clipboard_core::base64_encoded_length(value.get_binary().size()) + 2;
  std::size_t size = 8;
  if (value.is_object()) {
    for (const auto& [key, entry] : value.items()) size += key.size() + 4 + estimated_size(entry);
  } else if (value.is_array()) {
    for (const auto& entry : value) size += 1 + estimated_size(entry);
  }
  return size;
}

void write(const Json& value, Serializer& writer, ReplyBuffer& out) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    out.write_character('"');
    // append has already counted this span as written, so the encoder has to fill all of it; the
    // pointer holds only until the next append, which may move the block.
    clipboard_core::base64_encode_into(bytes, out.append(clipboard_core::base64_encoded_length(bytes.size())));
    out.write_character('"');
  } else if (value.is_object()) {
    out.write_character('{');
    bool first = true;
    for (const auto& [key, entry] : value.items()) {
      if (!first) out.write_character(',');
      first = false;
      writer.dump(Json(key), false, false, 0);
      out.write_character(':');
      write(entry, writer, out);
    }
    out.write_character('}');
  } else if (value.is_array()) {
    out.write_character('[');
    bool first = true;
    for (const Json& entry : value) {
      if (!first) out.write_character(',');
      first = false;
      write(entry, writer, out);
    }
    out.write_character(']');
  } else {
    writer.dump(value, false, false, 0);
  }
}

}  // namespace

char* write_reply(const Json& reply) {
  try {
    auto buffer = std::make_shared<ReplyBuffer>(estimated_size(reply) + 1);
    Serializer writer(buffer, ' ', Json::error_handler_t::replace);
    write(reply, writer, *buffer);
    return buffer->release();
  } catch (...) {
    // Unwinding has destroyed the buffer by now, so a half-written reply is already wiped and
    // freed.
    return nullptr;
  }
}

}  // namespace bridge
