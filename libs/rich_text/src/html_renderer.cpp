/*
 * Parses HTML with libxml2 and turns the tree into wrapped plain text in one walk. render_html
 * trims oversized tags, parses, and hands the top-level nodes to a Renderer. There, enter and
 * leave open and close elements, text collects characters into a word, and flush_word puts the
 * word on the current line or a new one. Spaces and line breaks are held as pending state until
 * the next word arrives, which is how runs of them collapse. Text passes through write, which
 * enforces the size limit by throwing TextTooLong; render_html turns that into an error result.
 */
#include "rich_text/html_renderer.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <unicode/uchar.h>

#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"
#include "messages.hpp"

namespace rich_text {
namespace {

using clipboard_core::fail;
using clipboard_core::Result;

// enter and leave both switch on the role. A role that pushes something in enter needs the
// matching pop in leave, where the default case does nothing.
enum class Role {
  inline_text,  // unknown and phrasing elements: their text flows on
  skip,         // never shown: head, script, style, ...
  block,        // starts and ends a line
  paragraph,    // a blank line before and after
  pre,
  list,
  ordered_list,
  item,
  quote,
  row,
  cell,
  line_break,
  image,
  emphasis,  // "*"
  strong,    // "**"
  code,      // "`"
  link,      // "[" ... "]"
  term,      // a block in "*"
};

// The lookup is case-sensitive and its keys are lower case; a name not listed is treated as inline
// text.
Role role_of(std::string_view name) {
  static const std::unordered_map<std::string_view, Role> kRoles = {
      {"head", Role::skip},        {"title", Role::skip},      {"script", Role::skip},   {"style", Role::skip},
      {"template", Role::skip},    {"noscript", Role::skip},   {"iframe", Role::skip},   {"address", Role::block},
      {"article", Role::block},    {"aside", Role::block},     {"center", Role::block},  {"dd", Role::block},
      {"details", Role::block},    {"dialog", Role::block},    {"div", Role::block},     {"fieldset", Role::block},
      {"figcaption", Role::block}, {"footer", Role::block},    {"form", Role::block},    {"header", Role::block},
      {"hgroup", Role::block},     {"legend", Role::block},    {"main", Role::block},    {"nav", Role::block},
      {"section", Role::block},    {"summary", Role::block},   {"caption", Role::block}, {"option", Role::block},
      {"p", Role::paragraph},      {"h1", Role::paragraph},    {"h2", Role::paragraph},  {"h3", Role::paragraph},
      {"h4", Role::paragraph},     {"h5", Role::paragraph},    {"h6", Role::paragraph},  {"table", Role::paragraph},
      {"figure", Role::paragraph}, {"hr", Role::paragraph},    {"dl", Role::paragraph},  {"pre", Role::pre},
      {"listing", Role::pre},      {"xmp", Role::pre},         {"ul", Role::list},       {"menu", Role::list},
      {"dir", Role::list},         {"ol", Role::ordered_list}, {"li", Role::item},       {"blockquote", Role::quote},
      {"tr", Role::row},           {"td", Role::cell},         {"th", Role::cell},       {"br", Role::line_break},
      {"img", Role::image},        {"em", Role::emphasis},     {"strong", Role::strong}, {"b", Role::strong},
      {"code", Role::code},        {"a", Role::link},          {"dt", Role::term},
  };
  auto it = kRoles.find(name);
  return it == kRoles.end() ? Role::inline_text : it->second;
}

// U+00A0 is not included, so no-break spaces neither collapse nor allow a wrap.
bool is_ascii_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Columns a code point takes: 0 for controls, combining marks and format characters, 2 for wide
// and full-width ones, otherwise 1. An "e" followed by U+0301 therefore counts 1.
int column_width(char32_t cp) {
  if (cp < 0x7F) return cp < 0x20 ? 0 : 1;
  int category = u_charType(static_cast<UChar32>(cp));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
      category == U_CONTROL_CHAR) {
    return 0;
  }
  int eaw = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
  return (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
}

// End of the last code point of `piece` that is not white space; 0 when there is none.
std::size_t content_end(std::string_view piece) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < piece.size();) {
    unsigned char b = static_cast<unsigned char>(piece[pos]);
    if (b < 0x80) {
      ++pos;
      // `end` moves past visible characters only, so "ab  " gives 2 and "\n" gives 0.
      if (b != ' ' && (b < 0x09 || b > 0x0D)) end = pos;
      continue;
    }
    char32_t cp = clipboard_core::next_code_point(piece, pos);
    if (!clipboard_core::is_white_space(cp)) end = pos;
  }
  return end;
}

