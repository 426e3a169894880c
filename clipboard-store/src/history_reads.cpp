// The store's reads: the paged and searched history list, one record in full, its formats and
// image bytes, and the device and source facets. Live records only; nothing here writes.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"
#include "clipboard_store/item_rows.hpp"
#include "clipboard_store/store.hpp"
#include "rowid_set.hpp"

namespace clipboard_store {

using clipboard_core::ClipboardItem;
using clipboard_core::fail;
using clipboard_core::HistoryCursor;
using clipboard_core::HistoryPage;
using clipboard_core::HistoryQuery;

namespace {

constexpr std::size_t kMaxSearchBytes = 1024;
constexpr std::uint64_t kDefaultPageSize = 60;
constexpr std::uint64_t kMaxPageSize = 100;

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
constexpr std::size_t kRefinedAbove = 32;
std::string refined_window_proposal(std::string_view text) {
  return window_proposal(text, {0, 1.0 / 6, 2.0 / 6, 0.5, 4.0 / 6, 5.0 / 6, 1});
}

bool is_builtin_filter(std::string_view filter) {
  return filter == "all" || filter == "saved" || filter == "image" || filter == "link";
}

// How the search text is matched. Every form gives exactly the rows of the plain LIKE test
// ("contains the text; ASCII letters in either case"), but reaches them differently:
//   kTrigram  3 or more characters: the trigram index decides (a long text's windows only
//             propose rows, and the LIKE test decides);
//   kShort    1 or 2 characters, too short for a trigram: the index of single characters and
//             pairs decides;
//   kGeneral  text the indexes cannot be trusted with (a NUL inside): the test on every row
//             of the full-text tables, as the LIKE operator sees them.
enum class SearchForm { kNone, kTrigram, kShort, kGeneral };

SearchForm search_form(std::string_view text) {
  if (text.empty()) return SearchForm::kNone;
  if (text.find('\0') != std::string_view::npos || !clipboard_core::is_valid_utf8(text)) {
    return SearchForm::kGeneral;
  }
  return code_points(text) >= 3 ? SearchForm::kTrigram : SearchForm::kShort;
}

// The full-text table that serves a form: one entry per record (its text, source, device and
// recognised text, read as LIKE reads them).
std::string index_table(SearchForm form) { return form == SearchForm::kShort ? "search_short" : "search_trigram"; }

// The rows of that table holding the phrase bound at `phrase`.
std::string index_rows(SearchForm form, const char* phrase = "?9") {
  const std::string t = index_table(form);
  return "SELECT rowid FROM " + t + " WHERE " + t + " MATCH " + phrase;
}

// How many of the rows the index holds for the phrase at ?9 the set bound at ?18 holds (or,
// `outside`, does not), counted inside the engine in one pass over the index.
std::string index_count_in_set(SearchForm form, bool outside) {
  const std::string t = index_table(form);
  return "SELECT count(*) FROM " + t + " WHERE " + t + " MATCH ?9 AND " + (outside ? "NOT " : "") +
         "rowid_in_set(?18,rowid)";
}

// The WHERE condition of a query, with ?1 filter, ?2 trimmed text, ?3 pattern, ?4 source, ?5
// device and ?9 the full-text phrase. `walk` keeps the search's IN lists from being used to
// look rows up, so the plan walks an index (in page order, or the filter's) and tests each row.
// `exact`: the index answers the LIKE test itself, so a row it proposes is not tested again
// (every search but a long text's windows).
std::string condition(std::string_view filter_clause, SearchForm form, bool has_source,
                      bool has_device, bool walk, bool exact) {
  std::string sql = "deleted_at IS NULL";
  sql += filter_clause;
  switch (form) {
    case SearchForm::kNone:
      break;
    case SearchForm::kTrigram:
    case SearchForm::kShort: {
      const std::string own_text =
          "items.text LIKE ?3 ESCAPE '\\' OR items.source LIKE ?3 ESCAPE '\\' OR items.device LIKE ?3 "
          "ESCAPE '\\'";
      const std::string ocr_text =
          "EXISTS(SELECT 1 FROM item_ocr o WHERE o.item_id=items.id AND o.text LIKE ?3 ESCAPE '\\')";
      if (walk) {
        // Only rows whose own text does not match look at their recognised text, one lookup
        // each; a list of every matching recognised text would be built first.
        sql += "\nAND (" + own_text + " OR " + ocr_text + ")";
        break;
      }
      sql += "\nAND items.rowid IN (" + index_rows(form) + ")";
      if (!exact) sql += "\nAND (" + own_text + " OR " + ocr_text + ")";
      break;
    }
    case SearchForm::kGeneral:
      sql +=
          "\nAND (?2='' OR items.rowid IN ("
          "\nSELECT rowid FROM items_fts WHERE text LIKE ?3 ESCAPE '\\' OR source LIKE ?3 ESCAPE "
          "'\\' OR device LIKE ?3 ESCAPE '\\'"
          "\n) OR items.id IN (SELECT item_id FROM item_ocr WHERE item_ocr.rowid IN (SELECT rowid "
          "FROM ocr_fts WHERE text LIKE ?3 ESCAPE '\\')))";
      break;
  }
  if (has_source) sql += "\nAND source_id=?4";
  if (has_device) sql += "\nAND device=?5";
  return sql;
}

// The parameters of a query, bound by number; a statement takes those it uses.
struct QueryParams {
  std::string filter;
  std::string text;
  std::string pattern;
  std::optional<std::string> source;
  std::optional<std::string> device;
  std::int64_t cursor_at = 0;
  std::string cursor_id;
  std::int64_t rows = 0;
  std::string phrase;
  std::string count_facet;      // the filter's row of live_counts
  std::string count_value;
  std::string proposed;    // rowids as a JSON array
  std::string page_rows;   // ... and those of the page
  std::string refined_phrase;  // a long text's proposal with more windows
  const RowidSet* rowid_set = nullptr;
};

Status bind_params(sql::Statement& stmt, const QueryParams& p) {
  const int count = sqlite3_bind_parameter_count(stmt.handle());
  Status status;
  auto bind = [&](int index, const auto& value) {
    if (status && index <= count) status = stmt.bind(index, value);
  };
  bind(1, p.filter);
  bind(2, p.text);
  bind(3, p.pattern);
  bind(4, p.source);
  bind(5, p.device);
  bind(6, p.cursor_at);
  bind(7, p.cursor_id);
  bind(8, p.rows);
  bind(9, p.phrase);
  bind(12, p.count_facet);
  bind(13, p.count_value);
  bind(15, p.proposed);
  bind(16, p.page_rows);
  bind(17, p.refined_phrase);
  if (status && 18 <= count) status = bind_rowid_set(stmt.handle(), 18, p.rowid_set);
  return status;
}

// Counts of the unfiltered search that the index answers alone: every indexed row holding the
// text, less the soft-deleted ones.
std::string index_count(SearchForm form) { return "SELECT count(*) FROM (" + index_rows(form) + ")"; }

std::string json_array(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::int64_t value : values) {
    if (out.size() > 1) out += ',';
    out += std::to_string(value);
  }
  return out + "]";
}

// Proposed rows looked up one by one rather than met with the filter's records in page order:
// always this many, and up to a share of sqrt(rows × records).
constexpr std::int64_t kLookedUpAtLeast = 32;
constexpr std::int64_t kLookupShare = 4;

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
  if (filter == "image" || filter == "link") return keys + "items_kind_recency WHERE deleted_at IS NULL AND kind=?1" + order;
  if (has_source) return keys + "items_source_recency WHERE deleted_at IS NULL AND source_id=?4" + order;
  if (has_device) return keys + "items_device_recency WHERE deleted_at IS NULL AND device=?5" + order;
  return std::string();
}

