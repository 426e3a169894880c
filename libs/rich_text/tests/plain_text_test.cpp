/*
 * Checks how plain_text chooses between the HTML and RTF entries of a clipboard map, which error
 * is left when neither gives text, and how large the text may be. The table test builds a map with
 * formats, calls plain_text and passes the result to expect_outcome, while the size test looks at
 * the result directly.
 */
#include "rich_text/plain_text.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace rich_text {
namespace {

using testing::bytes;

// A nullopt argument leaves its format out of the map, while an empty string adds an entry with no
// bytes. The plain-text entry is there in each map, so the cases that expect no text also show
// that it is not used as a fallback.
clipboard_core::FormatMap formats(std::optional<std::string> html, std::optional<std::string> rtf) {
  clipboard_core::FormatMap map;
  if (html) map["HTML Format"] = bytes(*html);
  if (rtf) map["Rich Text Format"] = bytes(*rtf);
  map["public.utf8-plain-text"] = bytes("ignored");
  return map;
}

TEST(PlainText, TriesHtmlFirstThenRtf) {
  struct Case {
    const char* name;
    std::optional<std::string> html;
    std::optional<std::string> rtf;
    std::string text;
    std::string error = {};
  };
  const Case cases[] = {
      {"html wins", "<b>from html</b>", R"({\rtf1 from rtf})", "**from html**"},
      {"empty html falls to rtf", "<p>  </p>", R"({\rtf1 from rtf})", "from rtf"},
      {"html error replaced by rtf text", "<p>\xff</p>", R"({\rtf1 from rtf})", "from rtf"},
      {"html error kept when rtf is only white space", "<p>\xff</p>", R"({\rtf1    })", "",
       "HTML 剪贴板不是有效的 UTF-8"},
      {"rtf error replaces the html error", "<p>\xff</p>", R"({\rtf1 x)", "", "RTF 分组未结束"},
      {"rtf error after empty html", "", R"({\rtf)", "", "RTF 分组未结束"},
      {"rtf of spaces alone", std::nullopt, R"({\rtf1    })", "", "此富文本没有可提取的文字，未保存这次复制"},
      {"nothing to read", std::nullopt, std::nullopt, "", "此富文本没有可提取的文字，未保存这次复制"},
      {"html only", "<i>only</i>", std::nullopt, "only"},
      {"leading spaces stay", std::nullopt, R"({\rtf1   word  })", "  word"},
  };
  for (const Case& c : cases) {
    testing::expect_outcome(plain_text(formats(c.html, c.rtf)), c.text, c.error, c.name);
  }
}

TEST(PlainText, RefusesTextOverOneMebibyteAfterTrimming) {
  std::string exact(1'048'576, 'a');
  // The three line feeds bring the text to 1,048,579 bytes, so this passes only when the limit is
  // applied after trimming.
  EXPECT_EQ(plain_text(formats("<pre>" + exact + "\n\n\n</pre>", std::nullopt))->size(), exact.size());
  std::string html_over = "<pre>" + std::string(1'048'577, 'a') + "</pre>";
  auto result = plain_text(formats(html_over, std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "提取的文字超过 1 MiB 限制");
}

}  // namespace
}  // namespace rich_text
