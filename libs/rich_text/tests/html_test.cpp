/*
 * Tests the path from HTML clipboard bytes to plain text at three levels: render_html on bare
 * markup, html_header_value on header lines, and html_text on whole clipboard values. The renderer
 * tests fix the layout, the line width, the attribute and size limits and the behaviour on very
 * large input. The clipboard tests build headers whose offsets match the bytes behind them, so
 * that each rule for choosing the fragment can be made to apply or fail.
 */
#include <gtest/gtest.h>

#include "rich_text/html_renderer.hpp"
#include "rich_text/plain_text.hpp"
#include "test_util.hpp"

namespace rich_text {
namespace {

using testing::bytes;

// A failure is recorded with its input and gives an empty string, so a table of cases runs on to
// its end.
std::string render(std::string_view html) {
  auto result = render_html(html);
  EXPECT_TRUE(result) << html << ": " << (result ? "" : result.message());
  return result ? *result : std::string();
}

TEST(HtmlRenderer, LaysOutBlocksInlineTextAndMarkers) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Paragraphs, headings and quotes are set apart by an empty line, while div, list items and
  // table rows take a single line break. Emphasis without visible content leaves no markers, and a
  // space at the end of bold text moves outside them.
  const Case cases[] = {
      {"Hello <b>world</b>", "Hello **world**"},
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"<div>One</div><div>Two</div>", "One\nTwo"},
      {"a<br>b<br><br>c", "a\nb\n\nc"},
      {"  lots \n of\t\tspace  ", "lots of space"},
      {"<pre>  keep\n    this </pre>", "  keep\n    this "},
      {"<em>e</em> <dt>term</dt><strong>s</strong> <code>c()</code>", "*e*\n*term*\n**s** `c()`"},
      {"<a href=\"https://x.test/\">a link</a>", "[a link]"},
      {"<img src=x.png alt=\"a cat\"> <img src=y.png>", "[a cat]"},
      {"<b></b><em> </em>x", "x"},
      {"<b>bold </b>next", "**bold** next"},
      {"x<b>y</b>z", "x**y**z"},
      {"<head><title>T</title><style>p{}</style></head><body>shown<script>hidden()</script></body>", "shown"},
      {"<template>no</template><noscript>no</noscript>yes", "yes"},
      {"<ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul>", "* one\n* two\n  * inner"},
      {"<ol start=\"3\"><li>c</li><li>d</li></ol>", "3. c\n4. d"},
      {"<blockquote>quoted<br>twice</blockquote>after", "> quoted\n> twice\n\nafter"},
      {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", "A | B\n1 | 2"},
      {"<h1>Title</h1>body", "Title\n\nbody"},
      {"&amp; &lt;tag&gt; &nbsp;x &#x1F600;", "& <tag> \u00a0x \U0001F600"},
      {"<!-- a comment -->text", "text"},
      {"<p>\u4e2d\u6587</p>", "\u4e2d\u6587"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.html), c.text) << c.html;
}

TEST(HtmlRenderer, KeepsTheFirstThirtyTwoAttributesOfATag) {
  std::string filler;
  // The filler has 40 attributes, more than the 32 that are kept. The quoted values contain ">" to
  // show that the tag does not end inside quotes.
  for (int i = 0; i < 40; ++i) filler += " data-" + std::to_string(i) + "='a > b'";
  EXPECT_EQ(render("<img alt=\"first\"" + filler + ">"), "[first]");
  // Here alt is the 41st attribute, so it is dropped and the image leaves no text.
  EXPECT_EQ(render("<img" + filler + " alt=\"late\">x"), "x");
  EXPECT_EQ(render("<ol start=5" + filler + "><li>five</li></ol> <p>after</p>"), "5. five\n\nafter");
}

TEST(HtmlRenderer, WrapsGreedilyAtOneHundredTwentyColumns) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";  // 30 five-column words
  std::string wrapped = render(words);
  std::string line = "word";
  // 24 words of four letters and 23 spaces make 119 columns; a 25th word would need 124, so the
  // remaining six go to the next line.
  for (int i = 1; i < 24; ++i) line += " word";  // 24 words take 119 columns
  std::string rest = "word";
  for (int i = 1; i < 6; ++i) rest += " word";
  EXPECT_EQ(wrapped, line + "\n" + rest);

  // Wide characters count two columns and a line may break between them.
  std::string cjk;
  // 61 characters take 122 columns; 60 fill the line exactly and the last one wraps.
  for (int i = 0; i < 61; ++i) cjk += "\u6c49";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "\u6c49";
  EXPECT_EQ(render(cjk), sixty + "\n\u6c49");

  std::string long_word(150, 'x');
  // A word longer than the line is not split; it gets a line of its own.
  EXPECT_EQ(render("a " + long_word + " b"), "a\n" + long_word + "\nb");
}