// A missing attribute and an empty one both give an empty view. The view points into the tree and
// must not outlive the document.
std::string_view attribute(xmlNode* node, const char* name) {
  for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
    if (std::string_view(reinterpret_cast<const char*>(attr->name)) == name && attr->children &&
        attr->children->content) {
      return reinterpret_cast<const char*>(attr->children->content);
    }
  }
  return {};
}

// Thrown by write to abandon the walk from any depth.
struct TextTooLong {};

// Call render once and then take. Text moves from word_ to out_, with pending_breaks_ and
// pending_space_ describing what must go between them. frames_ mirrors the open elements; lists_,
// rows_, prefixes_ and markers_ are narrower stacks that must grow and shrink in step with it.
class Renderer {
 public:
  explicit Renderer(const RenderOptions& options) : options_(options) {}

  void render(xmlNode* first) {
    // Walk the tree without recursion; a frame per open element says how to close it.
    xmlNode* node = first;
    while (node) {
      bool descend = enter(node);
      if (descend && node->children) {
        node = node->children;
        continue;
      }
      // enter pushes a frame for an element even when it refuses its children, so an element that
      // is not descended into is closed here.
      if (node->type == XML_ELEMENT_NODE) leave();
      // Climbs out of finished parents, closing each one, until a sibling is found. It stops at
      // the parent of `first`, for which no frame was pushed.
      while (node && !node->next) {
        node = node->parent;
        if (!node || node == first->parent) {
          node = nullptr;
          break;
        }
        leave();
      }
      if (node) node = node->next;
    }
    // The last word may have no space or block end after it to flush it.
    flush_word();
  }

  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    Role role;
    int next_number = 1;  // ordered lists
    int cells = 0;        // rows
  };

  // `first` goes before the first line written under an item or quote, `rest` before the later
  // ones. For an item "10. " the rest is four spaces, so continuation lines align with the text.
  struct Prefix {
    std::string first;
    std::string rest;
    int width;
    bool used = false;
  };

  // True when the node's children are to be visited.
  bool enter(xmlNode* node) {
    switch (node->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (node->content) text(reinterpret_cast<const char*>(node->content));
        return false;
      case XML_ELEMENT_NODE: break;
      default: return false;
    }
    Role role = role_of(reinterpret_cast<const char*>(node->name));
    // Pushed before the switch so that leave has one frame to pop per element, and so that
    // frames_.size() - 1 below is this element's index.
    frames_.push_back({role});
    switch (role) {
      case Role::skip: return false;
      case Role::block: block_break(1); break;
      case Role::paragraph: block_break(inside_item() ? 1 : 2); break;
      case Role::pre:
        block_break(inside_item() ? 1 : 2);
        // Raised after the break, so the word preceding the block is still wrapped by the normal
        // rules.
        ++pre_depth_;
        break;
      case Role::list:
      case Role::ordered_list: {
        block_break(inside_item() ? 1 : 2);
        if (role == Role::ordered_list) frames_.back().next_number = parse_start(attribute(node, "start"));
        lists_.push_back(frames_.size() - 1);
        break;
      }
      case Role::item: {
        block_break(1);
        std::string marker = "* ";
        // The innermost list decides, so a bulleted list inside a numbered one gets "* ". An item
        // outside a list gets "* " too. The number advances even if the item turns out to be empty
        // and prints nothing.
        if (!lists_.empty() && frames_[lists_.back()].role == Role::ordered_list) {
          marker = std::to_string(frames_[lists_.back()].next_number++) + ". ";
        }
        int width = static_cast<int>(marker.size());
        prefixes_.push_back({marker, std::string(marker.size(), ' '), width});
        ++item_depth_;
        break;
      }
      case Role::quote:
        block_break(inside_item() ? 1 : 2);
        prefixes_.push_back({"> ", "> ", 2});
        break;
      case Role::row:
        block_break(1);
        rows_.push_back(frames_.size() - 1);
        break;
      case Role::cell:
        // The first cell of a row gets no bar. Later ones flush the previous cell's word and write
        // the bar with a space on either side, as in "a | b". A cell outside a row is plain inline
        // text.
        if (!rows_.empty() && frames_[rows_.back()].cells++ > 0) {
          flush_word();
          pending_space_ = true;
          push_word("|");
          pending_space_ = true;
        }
        break;
      case Role::line_break:
        flush_word();
        // Breaks add up, unlike in block_break: two <br> in a row give one blank line.
        ++pending_breaks_;
        pending_space_ = false;
        return false;
      case Role::image: {
        std::string_view alt = attribute(node, "alt");
        if (!alt.empty()) {
          std::string label = "[";
          label.append(alt);
          label += ']';
          // Goes through text so that the label collapses, wraps and counts towards the limit like
          // ordinary content.
          text(label);
        }
        return false;
      }
      case Role::term:
        block_break(1);
        open_marker("*");
        break;
      case Role::emphasis: open_marker("*"); break;
      case Role::strong: open_marker("**"); break;
      case Role::code: open_marker("`"); break;
      case Role::link: open_marker("["); break;
      case Role::inline_text: break;
    }
    return true;
  }

  void leave() {
    Frame frame = frames_.back();
    frames_.pop_back();
    switch (frame.role) {
      case Role::block: block_break(1); break;
      case Role::row:
        block_break(1);
        rows_.pop_back();
        break;
      case Role::paragraph: block_break(inside_item() ? 1 : 2); break;
      case Role::list:
      case Role::ordered_list:
        block_break(inside_item() ? 1 : 2);
        lists_.pop_back();
        break;
      case Role::pre:
        --pre_depth_;
        block_break(inside_item() ? 1 : 2);
        break;
      case Role::item:
        // The break has to come before the pop: it flushes the item's last word, which may still
        // need this item's prefix. Quotes follow the same order.
        block_break(1);
        prefixes_.pop_back();
        --item_depth_;
        break;
      case Role::quote:
        block_break(inside_item() ? 1 : 2);
        prefixes_.pop_back();
        break;
      case Role::term:
        // Closed before the break so that the star sticks to the term's last word.
        close_marker("*");
        block_break(1);
        break;
      case Role::emphasis: close_marker("*"); break;
      case Role::strong: close_marker("**"); break;
      case Role::code: close_marker("`"); break;
      case Role::link: close_marker("]"); break;
      default: break;
    }
  }

  // Lists, paragraphs and quotes inside a list item are set off by a line break, not a blank line.
  bool inside_item() const { return item_depth_ > 0; }

  // Reads the number a list starts at. Absent, malformed or larger than 1'000'000'000 in magnitude
  // gives 1: "-5" is -5, but "3a" and "-" are 1. The cap keeps the value within int with room to
  // count on.
  static int parse_start(std::string_view text) {
    long long value = 0;
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return 1;
    for (char c : text) {
      if (c < '0' || c > '9') return 1;
      value = value * 10 + (c - '0');
      if (value > 1'000'000'000) return 1;
    }
    return static_cast<int>(negative ? -value : value);
  }

  // Markers open lazily at the first visible character, so an empty <b></b> leaves nothing.
  void open_marker(const char* marker) { markers_.push_back(marker); }

  void close_marker(const char* marker) {
    // Equal sizes mean the innermost marker has been printed and needs its closing half; otherwise
    // no visible character followed it and it is just dropped.
    if (markers_.size() == open_markers_) {
      --open_markers_;
      if (!word_.empty() || !line_has_content_) {
        append_to_word(marker, static_cast<int>(std::string_view(marker).size()));
      } else {
        // For "<b>a </b>b" the word "**a" is already written and a space is pending. Writing the
        // marker straight to the output gives "**a** b" and leaves the space for the next word.
        write(marker);  // directly after the word that ended before a space
        line_width_ += static_cast<int>(std::string_view(marker).size());
      }
    }
    markers_.pop_back();
  }

  void text(std::string_view content) {
    for (std::size_t pos = 0; pos < content.size();) {
      std::size_t start = pos;
      char32_t cp = clipboard_core::next_code_point(content, pos);
      // Inside <pre>, spaces and tabs join the word like other characters, so a source line is
      // collected as one word and keeps its spacing.
      if (pre_depth_ > 0) {
        if (cp == '\n') {
          flush_word();
          hard_newline();
          continue;
        }
        // Dropped so that CR LF counts as one line end.
        if (cp == '\r') continue;
      } else if (is_ascii_space(cp)) {
        flush_word();
        pending_space_ = true;
        continue;
      }
      int width = column_width(cp);
      bool wide = width == 2 && pre_depth_ == 0;
      if (wide) flush_word();  // lines may break on either side of a wide character
      // Prints the waiting markers, outermost first, in the same word as the character they
      // precede, so a line cannot break between the two.
      while (open_markers_ < markers_.size()) {
        std::string_view marker = markers_[open_markers_++];
        append_to_word(marker, static_cast<int>(marker.size()));
      }
      append_to_word(content.substr(start, pos - start), width);
      if (wide) flush_word();
    }
  }

  void append_to_word(std::string_view piece, int width) {
    word_.append(piece);
    word_width_ += width;
  }

  // Takes the byte count as the width, so it suits ASCII words only.
  void push_word(std::string_view word) {
    append_to_word(word, static_cast<int>(word.size()));
    flush_word();
  }

  void block_break(int lines) {
    flush_word();
    // The larger request wins instead of the sum: the end of one paragraph and the start of the
    // next both ask for 2, and one blank line results.
    if (lines > pending_breaks_) pending_breaks_ = lines;
    pending_space_ = false;
  }

  // Writes pending line breaks and, on a fresh line, the prefix of the enclosing items and quotes.
  void begin_line_content() {
    if (pending_breaks_ > 0) {
      // Breaks before the first text are discarded, so the output does not start with blank lines.
      if (!out_.empty()) {
        for (int i = 0; i < pending_breaks_; ++i) write("\n");
        line_width_ = 0;
        line_has_content_ = false;
      }
      pending_breaks_ = 0;
      pending_space_ = false;
    }
    if (!line_has_content_) {
      std::string prefix;
      int width = 0;
      // Prefixes nest from the outside in: an item in a quote starts with "> * " and continues
      // with "> " and two spaces.
      for (Prefix& p : prefixes_) {
        prefix += p.used ? p.rest : p.first;
        p.used = true;
        width += p.width;
      }
      write(prefix);
      line_width_ = width;
      // Lets flush_word tell a line holding just a prefix from one that already has words.
      line_start_width_ = width;
      line_has_content_ = true;
      // A space that was due at a wrap is replaced by the line break.
      pending_space_ = false;
    }
  }

  void flush_word() {
    if (word_.empty()) return;
    std::size_t width = options_.width;
    if (line_has_content_ && pending_breaks_ == 0 && pre_depth_ == 0) {
      int needed = word_width_ + (pending_space_ ? 1 : 0);
      // At width 10, a line "aaaa bbbb" of 9 columns plus a space and "cc" would be 12, so "cc"
      // moves down; exactly 10 would fit. A line with only its prefix is not broken, since an
      // overlong word would leave that prefix alone on a line.
      if (line_width_ + needed > static_cast<int>(width) && line_width_ > line_start_width_) {
        write("\n");
        line_has_content_ = false;
        line_width_ = 0;
      }
    }
    begin_line_content();
    if (pending_space_) {
      write(" ");
      ++line_width_;
    }
    write(word_);
    line_width_ += word_width_;
    word_.clear();
    word_width_ = 0;
    pending_space_ = false;
  }

  void hard_newline() {
    // Comes first so that pending breaks are written and even an empty preformatted line carries
    // its quote or item prefix.
    begin_line_content();
    write("\n");
    line_has_content_ = false;
    line_width_ = 0;
  }

  // Appends to the text, keeping no more than the limit: white space past it is dropped, and
  // anything else past it fails, because the finished text could then only be longer.
  void write(std::string_view piece) {
    std::size_t end = content_end(piece);
    // With a limit of 5 and "abcd" written, "\n\n" does not fit and is dropped; the text may still
    // end there. Any visible character after that proves the text too long.
    if (end > 0 && (dropped_white_space_ || out_.size() + end > options_.max_bytes)) throw TextTooLong{};
    if (out_.size() + piece.size() <= options_.max_bytes) {
      out_.append(piece);
    } else {
      out_.append(piece.substr(0, end));
      dropped_white_space_ = true;
    }
  }

  // Held by reference, so the options must outlive the renderer.
  const RenderOptions& options_;
  std::vector<Frame> frames_;
  std::vector<Prefix> prefixes_;
  std::vector<std::size_t> lists_;  // indices of the open lists in frames_
  std::vector<std::size_t> rows_;   // indices of the open table rows in frames_
  int item_depth_ = 0;
  std::vector<std::string_view> markers_;
  // Count of markers_ already printed. Those at lower indices are open in the output, and the rest
  // wait for a visible character.
  std::size_t open_markers_ = 0;
  int pre_depth_ = 0;
  int pending_breaks_ = 0;
  bool pending_space_ = false;
  bool line_has_content_ = false;
  // Columns used on the current line, prefix included, without the unwritten word_.
  int line_width_ = 0;
  int line_start_width_ = 0;  // the prefix part of line_width_
  std::string word_;
  int word_width_ = 0;
  std::string out_;
  bool dropped_white_space_ = false;
};