// Looking one row up in a full-text index (every segment searched for the phrase) costs about
// as much as testing this many of its rows against a set while counting them.
constexpr std::int64_t kLookupCostsRows = 16384;

// Above this many rows proposed by the index, a filtered count tests the filter's rows one by
// one instead of looking every proposed row up.
constexpr std::int64_t kManyCandidates = 4096;

// The live records of a filter that the counts table holds (see live_counts in the schema):
// facet and value of its row, or none when the filter, source and device combine otherwise.
struct CountKey {
  std::string facet;
  std::string value;
};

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

Result<sql::Statement*> Store::cached_statement(const std::string& sql) {
  auto found = statements_->find(sql);
  if (found == statements_->end()) {
    auto prepared = db_.prepare(sql);
    if (!prepared) return prepared.error();
    found = statements_->emplace(sql, std::move(prepared.value())).first;
  }
  if (auto reset = found->second.reset(); !reset) return reset.error();
  return &found->second;
}

namespace {

// A cached statement left stepping would keep its read transaction open: reset it on every
// way out.
class ResetOnExit {
 public:
  explicit ResetOnExit(sql::Statement* stmt) : stmt_(stmt) {}
  ~ResetOnExit() { (void)stmt_->reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sql::Statement* stmt_;
};

Result<std::int64_t> run_count(Result<sql::Statement*> stmt, const QueryParams& params) {
  if (!stmt) return stmt.error();
  sql::Statement& count = **stmt;
  ResetOnExit done(&count);
  if (auto bound = bind_params(count, params); !bound) return bound.error();
  auto row = count.step();
  if (!row) return row.error();
  if (!*row) return fail(clipboard_core::ErrorCode::kNoRows, std::string(sql::kNoRowsMessage));
  return count.int64(0);
}

// Every value of the statement's first column, as rowids.
Result<std::vector<std::int64_t>> run_rowids(Result<sql::Statement*> stmt, const QueryParams& params) {
  if (!stmt) return stmt.error();
  sql::Statement& rows = **stmt;
  ResetOnExit done(&rows);
  if (auto bound = bind_params(rows, params); !bound) return bound.error();
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = rows.step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(sqlite3_column_int64(rows.handle(), 0));
  }
}

// Binds the statement and calls `on_row` with it for each row until it answers false or the
// rows end.
template <typename OnRow>
Status each_row(Result<sql::Statement*> stmt, const QueryParams& params, OnRow&& on_row) {
  if (!stmt) return stmt.error();
  sql::Statement& rows = **stmt;
  ResetOnExit done(&rows);
  if (auto bound = bind_params(rows, params); !bound) return bound.error();
  for (;;) {
    auto row = rows.step();
    if (!row) return row.error();
    if (!*row || !on_row(rows)) return {};
  }
}

// Steps a page's statement (a page and one rows at most) into the page: the total, the
// records, and the cursor after them when there are more.
Result<HistoryPage> read_page(sql::Statement& page, const QueryParams& params, std::uint64_t total,
                              std::uint64_t page_size) {
  ResetOnExit done(&page);
  if (auto bound = bind_params(page, params); !bound) return bound.error();
  HistoryPage result;
  result.total = total;
  for (;;) {
    auto row = page.step();
    if (!row) return row.error();
    if (!*row) break;
    auto item = map_item(page);
    if (!item) return item.error();
    result.items.push_back(std::move(item.value()));
  }
  if (result.items.size() > page_size) {
    result.items.pop_back();
    const ClipboardItem& last = result.items.back();
    result.next_cursor = HistoryCursor{last.captured_at, last.id};
  }
  return result;
}

}  // namespace