TEST(HtmlRenderer, StaysLinearOnHostileInput) {
  std::string nested;
  for (int i = 0; i < 800'000; ++i) nested += "<div>";
  nested += "deep";
  auto deep = render_html(nested);
  ASSERT_TRUE(deep);  // the parser stops at its nesting cap; the text above it survives
  // Either outcome is accepted: no text at all, or text that contains the word.
  EXPECT_TRUE(deep->empty() || deep->find("deep") != std::string::npos);

  // libxml2 compares every attribute of a tag with the earlier ones: far too slow unless capped.
  std::string attributes = "<p";
  for (int i = 0; i < 200'000; ++i) attributes += " a" + std::to_string(i) + "=\"v\"";
  auto many = render_html(attributes + ">text<img alt=after>");
  ASSERT_TRUE(many);
  // The image after the paragraph shows that parsing goes on normally behind the oversized tag.
  EXPECT_EQ(*many, "text[after]");

  std::string mixed;
  const char* pieces[] = {"<p>para <b>bold <i>it</i></b></p> ",
                          "<ul><li>item</li></ul>",
                          "<table><tr><td>c</td><td>d</td></tr></table>",
                          "\u6c49\u5b57 ",
                          "<a href=x>l</a> ",
                          "<pre>p\n</pre>",
                          "&amp;&nbsp;",
                          "<br>",
                          "<div><span>s</span></div>",
                          "<blockquote>q</blockquote>",
                          "<!-- c -->",
                          "<ol><li>x<ul><li>y</li></ul></li></ol>"};
  // Cycles through the pieces until there are at least 512 KiB, so that blocks, lists, tables and
  // wide text keep alternating.
  for (std::size_t i = 0; mixed.size() < (512u << 10); ++i) mixed += pieces[i % std::size(pieces)];
  auto half = render_html(mixed);
  ASSERT_TRUE(half);
  EXPECT_GT(half->size(), 100'000u);
  while (mixed.size() < (4u << 20)) mixed += mixed;
  auto big = render_html(mixed);  // 4 MiB of markup holds more than 1 MiB of text
  ASSERT_FALSE(big);
  EXPECT_EQ(big.message(), "提取的文字超过 1 MiB 限制");
}

// Spaces at the end do not count toward the limit, but they do as soon as something visible
// follows: ten digits pass, while ten digits, ten spaces and an x make 21 bytes and fail.
TEST(HtmlRenderer, LimitsTheTextButNotTrailingWhiteSpace) {
  RenderOptions options;
  options.max_bytes = 10;
  EXPECT_EQ(*render_html("<pre>0123456789          </pre>", options), "0123456789");
  auto over = render_html("<pre>0123456789          x</pre>", options);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.message(), "提取的文字超过 1 MiB 限制");
  // Eleven visible bytes are one over the limit.
  EXPECT_FALSE(render_html("01234567890", options));
}

TEST(HtmlHeader, ReadsOffsetsOnlyFromWellFormedLines) {
  struct Case {
    std::string header;
    std::optional<std::uint64_t> value;
  };
  // The two padded cases sit on either side of the 8,192-byte search area: 8,180 filler bytes, a
  // line break and the 14-byte key reach 8,195, so the key is cut, while 8,170 filler bytes and
  // the complete line end at 8,190. The \xff literal is split because a hexadecimal escape would
  // otherwise take in the digit 5.
  const Case cases[] = {
      {"Version:1.0\r\nStartFragment:0000000105\r\n", 105},
      {"StartFragment: +42 \n", 42},
      {"StartFragment:\u3000"
       "7\u3000\n",
       7},
      {"StartFragment:abc\nStartFragment:9\n", 9},
      {"StartFragment:-1\n", std::nullopt},
      {"StartFragment:+\n", std::nullopt},
      {"StartFragment:18446744073709551615\n", 18446744073709551615ull},
      {"StartFragment:18446744073709551616\n", std::nullopt},
      {" StartFragment:5\n", std::nullopt},
      {"startfragment:5\n", std::nullopt},
      {"StartFragment:\xff"
       "5\nStartFragment:6",
       6},
      {std::string(8'180, 'x') + "\nStartFragment:12345", std::nullopt},
      {std::string(8'170, 'x') + "\nStartFragment:12345", 12345},
  };
  for (const Case& c : cases) EXPECT_EQ(html_header_value(bytes(c.header), "StartFragment:"), c.value) << c.header;
}

// Builds a clipboard value whose four offsets are correct: the fragment pair encloses fragment,
// and the HTML pair also takes in before and after.
std::string cf_html(std::string_view before, std::string_view fragment, std::string_view after) {
  // Offsets as ten zero-padded digits, as the platform layer stores them.
  auto pad = [](std::size_t n) {
    std::string digits = std::to_string(n);
    return std::string(10 - digits.size(), '0') + digits;
  };
  // Serves only for its length: each run of ten X is as long as a padded offset, so the header
  // size is known before the offsets are.
  std::string header_template =
      "Version:1.0\r\nStartHTML:XXXXXXXXXX\r\nEndHTML:XXXXXXXXXX\r\nStartFragment:XXXXXXXXXX\r\n"
      "EndFragment:XXXXXXXXXX\r\n";
  std::size_t start_html = header_template.size();
  std::size_t start_fragment = start_html + before.size();
  std::size_t end_fragment = start_fragment + fragment.size();
  std::size_t end_html = end_fragment + after.size();
  return "Version:1.0\r\nStartHTML:" + pad(start_html) + "\r\nEndHTML:" + pad(end_html) +
         "\r\nStartFragment:" + pad(start_fragment) + "\r\nEndFragment:" + pad(end_fragment) + "\r\n" +
         std::string(before) + std::string(fragment) + std::string(after);
}

// A header of two offsets (three digits each) that point at `part`, after `before`.
std::string with_offsets(std::string_view start_key, std::string_view end_key, std::string_view before,
                         std::string_view part) {
  // Each of the two lines adds three digits and a line break to its key. For the HTML keys that is
  // 10 + 8 + 8 = 26, so with "ab" in front the part starts at 028.
  std::size_t header = start_key.size() + end_key.size() + 2 * 4;
  std::size_t start = header + before.size();
  // Adds at most one zero, so offsets must lie between 10 and 999 for the header size to hold; the
  // keys alone already bring them above 10.
  auto three = [](std::size_t n) { return std::string(n < 100 ? "0" : "") + std::to_string(n); };
  return std::string(start_key) + three(start) + "\n" + std::string(end_key) + three(start + part.size()) + "\n" +
         std::string(before) + std::string(part) + "<p>after</p>";
}

TEST(HtmlText, ChoosesTheFragmentByTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::string value;
    std::string text;
  };
  // Each case disables the earlier rules and leaves the next one to decide. When the whole text is
  // chosen, the header lines appear in the result as ordinary words. The NUL case passes an
  // explicit length, as a plain literal would end at the NUL. An empty fragment is a success with
  // empty text, not an error.
  const Case cases[] = {
      {"fragment offsets", cf_html("<html><body>outside ", "<b>inside</b>", " outside</body></html>"), "**inside**"},
      {"start after end falls back to the comments",
       "StartFragment:90\r\nEndFragment:10\r\nbefore<!--StartFragment-->marked<!--EndFragment-->after", "marked"},
      {"end beyond the text falls back to the comments",
       "StartFragment:0\r\nEndFragment:999\r\nbefore<!--StartFragment-->marked<!--EndFragment-->after", "marked"},
      {"then to the HTML offsets", with_offsets("StartHTML:", "EndHTML:", "ab", "<p>html</p>"), "html"},
      {"inverted fragment offsets and no comments fall back to the HTML offsets",
       with_offsets("StartHTML:", "EndHTML:", "StartFragment:9\nEndFragment:1\n", "<p>html</p>"), "html"},
      {"no usable offsets or comments give the whole text",
       "StartFragment:9\nEndFragment:1\nStartHTML:50\nEndHTML:10\n<p>all</p>",
       "StartFragment:9 EndFragment:1 StartHTML:50 EndHTML:10\n\nall"},
      {"then the whole text up to its first NUL", std::string("<p>whole</p>\0<p>after nul</p>", 30), "whole"},
      {"equal fragment offsets are passed over", "StartFragment:5\nEndFragment:5\n<p>all</p>",
       "StartFragment:5 EndFragment:5\n\nall"},
      {"end marker before the start marker", "<!--EndFragment-->x<!--StartFragment-->y", "xy"},
      {"empty fragment gives no text", with_offsets("StartFragment:", "EndFragment:", "text", " <p></p> "), ""},
  };
  for (const Case& c : cases) {
    auto result = html_text(bytes(c.value));
    // The result is dereferenced below, so a failure has to stop the test.
    ASSERT_TRUE(result) << c.name << ": " << result.message();
    EXPECT_EQ(*result, c.text) << c.name;
  }
}

TEST(HtmlText, RefusesAFragmentThatIsNotUtf8) {
  // E9 starts a three-byte sequence in UTF-8, but "<" follows, so the text is invalid. With no
  // header or markers the whole text is the chosen part.
  auto result = html_text(bytes("<p>caf\xe9</p>"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "HTML 剪贴板不是有效的 UTF-8");
  // Outside the chosen fragment broken bytes do not matter.
  EXPECT_EQ(*html_text(bytes(cf_html("\xff", "<i>ok</i>", "\xfe"))), "ok");
}

}  // namespace
}  // namespace rich_text
