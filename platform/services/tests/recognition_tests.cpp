/*
 * Checks the rules around recognition with a fake recogniser, so no engine or real picture is
 * needed. A request passes the image check first, then the language check, and reaches the
 * recogniser last; its lines are then joined into one text. recognize_image takes raw bytes, while
 * recognize_value takes base64 and answers JSON. The fake records the tags it was called with,
 * which shows whether a refused request got that far.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboard_core/base64.hpp"
#include "fake_services.hpp"
#include "platform_services/recognition.hpp"

namespace platform_services {
namespace {

using fake::FakeRecognizer;

// Makes an image the fake understands: its header is plain text such as "64x32". Spaces pad it to
// the wanted byte size without changing the dimensions, and a size below the header length, such
// as 0, leaves the header alone.
std::vector<std::uint8_t> image(const std::string& header, std::size_t size = 0) {
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  if (bytes.size() < size) bytes.resize(size, ' ');
  return bytes;
}

// Any other kind of failure gives none, so comparing the outcome with an expected tag fails as it
// should.
std::optional<std::string> unsupported_tag(const Failure& failure) {
  if (const auto* e = std::get_if<UnsupportedLanguage>(&failure)) return e->tag;
  return std::nullopt;
}

TEST(RecognitionLanguage, TagsMatchExactlyAndCaseSensitively) {
  struct Case {
    std::optional<std::string> language;
    bool recognizes;
  };
  const Case cases[] = {
      {std::string("eng"), true}, {std::string("chi_sim"), true},      {std::string("ENG"), false},
      {std::string("en"), false}, {std::string("chi_sim+eng"), false}, {std::string(""), false},
      {std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A new recogniser for each case, so its record holds at most the call made here.
    FakeRecognizer recognizer;
    Outcome<RecognizedText> result = recognize_image(recognizer, image("64x32"), c.language);
    const std::string label = c.language.value_or("(automatic)");
    if (c.recognizes) {
      ASSERT_TRUE(result) << label;
      EXPECT_EQ(result->language, c.language);
      ASSERT_EQ(recognizer.recognized.size(), 1u);
      EXPECT_EQ(recognizer.recognized[0], c.language) << "automatic passes no tag";
    } else {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(unsupported_tag(result.failure()), c.language) << label;
      EXPECT_TRUE(recognizer.recognized.empty()) << "nothing recognised for " << label;
    }
  }
}

TEST(RecognitionValue, AnswersTheTagOrAuto) {
  FakeRecognizer recognizer;
  const std::string png = clipboard_core::base64_encode(image("10x10"));
  auto automatic = recognize_value(recognizer, png, std::nullopt);
  ASSERT_TRUE(automatic);
  // Compares the whole object, so a further key in the reply would fail the test.
  EXPECT_EQ(*automatic, (nlohmann::json{{"text", "first"}, {"language", "auto"}}));
  auto english = recognize_value(recognizer, png, std::string("eng"));
  ASSERT_TRUE(english);
  EXPECT_EQ((*english)["language"], "eng");

  // Text that is not base64 is no image.
  auto garbage = recognize_value(recognizer, "not base64!", std::nullopt);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(std::holds_alternative<InvalidImage>(garbage.failure()));
}

TEST(RecognitionText, LinesJoinedByOneLineFeed) {
  EXPECT_EQ(join_lines({}), "");
  EXPECT_EQ(join_lines({"one"}), "one");
  EXPECT_EQ(join_lines({"one", "two", "three"}), "one\ntwo\nthree");

  FakeRecognizer recognizer;
  recognizer.lines = {"甲", "b\xff", ""};
  auto result = recognize_image(recognizer, image("4x4"), std::nullopt);
  ASSERT_TRUE(result);
  // The lone byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, which is EF BF BD in
  // bytes.
  EXPECT_EQ(result->text, "甲\nb\xEF\xBF\xBD\n") << "ill-formed UTF-8 is repaired";
}

TEST(RecognitionLimits, BytesAndPixelsAreCheckedFromTheHeaderFirst) {
  struct Case {
    std::string header;
    std::size_t size;
    bool accepted;
  };
  // Three limits apply together: the byte size, 16,000 pixels a side and 16,000,000 pixels in all.
  // 4000x4000 is exactly 16,000,000 and passes, 4001x4000 is 16,004,000 and fails, and 16001x1
  // fails on its side alone.
  const Case cases[] = {
      {"640x480", kMaxRecognitionBytes, true},
      {"640x480", kMaxRecognitionBytes + 1, false},
      {"16000x1000", 0, true},
      {"16001x1", 0, false},
      {"1x16001", 0, false},
      {"4000x4000", 0, true},
      {"4001x4000", 0, false},
      {"0x10", 0, false},
      {"not an image", 0, false},
  };
  for (const Case& c : cases) {
    FakeRecognizer recognizer;
    // A bad image is refused before the language is looked at.
    auto result = recognize_image(recognizer, image(c.header, c.size), std::string("ENG"));
    // "ENG" is refused as a language, so every case fails and the kind of failure tells how far it
    // got. An unsupported language means that the image was accepted.
    ASSERT_FALSE(result);
    if (c.accepted) {
      EXPECT_TRUE(unsupported_tag(result.failure())) << c.header << " " << c.size;
    } else {
      EXPECT_TRUE(std::holds_alternative<InvalidImage>(result.failure())) << c.header << " " << c.size;
    }
  }
  FakeRecognizer recognizer;
  auto empty = recognize_image(recognizer, {}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(std::holds_alternative<InvalidImage>(empty.failure()));
}

TEST(RecognitionFailures, RecogniserErrorsPassThrough) {
  FakeRecognizer recognizer;
  recognizer.languages_failure = system_failure(11, "no models");
  auto listed = languages_value(recognizer);
  ASSERT_FALSE(listed);
  EXPECT_EQ(std::get<SystemFailure>(listed.failure()).description, "no models");
  // A given tag is checked against the installed languages, so a failure to list them also fails a
  // request for "eng".
  auto tagged = recognize_image(recognizer, image("8x8"), std::string("eng"));
  ASSERT_FALSE(tagged);

  // Cleared so that the failure set next is the one that comes through.
  recognizer.languages_failure.reset();
  recognizer.recognize_failure = InvalidImage{};
  auto decoded = recognize_image(recognizer, image("8x8"), std::nullopt);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(std::holds_alternative<InvalidImage>(decoded.failure()));
}

TEST(RecognitionLanguages, TheTagsInTheRecognisersOrder) {
  FakeRecognizer recognizer;
  // Not in alphabetical order, so a reply that sorted the tags would show.
  recognizer.tags = {"eng", "chi_sim"};
  auto tags = languages_value(recognizer);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, nlohmann::json::array({"eng", "chi_sim"}));
}

}  // namespace
}  // namespace platform_services