Result<HistoryPage> Store::query(const HistoryQuery& query) {
  // 1. The filter comes first, so a bad filter wins over a long text.
  const bool builtin = is_builtin_filter(query.filter);
  if (!builtin) {
    auto group = db_.query_flag("SELECT EXISTS(SELECT 1 FROM groups WHERE id=?1)", query.filter);
    if (!group) return group.error();
    if (!*group) return fail("Unknown filter");
  }
  // 2. Measured before trimming.
  if (query.text.size() > kMaxSearchBytes) return fail("Search is too long");
  // 3.
  std::uint64_t page_size = query.limit.value_or(kDefaultPageSize);
  if (page_size == 0) page_size = 1;
  if (page_size > kMaxPageSize) page_size = kMaxPageSize;

  QueryParams params;
  params.filter = query.filter;
  params.text = std::string(clipboard_core::trim_white_space(query.text));
  params.pattern = contains_pattern(params.text);
  params.source = query.source;
  params.device = query.device;
  params.cursor_at = query.before ? query.before->captured_at
                                  : std::numeric_limits<std::int64_t>::max();
  params.cursor_id = query.before ? query.before->id : std::string();
  params.rows = static_cast<std::int64_t>(page_size) + 1;
  params.phrase = match_phrase(params.text);

  // The filter as its own index can serve it. The general test also lets a record whose kind
  // is named like the filter, or a link to a group with a built-in filter's name, through;
  // neither is ever written by this program, so they are looked for (through indexes) and the
  // general test is used only when one exists.
  std::string filter_clause;
  bool group_members = false;  // the filter is a group's member list
  bool unusual = false;
  {
    const std::string& filter = query.filter;
    if (filter != "all" && filter != "image" && filter != "link") {
      auto kind = db_.query_flag(
          "SELECT EXISTS(SELECT 1 FROM items WHERE kind=?1 AND deleted_at IS NULL)",
                         filter);
      if (!kind) return kind.error();
      unusual = *kind;
    }
    if (!unusual && builtin && filter != "all") {
      auto link = db_.query_flag("SELECT EXISTS(SELECT 1 FROM item_groups WHERE group_id=?1)", filter);
      if (!link) return link.error();
      unusual = *link;
    }
    if (unusual) {
      filter_clause =
          "\nAND (?1='all' OR (?1='saved' AND favorite=1) OR kind=?1"
          "\nOR EXISTS(SELECT 1 FROM item_groups m WHERE m.group_id=?1 AND m.item_id=items.id))";
    } else if (filter == "saved") {
      filter_clause = "\nAND favorite=1";
    } else if (filter == "image" || filter == "link") {
      filter_clause = "\nAND kind=?1";
    } else if (!builtin) {
      filter_clause = "\nAND items.id IN (SELECT item_id FROM item_groups WHERE group_id=?1)";
      group_members = true;
    }
  }

  const SearchForm form = search_form(params.text);
  // Its windows only propose rows, so a long text's total is not the index's count.
  const bool windowed = form == SearchForm::kTrigram && code_points(params.text) > kWindowedAbove;
  if (windowed) {
    params.phrase = window_proposal(params.text);
    params.refined_phrase = refined_window_proposal(params.text);
  }
  // A group's members are counted, looked up and walked in capture order from its live
  // members' range of group_order rather than through a list of their ids built first.
  const std::string rows_from =
      group_members ? "group_order g CROSS JOIN items ON items.rowid=g.item_rowid" : "items";
  const std::string rows_filter = group_members ? "\nAND g.group_id=?1" : filter_clause;

  const bool has_source = query.source.has_value();
  const bool has_device = query.device.has_value();

  // 8. The total ignores the cursor.
  const bool indexed = form == SearchForm::kTrigram || form == SearchForm::kShort;
  const bool unfiltered = filter_clause.empty() && !has_source && !has_device;
  Result<std::int64_t> total = std::int64_t{0};
  bool many_candidates = false;  // a filtered search whose index proposes many rows
  // The index alone decides "contains the text, ASCII letters in either case".
  const bool exact = indexed && !windowed;
  // The highest rowid: what looking rows up is weighed against, walking the history.
  std::int64_t records = 0;
  if (indexed) {
    auto highest = db_.query_row("SELECT COALESCE(MAX(rowid),0) FROM items");
    if (!highest) return highest.error();
    auto highest_rowid = highest->int64(0);
    if (!highest_rowid) return highest_rowid.error();
    records = *highest_rowid;
  }

  // The page's records in full, from their rowids (at most a page and one), newest first.
  auto page_of = [&](const std::vector<std::int64_t>& page_rows, std::uint64_t total) -> Result<HistoryPage> {
    params.page_rows = json_array(page_rows);
    auto rows = cached_statement("SELECT id,substr(text,1,240)," + std::string(kItemColumnsAfterText) +
                                 " FROM items LEFT JOIN item_assets ON item_assets.item_id=items.id WHERE "
                                 "items.rowid IN (SELECT value FROM json_each(?16)) ORDER BY captured_at DESC,id DESC");
    if (!rows) return rows.error();
    return read_page(**rows, params, total, page_size);
  };

  // Reading each index once. Every way below reads an index again for the count, for the
  // filter's candidates and for the page (each a full lookup over every segment), and looks
  // records up, which reads past their text to their keys: for a record of 100 KiB, its whole
  // overflow chain (the keys table spares the unfiltered search that). When the index decides
  // alone, the proposed rows are met with the live records of the filter in page order, read
  // from an index that holds their keys; else (or when very few are proposed) the proposed rows
  // themselves are looked up and tested.
  const std::optional<std::string> live_walk =
      exact ? live_records_in_page_order(query.filter, group_members, unusual, has_source, has_device)
            : std::nullopt;
  if (form == SearchForm::kTrigram || (form == SearchForm::kShort && live_walk)) {
    // Looking the proposed rows up reads each record past its whole text (an unfiltered search
    // reads their keys from the keys table instead, a page each at most); meeting them with
    // the filter's records in page order reads an index entry for each record walked, about
    // records / proposed × rows of them. Up to about a quarter of sqrt(rows × records) proposed
    // rows (several hundred at 100,000 records) the lookups cost less. Without such a walk,
    // lookups pay up to where walking the history in page order below costs the same (total² =
    // rows × records). Past kManyCandidates, the ways below serve better.
    const auto balance = static_cast<std::int64_t>(
        std::sqrt(static_cast<double>(params.rows) * static_cast<double>(std::max<std::int64_t>(records, 1))));
    const std::int64_t looked_up_at_most = !exact    ? kManyCandidates
                                           : live_walk ? std::max(kLookedUpAtLeast, balance / kLookupShare)
                                                       : std::min(kManyCandidates, balance);
    const std::string limit = " LIMIT " + std::to_string(kManyCandidates + 1);
    auto proposed = run_rowids(cached_statement(index_rows(form) + limit), params);
    if (!proposed) return proposed.error();
    if (windowed && proposed->size() > kRefinedAbove) {
      proposed = run_rowids(cached_statement(index_rows(form, "?17") + limit), params);
      if (!proposed) return proposed.error();
    }
    // In rowid order, each once: one entry per record.
    const bool is_few = static_cast<std::int64_t>(proposed->size()) <= kManyCandidates;

    std::uint64_t total = 0;
    std::vector<std::int64_t> page_rows;
    auto before_cursor = [&](std::int64_t at, std::string_view id) {
      return at < params.cursor_at || (at == params.cursor_at && id < params.cursor_id);
    };
    const auto count = static_cast<std::int64_t>(proposed->size());
    if (is_few && live_walk && count > looked_up_at_most) {
      const std::size_t rows = static_cast<std::size_t>(params.rows);
      const RowidSet matching(*proposed);
      if (live_walk->empty()) {
        // Every record, deleted ones too, in page order from the cursor: the few soft-deleted
        // ones are left out by their own index.
        auto deleted = run_rowids(
            cached_statement("SELECT rowid FROM items INDEXED BY items_deleted WHERE deleted_at IS NOT NULL"), params);
        if (!deleted) return deleted.error();
        std::sort(deleted->begin(), deleted->end());
        total = proposed->size();
        for (std::int64_t r : *deleted) total -= matching.contains(r) ? 1 : 0;
        auto walked = each_row(
            cached_statement("SELECT rowid FROM items INDEXED BY items_recency WHERE (captured_at,id)<(?6,?7) "
                             "ORDER BY captured_at DESC,id DESC"),
            params, [&](const sql::Statement& stmt) {
              const std::int64_t r = sqlite3_column_int64(stmt.handle(), 0);
              if (matching.contains(r) && !std::binary_search(deleted->begin(), deleted->end(), r)) {
                page_rows.push_back(r);
              }
              return page_rows.size() < rows;
            });
        if (!walked) return walked.error();
      } else {
        // The filter's live records, all of them for the total, keys read from its index.
        auto walked = each_row(cached_statement(*live_walk), params, [&](const sql::Statement& stmt) {
          const std::int64_t r = sqlite3_column_int64(stmt.handle(), 0);
          if (!matching.contains(r)) return true;
          ++total;
          if (page_rows.size() < rows) {
            const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), 2));
            const std::string_view key(id != nullptr ? id : "",
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), 2)));
            if (before_cursor(sqlite3_column_int64(stmt.handle(), 1), key)) page_rows.push_back(r);
          }
          return true;
        });
        if (!walked) return walked.error();
      }
      return page_of(page_rows, total);
    }
    if (is_few && count <= looked_up_at_most) {
      params.proposed = json_array(*proposed);
      // Any record holding the search text is proposed, so among these rows the LIKE test
      // (unless the index decides) alone says which match.
      struct Key {
        std::int64_t at;
        std::string id;
        std::int64_t rowid;
      };
      std::vector<Key> matches;
      Status failed;
      // Reading a record's keys reads each overflow page of its text first (they come after it),
      // so an unfiltered search proposing more than a page reads them from the keys table, and
      // the few soft-deleted records from their index. A page's worth are read in full for the
      // page anyway, and reading their records here first costs nothing more.
      const std::string looked_up =
          live_walk && live_walk->empty() && count > params.rows
              ? "SELECT captured_at,id,item_rowid FROM item_keys WHERE item_rowid IN (SELECT value FROM json_each(?15)) "
                "AND item_rowid NOT IN (SELECT rowid FROM items INDEXED BY items_deleted WHERE deleted_at IS NOT NULL)"
              : "SELECT captured_at,id,items.rowid FROM items WHERE items.rowid IN (SELECT value FROM json_each(?15)) AND " +
                    condition(filter_clause, exact ? SearchForm::kNone : SearchForm::kTrigram, has_source, has_device,
                              true, exact);
      auto keys = each_row(
          cached_statement(looked_up),
          params, [&](const sql::Statement& stmt) {
            auto id = stmt.raw_text(1);
            if (!id) {
              failed = id.error();
              return false;
            }
            matches.push_back(
                {sqlite3_column_int64(stmt.handle(), 0), std::move(id.value()), sqlite3_column_int64(stmt.handle(), 2)});
            return true;
          });
      if (!keys) return keys.error();
      if (!failed) return failed.error();
      total = matches.size();
      // Newest first, and only those before the cursor (the total ignores it).
      std::erase_if(matches, [&](const Key& k) { return !before_cursor(k.at, k.id); });
      std::sort(matches.begin(), matches.end(),
                [](const Key& a, const Key& b) { return a.at != b.at ? a.at > b.at : a.id > b.id; });
      if (matches.size() > static_cast<std::size_t>(params.rows)) matches.resize(static_cast<std::size_t>(params.rows));
      for (const Key& k : matches) page_rows.push_back(k.rowid);
      return page_of(page_rows, total);
    }
  }

  if (exact && unfiltered) {
    // Every indexed row holding the text, less the soft-deleted ones. Listing every row the
    // index holds for a common text to meet those with cost half a second at 1,000,000 records:
    // a few are each looked up in the index instead, many are left out in the same pass.
    auto deleted = run_rowids(
        cached_statement("SELECT rowid FROM items INDEXED BY items_deleted WHERE deleted_at IS NOT NULL"), params);
    if (!deleted) return deleted.error();
    if (static_cast<std::int64_t>(deleted->size()) * kLookupCostsRows <= records) {
      total = run_count(cached_statement(index_count(form)), params);
      if (!total) return total.error();
      if (!deleted->empty()) {
        const std::string t = index_table(form);
        auto matching_deleted = run_count(
            cached_statement("SELECT count(*) FROM items INDEXED BY items_deleted WHERE deleted_at IS NOT NULL AND "
                             "EXISTS(SELECT 1 FROM " + t + " WHERE " + t + " MATCH ?9 AND rowid=items.rowid)"),
            params);
        if (!matching_deleted) return matching_deleted.error();
        *total -= *matching_deleted;
      }
    } else {
      const RowidSet deleted_set(std::move(deleted.value()));
      params.rowid_set = &deleted_set;
      total = run_count(cached_statement(index_count_in_set(form, true)), params);
      params.rowid_set = nullptr;
      if (!total) return total.error();
    }
  } else if (const auto key = count_key(query.filter, group_members, query.source, query.device);
             form == SearchForm::kNone && !unusual && key) {
    // The counts table answers in a row (a source's names in a few).
    params.count_facet = key->facet;
    params.count_value = key->value;
    total = run_count(
        cached_statement("SELECT COALESCE(sum(n),0) FROM live_counts WHERE facet=?12 AND value=?13"), params);
    if (!total) return total.error();
  } else {
    // A filter over many candidates: test the filter's own rows rather than look up every
    // candidate (a common word among the favourites).
    if (indexed && !unfiltered) {
      auto candidates = run_count(cached_statement("SELECT count(*) FROM (" + index_rows(form) + " LIMIT " +
                                                   std::to_string(kManyCandidates + 1) + ")"),
                                  params);
      if (!candidates) return candidates.error();
      many_candidates = *candidates > kManyCandidates;
    }
    if (exact && many_candidates && !unusual) {
      // The index decides alone: meet its rows with the filter's live records, both read from
      // indexes, rather than look up or test each record.
      std::string narrowing;
      if (has_source) narrowing += " AND source_id=?4";
      if (has_device) narrowing += " AND device=?5";
      const std::string filter_rows =
          !group_members ? "SELECT rowid FROM items WHERE deleted_at IS NULL" + filter_clause + narrowing
          : narrowing.empty()
              ? std::string("SELECT g.item_rowid FROM group_order g WHERE g.group_id=?1")
              : "SELECT items.rowid FROM " + rows_from + " WHERE g.group_id=?1" + narrowing;
      auto rowids = run_rowids(cached_statement(filter_rows), params);
      if (!rowids) return rowids.error();
      const RowidSet live(std::move(rowids.value()));
      params.rowid_set = &live;
      total = run_count(cached_statement(index_count_in_set(form, false)), params);
      params.rowid_set = nullptr;
      if (!total) return total.error();
    } else {
      total = run_count(cached_statement("SELECT COUNT(*) FROM " + rows_from + " WHERE " +
                                         condition(rows_filter, form, has_source, has_device,
                                                   many_candidates, exact)),
                        params);
      if (!total) return total.error();
    }
  }

  // 9. Few matches (of a search or a group): look them up and sort them. Many: walk the
  // history in page order, where the page fills long before the end. The two cost the same
  // near total² = rows per page × records.
  // Looking the matches up costs as many rows as the index proposes, however few pass the
  // filter.
  bool walk = !indexed || many_candidates;
  if (!walk) {
    const double matches = static_cast<double>(*total);
    walk = matches * matches > static_cast<double>(params.rows) * static_cast<double>(records);
  }
  const std::string columns = "SELECT id,substr(text,1,240)," + std::string(kItemColumnsAfterText) +
                              " FROM items LEFT JOIN item_assets ON item_assets.item_id=items.id WHERE ";
  // Members of a group looked up with many candidates test each member rather than list every
  // candidate first.
  const std::string matching =
      condition(walk && !group_members ? filter_clause : rows_filter, form, has_source, has_device,
                walk || many_candidates, exact) +
      (walk && group_members ? "\n            AND (g.item_at,g.item_id)<(?6,?7)"
                             : "\n            AND (captured_at,id)<(?6,?7)");
  // A group is walked through its members in capture order.
  const std::string group_columns =
      "SELECT id,substr(text,1,240)," + std::string(kItemColumnsAfterText) + " FROM " + rows_from +
      " LEFT JOIN item_assets ON item_assets.item_id=items.id WHERE ";
  auto prepared = cached_statement(
      walk && group_members ? group_columns + matching + " ORDER BY g.item_at DESC,g.item_id DESC LIMIT ?8"
      : walk ? columns + matching + " ORDER BY captured_at DESC,id DESC LIMIT ?8"
           // The matches are put in order by their keys alone (the unary plus keeps the order
           // from being read off an index, which would walk the whole history for a few of
           // them); only the page's rows are then read in full.
           : columns + "items.rowid IN (SELECT items.rowid FROM " + rows_from + " WHERE " + matching +
                 " ORDER BY +captured_at DESC,id DESC LIMIT ?8) ORDER BY +captured_at DESC,id DESC");
  if (!prepared) return prepared.error();
  // 10.
  return read_page(**prepared, params, static_cast<std::uint64_t>(*total), page_size);
}