// libxml2 checks each attribute of a tag against all earlier ones, so a tag with a hundred
// thousand attributes costs quadratic time. Tags are cut to their first attributes before
// parsing; the renderer reads only "alt" and "start", and real tags stay far below the cap.
constexpr std::size_t kMaxAttributes = 32;

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The input with every attribute after the first kMaxAttributes of a tag removed, or nothing
// when no tag has that many.
std::optional<std::string> cap_attributes(std::string_view html) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // html[0, copied) is in `out` already
  const std::size_t n = html.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    i = lt + 1;
    // A tag needs a letter right after "<", so closing tags, comments and a bare "<" are passed
    // over.
    if (!is_ascii_letter(html[i])) continue;
    while (i < n && !is_tag_space(html[i]) && html[i] != '>' && html[i] != '/') ++i;
    std::size_t count = 0, cut = 0;
    while (true) {
      while (i < n && (is_tag_space(html[i]) || html[i] == '/')) ++i;
      // Another "<" also ends the tag, so an unclosed one does not count the next tag's attributes
      // as its own.
      if (i >= n || html[i] == '>' || html[i] == '<') break;
      // Remembers where the 33rd attribute starts; what lies between there and the tag's end is
      // left out.
      if (++count == kMaxAttributes + 1) cut = i;
      while (i < n && !is_tag_space(html[i]) && html[i] != '=' && html[i] != '>') ++i;
      while (i < n && is_tag_space(html[i])) ++i;
      if (i < n && html[i] == '=') {
        ++i;
        while (i < n && is_tag_space(html[i])) ++i;
        if (i < n && (html[i] == '"' || html[i] == '\'')) {
          // A quoted value may contain spaces and ">", so the scan jumps to the matching quote, or
          // to the end of the input if there is none.
          std::size_t close = html.find(html[i], i + 1);
          i = close == std::string_view::npos ? n : close + 1;
        } else {
          while (i < n && !is_tag_space(html[i]) && html[i] != '>') ++i;
        }
      }
    }
    if (count > kMaxAttributes) {
      // The copy is made at the first oversized tag, so ordinary input is not duplicated.
      if (!out) {
        out.emplace();
        out->reserve(n);
      }
      out->append(html.substr(copied, cut - copied));
      copied = i;  // resume at the tag's end
    }
  }
  if (out) out->append(html.substr(copied));
  return out;
}

