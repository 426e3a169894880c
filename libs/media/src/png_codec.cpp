#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "media/png.hpp"
#include "messages.hpp"

namespace media {
namespace {

using clipboard_core::Bytes;
using clipboard_core::fail;
using clipboard_core::Result;

// libpng reports errors by longjmp. Everything that must survive the jump lives in these
// structs, outside the function that calls setjmp, and no C++ object is created between the
// setjmp and the libpng calls that may jump.
struct Codec {
  std::string error;
  bool too_large = false;  // decoding memory (read) or file size (write) over its limit
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* codec = static_cast<Codec*>(png_get_error_ptr(png));
  if (codec && codec->error.empty()) codec->error = message ? message : "libpng error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct Reader : Codec {
  std::span<const std::uint8_t> data;
  std::size_t offset = 0;
  std::size_t allocated = 0;  // libpng's own allocations plus the pixel buffer
  png_structp png = nullptr;
  png_infop info = nullptr;
  RgbaImage image;
  std::vector<png_bytep> rows;
  bool over_pixel_limit = false;
};

// A counting allocator: each block carries its size in front so the free can subtract it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* reader = static_cast<Reader*>(png_get_mem_ptr(png));
  if (size > kMaxDecodeMemory || reader->allocated + size > kMaxDecodeMemory) {
    reader->too_large = true;
    return nullptr;  // libpng turns this into an error
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  reader->allocated += size;
  return block + kHeader;
}

void counted_free(png_structp png, png_voidp pointer) {
  if (!pointer) return;
  auto* reader = static_cast<Reader*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  if (reader) reader->allocated -= size;
  std::free(block);
}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (reader->data.size() - reader->offset < length) png_error(png, "PNG data is truncated");
  std::memcpy(out, reader->data.data() + reader->offset, length);
  reader->offset += length;
}

// Runs the libpng read; false when libpng reported an error (or a limit stopped it).
bool read_png(Reader& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, read_bytes);
  png_set_user_limits(r.png, kMaxSide, kMaxSide);
  // A damaged optional chunk is as fatal as a damaged image chunk.
  png_set_crc_action(r.png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(r.png, r.info);

  png_uint_32 width = png_get_image_width(r.png, r.info);
  png_uint_32 height = png_get_image_height(r.png, r.info);
  if (static_cast<std::uint64_t>(width) * height > kMaxPixels) {
    r.over_pixel_limit = true;
    return false;
  }
  int color = png_get_color_type(r.png, r.info);
  int depth = png_get_bit_depth(r.png, r.info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  bool has_trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  if (has_trns) png_set_tRNS_to_alpha(r.png);
  if (depth == 16) png_set_scale_16(r.png);  // rounds to nearest; stripping would truncate
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !has_trns) png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != static_cast<png_size_t>(width) * 4) png_error(r.png, "unexpected row layout");

  std::size_t buffer = static_cast<std::size_t>(width) * height * 4;
  if (r.allocated + buffer > kMaxDecodeMemory) {
    r.too_large = true;
    return false;
  }
  r.allocated += buffer;
  r.image.width = width;
  r.image.height = height;
  r.image.pixels.resize(buffer);
  r.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) r.rows[y] = r.image.pixels.data() + static_cast<std::size_t>(y) * width * 4;
  png_read_image(r.png, r.rows.data());
  png_read_end(r.png, nullptr);  // the chunks after the image data are checked too
  return true;
}

struct Writer : Codec {
  Bytes out;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
};

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* writer = static_cast<Writer*>(png_get_io_ptr(png));
  if (writer->out.size() + length > kMaxPngBytes) {
    writer->too_large = true;  // no point finishing a file that cannot be kept
    png_error(png, "PNG exceeds the size limit");
  }
  try {
    writer->out.insert(writer->out.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

void flush_bytes(png_structp) {}

bool write_png(Writer& w, const RgbaImage& image) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &w, write_bytes, flush_bytes);
  png_set_IHDR(w.png, w.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(w.png, 1);  // speed before size: screenshots are captured live
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(w.png, w.info);
  png_write_image(w.png, w.rows.data());
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

Result<RgbaImage> decode(std::span<const std::uint8_t> bytes) {
  Reader r;
  r.data = bytes;
  r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, static_cast<Codec*>(&r), on_error, on_warning, &r,
                                   counted_malloc, counted_free);
  if (!r.png) return fail(messages::kCorrupt);
  r.info = png_create_info_struct(r.png);
  bool ok = false;
  try {
    ok = r.info && read_png(r);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  bool over_pixels = r.over_pixel_limit;
  png_destroy_read_struct(&r.png, r.info ? &r.info : nullptr, nullptr);
  if (over_pixels) return fail(messages::kTooManyPixels);
  if (!ok) return fail(messages::kCorrupt);
  return std::move(r.image);
}

Result<Bytes> png(const RgbaImage& image) {
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return fail("RGBA buffer does not match the image size");
  }
  Writer w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, static_cast<Codec*>(&w), on_error, on_warning);
  if (!w.png) return fail("libpng could not create a writer");
  w.info = png_create_info_struct(w.png);
  bool ok = false;
  try {
    w.rows.resize(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      w.rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4);
    }
    ok = w.info && write_png(w, image);
  } catch (const std::bad_alloc&) {
    w.error = "out of memory";
  }
  png_destroy_write_struct(&w.png, w.info ? &w.info : nullptr);
  if (w.too_large) return fail(messages::kPngTooLarge);
  if (!ok) return fail(w.error.empty() ? "PNG encoding failed" : w.error);
  return std::move(w.out);
}

}  // namespace media
