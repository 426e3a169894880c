// Real Tesseract runs on rendered text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "clipboard_core/base64.hpp"
#include "platform_services/recognition.hpp"
#include "tesseract_recognizer.hpp"
#include "test_images.hpp"

namespace platform_services {
namespace {

using linux_os::TesseractRecognizer;
using testing_images::render_png;
using testing_images::TextImage;

// One recogniser for the whole suite, as the platform layer keeps one: engines are reused.
TesseractRecognizer& recognizer() {
  // Built on the first call and kept until the program ends, so what one test leaves in an engine
  // is there for the next.
  static TesseractRecognizer instance;
  return instance;
}

// Goes through base64 and recognize_value, so the decoding of the request and the shape of the
// reply are exercised along with the engine.
Outcome<nlohmann::json> recognize(const std::vector<std::uint8_t>& png,
                                  const std::optional<std::string>& language = std::nullopt) {
  return recognize_value(recognizer(), clipboard_core::base64_encode(png), language);
}

std::string text_of(const Outcome<nlohmann::json>& value) {
  // A failure becomes readable text, so a comparison shows the reason instead of dereferencing a
  // missing value.
  if (!value) return "(failed: " + describe(value.failure()) + ")";
  return (*value)["text"].get<std::string>();
}

// Compares the whole list, so the machine must have exactly these two language models. A further
// model would fail the test.
TEST(TesseractLanguages, InstalledModelsWithoutOsd) {
  auto tags = languages_value(recognizer());
  ASSERT_TRUE(tags) << describe(tags.failure());
  EXPECT_EQ(*tags, nlohmann::json::array({"chi_sim", "eng"}));
}

// A row without a language asks for automatic recognition.
struct ReadCase {
  const char* name;
  TextImage image;
  std::optional<std::string> language;
  std::string expected;
};

class TesseractReads : public testing::TestWithParam<ReadCase> {};

TEST_P(TesseractReads, RenderedText) {
  const ReadCase& c = GetParam();
  auto value = recognize(render_png(c.image), c.language);
  ASSERT_TRUE(value) << describe(value.failure());
  // The reply repeats the tag that was asked for, or "auto", and does not say which language was
  // found.
  EXPECT_EQ((*value)["language"], c.language.value_or("auto"));
  EXPECT_EQ(text_of(value), c.expected);
}

// The image fields are given by position: text, font, pixel size, light on dark, width, height. A
// row may leave off the last ones, but reordering TextImage would change what the rows mean.
INSTANTIATE_TEST_SUITE_P(
    Table, TesseractReads,
    testing::Values(
        ReadCase{"latin_automatic", {"Hello Quill 123"}, std::nullopt, "Hello Quill 123"},
        ReadCase{"chinese_automatic", {"剪贴板历史记录", "Noto Sans CJK SC"}, std::nullopt, "剪贴板历史记录"},
        ReadCase{"latin_white_on_dark", {"Hello Quill 123", "DejaVu Sans", 36, true}, std::nullopt, "Hello Quill 123"},
        ReadCase{
            "chinese_white_on_dark", {"剪贴板历史记录", "Noto Sans CJK SC", 36, true}, std::nullopt, "剪贴板历史记录"},
        ReadCase{"small_text_enlarged", {"Hello Quill 123", "DejaVu Sans", 11}, std::nullopt, "Hello Quill 123"},
        ReadCase{"english_only", {"Hello Quill 123"}, std::string("eng"), "Hello Quill 123"},
        ReadCase{"lines_in_reading_order",
                 {"First line\nSecond line\nThird line"},
                 std::nullopt,
                 "First line\nSecond line\nThird line"},
        ReadCase{"no_text", {" ", "DejaVu Sans", 36, false, 200, 120}, std::nullopt, ""}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(TesseractRefuses, WrongTagsAndNonImages) {
  const auto png = render_png({"Hello Quill 123"});
  auto upper = recognize(png, std::string("ENG"));
  ASSERT_FALSE(upper);
  // The failure carries the tag as it was asked for, with its case unchanged.
  EXPECT_EQ(std::get<UnsupportedLanguage>(upper.failure()).tag, "ENG");

  // Tesseract itself takes several languages joined by "+", and both of these are installed, yet
  // the combination is refused as a tag.
  auto combined = recognize(png, std::string("chi_sim+eng"));
  ASSERT_FALSE(combined) << "only single installed tags may be asked for";

  const std::string text = "plain text, not an image";
  // The bytes are encoded properly on the way in, so the refusal comes from their content and not
  // from the base64.
  auto not_image = recognize(std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_FALSE(not_image);
  EXPECT_TRUE(std::holds_alternative<InvalidImage>(not_image.failure()));

  // A real PNG whose header claims 20,000 x 20,000: refused before any decoding.
  auto huge = png;
  // In a PNG the width is in bytes 16 to 19 and the height in bytes 20 to 23, highest byte first.
  // 0x4E20 is 78 * 256 + 32 = 20,000.
  huge[16] = 0, huge[17] = 0, huge[18] = 0x4E, huge[19] = 0x20;
  huge[20] = 0, huge[21] = 0, huge[22] = 0x4E, huge[23] = 0x20;
  auto declared = recognize(huge);
  ASSERT_FALSE(declared);
  EXPECT_TRUE(std::holds_alternative<InvalidImage>(declared.failure()));

  // Cut short after the header: the header passes, decoding fails.
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + 60);
  // The 8-byte signature and the 25-byte header chunk end at byte 33, so 60 bytes keep the whole
  // header and lose most of what follows.
  auto truncated = recognize(cut);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(std::holds_alternative<InvalidImage>(truncated.failure()));
}

TEST(TesseractState, EachRequestStartsClean) {
  // The same image gives the same text after a different one went through the same engine.
  const auto first = render_png({"Hello Quill 123"});
  const auto other = render_png({"Second line of text"});
  // The later run is compared with this one and not with a fixed text, so the test is about
  // leftover state and not about accuracy.
  const std::string before = text_of(recognize(first));
  (void)recognize(other);
  EXPECT_EQ(text_of(recognize(first)), before);
}

// Models load on the first recognition and go once none has been needed for the idle limit;
// the next recognition loads them again.
TEST(TesseractEngines, LoadedOnFirstUseAndDroppedWhenIdle) {
  // Uses its own recogniser with a 300 ms limit. The shared one may already have engines loaded by
  // earlier tests.
  TesseractRecognizer idle_soon({}, std::chrono::milliseconds(300));
  EXPECT_EQ(idle_soon.loaded_engines(), 0u);
  const auto png = render_png({"Hello Quill 123"});
  // Naming one language makes the expected number of engines exactly one.
  auto first = recognize_value(idle_soon, clipboard_core::base64_encode(png), std::string("eng"));
  ASSERT_TRUE(first) << describe(first.failure());
  EXPECT_EQ(idle_soon.loaded_engines(), 1u);
  // The engine goes at some moment after the limit, so the count is polled. The ten seconds bound
  // the wait if it is not dropped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (idle_soon.loaded_engines() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(idle_soon.loaded_engines(), 0u) << "the idle engine stayed loaded";
  // Dropping an idle engine must leave the recogniser usable, so the same request is made again
  // and its text checked.
  auto again = recognize_value(idle_soon, clipboard_core::base64_encode(png), std::string("eng"));
  ASSERT_TRUE(again) << describe(again.failure());
  EXPECT_EQ(text_of(again), "Hello Quill 123");
}

}  // namespace
}  // namespace platform_services