// These deleters release the document and the parser context on every return path, and when the
// renderer throws.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextFree {
  void operator()(htmlParserCtxt* context) const { htmlFreeParserCtxt(context); }
};

}  // namespace

Result<std::string> render_html(std::string_view html, const RenderOptions& options) {
  if (html.empty()) return std::string();
  // The parser takes the length as an int, so a longer input would not survive the cast below.
  if (html.size() > static_cast<std::size_t>(INT_MAX)) return fail(messages::kHtmlRender);
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });

  std::optional<std::string> capped = cap_attributes(html);
  // From here `html` points into `capped`, which therefore has to stay alive until parsing is
  // done.
  if (capped) html = *capped;

  std::unique_ptr<htmlParserCtxt, ContextFree> context(htmlNewParserCtxt());
  if (!context) return fail(messages::kHtmlRender);
  // Recovering, quiet, and never reaching the network; the document's own charset is ignored.
  constexpr int kOptions = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(
      htmlCtxtReadMemory(context.get(), html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", kOptions));
  if (!doc) return fail(messages::kHtmlRender);
  // A document without nodes counts as empty text, not as a failure.
  if (!doc->children) return std::string();
  try {
    Renderer renderer(options);
    renderer.render(doc->children);
    return renderer.take();
  } catch (const TextTooLong&) {
    return fail(messages::kTextTooLong);
  } catch (const std::bad_alloc&) {
    return fail(messages::kHtmlRender);
  }
}

}  // namespace rich_text