Result<ClipboardItem> Store::get(std::string_view id) {
  auto item = read_live_item(db_, id);
  if (!item) return fail("Record no longer exists");
  auto recognised = ocr(id);
  if (!recognised) return recognised.error();
  // A result of another engine version counts as absent until it is recognised again.
  if (*recognised && (*recognised)->engine_version == kOcrEngineVersion) {
    item->ocr = std::move(**recognised);
  }
  auto edits = db_.query(
      "SELECT original_text,edited_at,undo_until FROM item_edits WHERE item_id=?1", id);
  if (!edits) return edits.error();
  auto row = edits->step();
  if (!row) return row.error();
  if (*row) {
    auto original = edits->text(0);
    if (!original) return original.error();
    auto edited = edits->optional_int64(1);
    if (!edited) return edited.error();
    auto until = edits->optional_int64(2);
    if (!until) return until.error();
    item->original_text = std::move(original.value());
    item->edited_at = *edited;
    item->edit_undo_until = *until;
  }
  return item;
}

Result<clipboard_core::FormatMap> Store::formats(std::string_view id) {
  return read_live_formats(db_, id);
}

Result<std::vector<std::uint8_t>> Store::image_bytes(std::string_view id, bool thumbnail) {
  const std::string column = thumbnail ? "thumbnail" : "png";
  auto row = db_.query_row("SELECT " + column +
                               " FROM item_assets WHERE item_id=?1 AND EXISTS(SELECT 1 FROM items "
                               "WHERE id=?1 AND deleted_at IS NULL)",
                           id);
  if (!row) return fail("图片已不存在，请刷新历史");
  auto bytes = row->blob(0);
  if (!bytes) return fail("图片已不存在，请刷新历史");
  return bytes;
}

