// Image normalisation and rich-text extraction on capture-sized inputs, plus the hostile inputs
// that must stay linear.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "media/normalize.hpp"
#include "media/png.hpp"
#include "rich_text/html_renderer.hpp"
#include "rich_text/plain_text.hpp"

namespace {

// The top byte of a 32-bit linear congruential step, so 0 to 255. Unsigned wrap-around is part of
// the recurrence, and the caller's seed holds the whole state: the same seed gives the same image
// on each run.
std::uint32_t next(std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 24;
}

// Flat panels, lines of "text" and a little noise, like a desktop screenshot.
std::vector<std::uint8_t> screenshot_png() {
  media::RgbaImage image{std::vector<std::uint8_t>(1920u * 1080 * 4), 1920, 1080};
  std::uint32_t seed = 1;
  for (std::uint32_t y = 0; y < 1080; ++y) {
    for (std::uint32_t x = 0; x < 1920; ++x) {
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * 1920 + x) * 4];
      std::uint8_t base = x < 300 ? 40 : (y < 60 ? 230 : 250);
      // Rows come in bands of 24 with 14 inked, columns in cells of 9 with 5 inked, and about a
      // quarter of those pixels turn dark. The generator is the last operand, so it advances only
      // inside a cell; reordering the tests would change the whole picture.
      bool glyph = (y % 24) < 14 && (x % 9) < 5 && (next(seed) & 3) == 0;
      std::uint8_t v = glyph ? 30 : base;
      p[0] = v;
      p[1] = v;
      // The left panel gets a blue tint. The largest sum there is 40 + 20 = 60, so the byte cannot
      // wrap.
      p[2] = static_cast<std::uint8_t>(v + (x < 300 ? 20 : 0));
      p[3] = 255;
    }
  }
  return media::png(image).value();
}

// Smooth gradients with sensor noise, like a photograph.
std::vector<std::uint8_t> photo_png() {
  // 4000 * 4000 * 4 is 64,000,000 bytes of RGBA, about 7.7 times the screenshot.
  media::RgbaImage image{std::vector<std::uint8_t>(4000u * 4000 * 4), 4000, 4000};
  std::uint32_t seed = 2;
  for (std::uint32_t y = 0; y < 4000; ++y) {
    for (std::uint32_t x = 0; x < 4000; ++x) {
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * 4000 + x) * 4];
      // The wave lies between 0 and 1 and repeats about every 1,885 pixels across and 2,827 down,
      // so neighbouring pixels differ mainly by the noise added below.
      double g = 0.5 + 0.5 * std::sin(x / 300.0) * std::cos(y / 450.0);
      // Noise adds at most 15, so red peaks at 215 and green at 195; both fit a byte without
      // clamping.
      p[0] = static_cast<std::uint8_t>(g * 200 + (next(seed) & 15));
      p[1] = static_cast<std::uint8_t>((1 - g) * 180 + (next(seed) & 15));
      // A left-to-right ramp without noise: x = 3999 gives 1019745 / 4000 = 254.
      p[2] = static_cast<std::uint8_t>(x * 255 / 4000);
      p[3] = 255;
    }
  }
  return media::png(image).value();
}

