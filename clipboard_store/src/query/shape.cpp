// What a validated history query is: its text's search form and phrases, and which of the
// store's indexes hold its filter.
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"
#include "plan.hpp"

namespace clipboard_store::query_plan {

namespace {

// The search text as a LIKE pattern in which "%", "_" and "\" stand only for themselves.
std::string contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// The search text as one FTS5 phrase: inside double quotes only '"' is special.
std::string match_phrase(std::string_view text) {
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// A long search text is proposed by a few windows of it rather than by every trigram: each
// term is looked up in every segment of the index, so a 300-character phrase cost 300 term
// lookups. A window of seven characters is looked for as its first and last trigram at most
// three trigrams apart, two terms for what a phrase needs five: any text holding the search text
// holds every window so (and a few others do), and the LIKE test then decides.
constexpr std::size_t kWindowedAbove = 12;  // characters
constexpr std::size_t kWindowChars = 7;

// Windows of the text at these fractions of it, all of which a text holding it holds.
std::string window_proposal(std::string_view text, std::initializer_list<double> at) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  auto chars = [&](std::size_t from, std::size_t to) { return text.substr(starts[from], starts[to] - starts[from]); };
  const std::size_t last = starts.size() - 1 - kWindowChars;  // where the last window starts
  std::string proposal;
  std::size_t previous = std::string::npos;
  for (const double fraction : at) {
    const auto first = static_cast<std::size_t>(fraction * static_cast<double>(last));
    if (first == previous) continue;
    previous = first;
    if (!proposal.empty()) proposal += " AND ";
    proposal += "NEAR(" + match_phrase(chars(first, first + 3)) + " " +
                match_phrase(chars(first + kWindowChars - 3, first + kWindowChars)) + ", " +
                std::to_string(kWindowChars - 4) + ")";
  }
  return proposal;
}

// The start, the middle and the end of the text.
std::string window_proposal(std::string_view text) { return window_proposal(text, {0, 0.5, 1}); }

// When those propose many rows (long texts holding each window somewhere), four windows more
// leave few of them to read and test: each row tested costs as much as a few windows looked up.
std::string refined_window_proposal(std::string_view text) {
  return window_proposal(text, {0, 1.0 / 6, 2.0 / 6, 0.5, 4.0 / 6, 5.0 / 6, 1});
}

// The long records are proposed by up to this many trigrams of the search text, spread over it
// from its first to its last; a long record holds most common ones, and the test decides.
constexpr std::size_t kLongProposalTrigrams = 8;

std::string long_records_proposal(std::string_view text) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  const std::size_t trigrams = starts.size() - 3;
  const std::size_t taken = std::min(kLongProposalTrigrams, trigrams);
  std::vector<std::string> terms;
  for (std::size_t k = 0; k < taken; ++k) {
    const std::size_t first = taken == 1 ? 0 : k * (trigrams - 1) / (taken - 1);
    std::string term = match_phrase(text.substr(starts[first], starts[first + 3] - starts[first]));
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  std::string proposal;
  for (const std::string& term : terms) proposal += (proposal.empty() ? "" : " AND ") + term;
  return proposal;
}

// The live records of a filter in page order, each as rowid, captured_at and id, read from an
// index that holds those keys (no record is read); "" for every record, deleted ones too
// (items_recency); none when the filter, source and device combine so that no index holds them.
std::optional<std::string> live_records_in_page_order(const std::string& filter, bool group_members, bool unusual,
                                                      bool has_source, bool has_device) {
  if (unusual || (filter != "all") + has_source + has_device > 1) return std::nullopt;
  if (group_members) {
    return "SELECT item_rowid,item_at,item_id FROM group_order WHERE group_id=?1 ORDER BY item_at DESC,item_id DESC";
  }
  const std::string keys = "SELECT rowid,captured_at,id FROM items INDEXED BY ";
  const std::string order = " ORDER BY captured_at DESC,id DESC";
  if (filter == "saved") return keys + "items_favorite_recency WHERE deleted_at IS NULL AND favorite=1" + order;
  if (filter == "image" || filter == "link")
    return keys + "items_kind_recency WHERE deleted_at IS NULL AND kind=?1" + order;
  if (has_source) return keys + "items_source_recency WHERE deleted_at IS NULL AND source_id=?4" + order;
  if (has_device) return keys + "items_device_recency WHERE deleted_at IS NULL AND device=?5" + order;
  return std::string();
}

// The filter's row of the counts table, or none when the filter, source and device combine
// otherwise.
std::optional<CountKey> count_key(const std::string& filter, bool group, const std::optional<std::string>& source,
                                  const std::optional<std::string>& device) {
  if (source && device) return std::nullopt;
  if (source || device) {
    if (filter != "all") return std::nullopt;
    return source ? CountKey{"source", *source} : CountKey{"device", *device};
  }
  if (group) return CountKey{"group", filter};
  if (filter == "all" || filter == "saved") return CountKey{filter, ""};
  return CountKey{"kind", filter};
}

}  // namespace

bool is_builtin_filter(std::string_view filter) {
  return filter == "all" || filter == "saved" || filter == "image" || filter == "link";
}

SearchForm search_form(std::string_view text) {
  if (text.empty()) return SearchForm::kNone;
  if (text.find('\0') != std::string_view::npos || !clipboard_core::is_valid_utf8(text)) {
    return SearchForm::kGeneral;
  }
  return code_points(text) >= 3 ? SearchForm::kTrigram : SearchForm::kShort;
}

QueryShape shape_query(const clipboard_core::HistoryQuery& query, bool unusual, std::uint64_t page_size) {
  QueryShape shape;
  const std::string& filter = query.filter;
  shape.filter = filter;
  shape.unusual = unusual;
  shape.page_size = page_size;
  shape.rows = static_cast<std::int64_t>(page_size) + 1;
  shape.has_source = query.source.has_value();
  shape.has_device = query.device.has_value();

  // The filter as its own index can serve it. The general test also lets a record whose kind
  // is named like the filter, or a link to a group with a built-in filter's name, through;
  // neither is ever written by this program, so they are looked for (through indexes) and the
  // general test is used only when one exists.
  if (unusual) {
    shape.filter_clause =
        "\nAND (?1='all' OR (?1='saved' AND favorite=1) OR kind=?1"
        "\nOR EXISTS(SELECT 1 FROM item_groups m WHERE m.group_id=?1 AND m.item_id=items.id))";
  } else if (filter == "saved") {
    shape.filter_clause = "\nAND favorite=1";
  } else if (filter == "image" || filter == "link") {
    shape.filter_clause = "\nAND kind=?1";
  } else if (!is_builtin_filter(filter)) {
    shape.filter_clause = "\nAND items.id IN (SELECT item_id FROM item_groups WHERE group_id=?1)";
    shape.group_members = true;
  }

  const std::string text(clipboard_core::trim_white_space(query.text));
  shape.form = search_form(text);
  shape.windowed = shape.form == SearchForm::kTrigram && code_points(text) > kWindowedAbove;
  // A group's members are counted, looked up and walked in capture order from its live
  // members' range of group_order rather than through a list of their ids built first.
  shape.rows_from = shape.group_members ? "group_order g CROSS JOIN items ON items.rowid=g.item_rowid" : "items";
  shape.rows_filter = shape.group_members ? "\nAND g.group_id=?1" : shape.filter_clause;

  shape.indexed = shape.form == SearchForm::kTrigram || shape.form == SearchForm::kShort;
  shape.unfiltered = shape.filter_clause.empty() && !shape.has_source && !shape.has_device;
  shape.exact = shape.indexed && !shape.windowed;
  if (shape.exact) {
    shape.live_walk =
        live_records_in_page_order(filter, shape.group_members, unusual, shape.has_source, shape.has_device);
  }
  shape.count_key = count_key(filter, shape.group_members, query.source, query.device);
  return shape;
}

QueryParams query_params(const clipboard_core::HistoryQuery& query, const QueryShape& shape) {
  QueryParams params;
  params.filter = query.filter;
  params.text = std::string(clipboard_core::trim_white_space(query.text));
  params.pattern = contains_pattern(params.text);
  params.source = query.source;
  params.device = query.device;
  params.cursor_at = query.before ? query.before->captured_at : std::numeric_limits<std::int64_t>::max();
  params.cursor_id = query.before ? query.before->id : std::string();
  params.rows = shape.rows;
  params.phrase = match_phrase(params.text);
  if (shape.form == SearchForm::kTrigram) {
    params.long_phrase = long_records_proposal(params.text);
    params.long_tested = code_points(params.text) > 3;
  }
  if (shape.windowed) {
    params.phrase = window_proposal(params.text);
    params.refined_phrase = refined_window_proposal(params.text);
  }
  return params;
}

}  // namespace clipboard_store::query_plan