Result<std::vector<clipboard_core::SourceDevice>> Store::devices(std::string_view local_device) {
  // The same rows as grouping the live records by device, read from the counts table.
  auto prepared = cached_statement(
      "SELECT value,n FROM live_counts WHERE facet='device' AND n>0 ORDER BY n DESC,value");
  if (!prepared) return prepared.error();
  sql::Statement* stmt = *prepared;
  ResetOnExit done(stmt);
  std::vector<clipboard_core::SourceDevice> devices;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    // Compared as stored: a repaired text would make another device look local.
    auto raw = stmt->raw_text(0);
    if (!raw) return raw.error();
    auto name = stmt->text(0);
    if (!name) return name.error();
    auto count = stmt->uint64(1);
    if (!count) return count.error();
    devices.push_back({std::move(name.value()), *count, *raw == local_device});
  }
  return devices;
}

Result<std::vector<clipboard_core::SourceApp>> Store::sources() {
  // Grouping by application from the counts, which keep each name an application was seen
  // under; the facet shows the greatest, as grouping the records would.
  auto prepared = cached_statement(
      "SELECT value,max(name),sum(n) AS total FROM live_counts WHERE facet='source' AND n>0"
      " GROUP BY value ORDER BY total DESC,value");
  if (!prepared) return prepared.error();
  sql::Statement* stmt = *prepared;
  ResetOnExit done(stmt);
  std::vector<clipboard_core::SourceApp> sources;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return id.error();
    auto name = stmt->text(1);
    if (!name) return name.error();
    auto count = stmt->uint64(2);
    if (!count) return count.error();
    sources.push_back({std::move(id.value()), std::move(name.value()), *count});
  }
  return sources;
}

}  // namespace clipboard_store
