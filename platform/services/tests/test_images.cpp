/*
 * Draws text with Pango on cairo image surfaces and returns the result as PNG bytes in memory.
 * Both render functions paint the ground first and then the text, since later drawing covers
 * earlier drawing. The finished surface goes through encode, and the caller of encode destroys it
 * afterwards.
 */
#include "test_images.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <stdexcept>

namespace platform_services::testing_images {
namespace {

// cairo hands over the PNG in pieces through repeated calls, so each piece goes on the end of the
// vector that closure points to.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

std::vector<std::uint8_t> encode(cairo_surface_t* surface) {
  std::vector<std::uint8_t> png;
  if (cairo_surface_write_to_png_stream(surface, append, &png) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cannot encode the test image");
  }
  return png;
}

// The caller owns the returned layout and must release it with g_object_unref.
PangoLayout* layout_for(cairo_t* cr, const std::string& text, const std::string& font, int pixel_size) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = pango_font_description_from_string(font.c_str());
  // An absolute size does not depend on the screen resolution. Pango counts in units of
  // 1/PANGO_SCALE, which is 1024, so 36 pixels are 36,864 units.
  pango_font_description_set_absolute_size(description, pixel_size * PANGO_SCALE);
  pango_layout_set_font_description(layout, description);
  // The layout keeps its own copy of the description, so this one can be freed at once.
  pango_font_description_free(description);
  pango_layout_set_text(layout, text.c_str(), -1);
  return layout;
}

void draw_text(cairo_t* cr, double x, double y, const std::string& text, const std::string& font, int size) {
  PangoLayout* layout = layout_for(cr, text, font, size);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

}  // namespace

std::vector<std::uint8_t> render_png(const TextImage& image) {
  int width = image.width, height = image.height;
  const int margin = image.pixel_size;
  // Measuring needs a layout, and the layout needs a cairo context before the real size is known,
  // so a 1x1 surface serves for that. A dimension given by the caller is kept.
  if (width == 0 || height == 0) {
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(probe);
    PangoLayout* layout = layout_for(cr, image.text, image.font, image.pixel_size);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(probe);
    // One font size of margin on both sides: text measuring 300x42 at 36 pixels gives an image of
    // 372x114.
    if (width == 0) width = w + 2 * margin;
    if (height == 0) height = h + 2 * margin;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  const double ground = image.light_on_dark ? 0.12 : 1.0, ink = image.light_on_dark ? 0.95 : 0.05;
  // The dark ground is slightly blue, 0.12, 0.12 and 0.16, while the light one is plain white.
  cairo_set_source_rgb(cr, ground, ground, ground + (image.light_on_dark ? 0.04 : 0.0));
  cairo_paint(cr);
  cairo_set_source_rgb(cr, ink, ink, ink);
  draw_text(cr, margin, margin, image.text, image.font, image.pixel_size);
  cairo_destroy(cr);
  std::vector<std::uint8_t> png = encode(surface);
  cairo_surface_destroy(surface);
  return png;
}

std::vector<std::uint8_t> render_screenshot_png(int rows) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1920, 1080);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.2, 0.24, 0.3);  // title bar
  cairo_rectangle(cr, 0, 0, 1920, 40);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  draw_text(cr, 16, 10, "Quill Nest — 剪贴板历史记录", "Noto Sans CJK SC", 16);
  cairo_set_source_rgb(cr, 0.9, 0.91, 0.93);  // sidebar
  cairo_rectangle(cr, 0, 40, 280, 1040);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  const char* sidebar[] = {"全部", "收藏", "图片", "链接", "工作", "旅行"};
  for (int i = 0; i < 6; ++i) draw_text(cr, 24, 70 + i * 36, sidebar[i], "Noto Sans CJK SC", 15);
  // Rows start at 70 and are 40 apart, so the 24th begins at 990. From the 27th, at 1110, they lie
  // below the 1080 pixel edge and are not seen.
  for (int row = 0; row < rows; ++row) {
    // The numbers make the rows differ: the first ends in 1000, the second in 1037.
    std::string line = "Item " + std::to_string(row + 1) +
                       ": The quick brown fox jumps over the lazy dog, 快速的棕色狐狸跳过了懒狗 " +
                       std::to_string(1000 + row * 37);
    draw_text(cr, 320, 70 + row * 40, line, "Noto Sans CJK SC", 14);
  }
  cairo_destroy(cr);
  std::vector<std::uint8_t> png = encode(surface);
  cairo_surface_destroy(surface);
  return png;
}

}  // namespace platform_services::testing_images
