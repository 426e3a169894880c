// HTML to plain text: libxml2's HTML parser (recovering, no network, nesting capped at 256) and
// a renderer of our own, linear in the input.
//
// Blocks start new lines (paragraphs, headings, lists, tables, pre and quotes get a blank line
// around them); white space collapses outside <pre>; head, script, style, template and similar
// elements are skipped. Inline markers: em and dt in "*", strong and b in "**", code in "`",
// a link's text and an image's alt text in "[...]". List items get "* " or "1. ", quoted lines
// "> ", table cells are joined by " | ". Lines wrap greedily at `width` columns, East-Asian wide
// characters counting 2 and lines breakable between them; a word wider than a line stays whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"

namespace rich_text {

struct RenderOptions {
  std::size_t width = 120;
  // Rendering stops with "提取的文字超过 1 MiB 限制" once the text, without trailing white
  // space, is known to be longer than this.
  std::size_t max_bytes = 1'048'576;
};

// `html` must be valid UTF-8. Fails with "无法提取 HTML 文字" when the parser gives no document.
clipboard_core::Result<std::string> render_html(std::string_view html, const RenderOptions& options = {});

}  // namespace rich_text