void normalize_screenshot(benchmark::State& state) {
  // The PNG is built before the loop, so drawing and encoding it stay out of the measured time.
  std::vector<std::uint8_t> input = screenshot_png();
  for (auto _ : state) benchmark::DoNotOptimize(media::normalize(input));
  // The rate counts decoded RGBA bytes, 8,294,400 per pass, not the size of the PNG that goes in.
  // The two image benchmarks can therefore be compared per pixel.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(normalize_screenshot)->Name("media::normalize/1920x1080 screenshot")->Unit(benchmark::kMillisecond);

void normalize_photo(benchmark::State& state) {
  std::vector<std::uint8_t> input = photo_png();
  for (auto _ : state) benchmark::DoNotOptimize(media::normalize(input));
  // The product has to be 64-bit: at 64,000,000 bytes a pass, a 32-bit signed one would overflow
  // at the 34th.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4000 * 4000 * 4);
}
BENCHMARK(normalize_photo)->Name("media::normalize/4000x4000 photo")->Unit(benchmark::kMillisecond);

// Builds a page of at least `size` bytes by repeating the pieces in turn. The length is tested
// before each piece, so the page runs over by up to one piece plus the closing tags.
clipboard_core::FormatMap html_page(std::size_t size) {
  // The order matters: the second piece opens a paragraph that the fourth closes. The page may
  // stop between them and leave the last paragraph open.
  const char* pieces[] = {"<h2>Section</h2>",
                          "<p>Some <b>bold</b> and <em>emphasised</em> text with a ",
                          "<a href=\"https://example.test/\">link</a>, <code>code()</code> and \u4e2d\u6587 words. ",
                          "</p>",
                          "<ul><li>first item</li><li>second item</li></ul>",
                          "<table><tr><td>cell</td><td>cell</td></tr></table>",
                          "<div><span>inline</span></div>"};
  std::string html = "<html><head><style>p{color:red}</style></head><body>";
  for (std::size_t i = 0; html.size() < size; ++i) html += pieces[i % std::size(pieces)];
  html += "</body></html>";
  clipboard_core::FormatMap formats;
  // The value is bare markup, without the offset header that Windows puts before the HTML in this
  // format.
  formats["HTML Format"] = clipboard_core::Bytes(html.begin(), html.end());
  return formats;
}

void plain_text_html(benchmark::State& state) {
  clipboard_core::FormatMap formats = html_page(1u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(rich_text::plain_text(formats));
  // Counts the nominal 1 MiB; the few bytes the page runs over are left out of the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(plain_text_html)->Name("rich_text::plain_text/1 MiB HTML page")->Unit(benchmark::kMillisecond);

void plain_text_rtf(benchmark::State& state) {
  // The first brace opens the document group, which stays open until the brace added after the
  // loop.
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Calibri;}{\\f1 SimSun;}}{\\colortbl;\\red0\\green0\\blue0;}"
      "{\\*\\generator Writer}\\pard\\sa200\\f0\\fs22 ";
  // Each piece balances its own braces, so the loop can stop after any of them. Between them they
  // cover a code-page byte (\'e9), Unicode escapes with a "?" fallback for older readers, and
  // starred groups that a reader may skip.
  const char* pieces[] = {
      "Plain words in a paragraph, ", "{\\b bold} and {\\i italic} ", "caf\\'e9 ",
      "\\u20320?\\u22909? ",          "\\tab tabbed\\par ",           "{\\*\\bkmkstart x}{\\*\\bkmkend x}"};
  for (std::size_t i = 0; rtf.size() < (1u << 20); ++i) rtf += pieces[i % std::size(pieces)];
  rtf += "}";
  clipboard_core::FormatMap formats;
  formats["Rich Text Format"] = clipboard_core::Bytes(rtf.begin(), rtf.end());
  for (auto _ : state) benchmark::DoNotOptimize(rich_text::plain_text(formats));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(plain_text_rtf)->Name("rich_text::plain_text/1 MiB RTF document")->Unit(benchmark::kMillisecond);

// 800,000 open tags of 5 bytes, none closed, put the single "x" 800,000 levels deep. One call
// frame per level could exhaust the stack, and walking all the open elements at each tag would
// make the time quadratic.
void hostile_nesting(benchmark::State& state) {
  std::string html;
  for (int i = 0; i < 800'000; ++i) html += "<div>";
  html += "x";
  for (auto _ : state) benchmark::DoNotOptimize(rich_text::render_html(html));
}
BENCHMARK(hostile_nesting)->Name("rich_text::render_html/800,000 nested div")->Unit(benchmark::kMillisecond);

void hostile_attributes(benchmark::State& state) {
  std::string html = "<p";
  // The names a0, a1, a2 and so on are all different, about 538,000 in one tag. Checking each new
  // name against all earlier ones for duplicates would be quadratic here.
  for (int i = 0; html.size() < (4u << 20); ++i) html += " a" + std::to_string(i);
  html += ">x";
  for (auto _ : state) benchmark::DoNotOptimize(rich_text::render_html(html));
}
BENCHMARK(hostile_attributes)->Name("rich_text::render_html/4 MiB of attributes")->Unit(benchmark::kMillisecond);

// 1,048,576 paragraphs of 4 bytes without end tags. In HTML a new <p> closes the one before it, so
// they are siblings; a parser that kept them open would nest a million deep.
void hostile_paragraphs(benchmark::State& state) {
  std::string html;
  while (html.size() < (4u << 20)) html += "<p>x";
  for (auto _ : state) benchmark::DoNotOptimize(rich_text::render_html(html));
}
BENCHMARK(hostile_paragraphs)->Name("rich_text::render_html/4 MiB of <p>")->Unit(benchmark::kMillisecond);

// The same page as in plain_text_html at four times the size. With linear extraction it takes
// about four times as long, so read the two times together.
void hostile_mixed(benchmark::State& state) {
  clipboard_core::FormatMap formats = html_page(4u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(rich_text::plain_text(formats));
}
BENCHMARK(hostile_mixed)->Name("rich_text::plain_text/4 MiB mixed HTML")->Unit(benchmark::kMillisecond);

}  // namespace
