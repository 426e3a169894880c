// Text rendered into PNG images for the recognition runs and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform_services::testing_images {

struct TextImage {
  std::string text;  // lines separated by "\n"
  std::string font = "DejaVu Sans";
  int pixel_size = 36;
  bool light_on_dark = false;  // white text on a dark ground
  int width = 0;               // 0: fit the text with a margin
  int height = 0;
};

// A PNG of the text, laid out by Pango.
std::vector<std::uint8_t> render_png(const TextImage& image);

// A 1920x1080 screenshot-like PNG: a title bar, a sidebar and `rows` lines of small text.
std::vector<std::uint8_t> render_screenshot_png(int rows = 24);

}  // namespace platform_services::testing_images
