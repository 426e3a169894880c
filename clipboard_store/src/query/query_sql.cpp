// The statements the plans share: the full-text tables' rows, the query's condition, binding
// the parameters by number, and stepping rows, counts and pages.
#include <sqlite3.h>

#include "clipboard_store/item_rows.hpp"
#include "plan.hpp"

namespace clipboard_store::query_plan {

using clipboard_core::ClipboardItem;
using clipboard_core::fail;
using clipboard_core::HistoryCursor;

std::string index_table(SearchForm form) { return form == SearchForm::kShort ? "search_short" : "search_trigram"; }

namespace {

// A record's own text, source or device holds the search text (the pattern at ?3), or its
// recognised text does.
constexpr const char* kOwnTextMatches =
    "items.text LIKE ?3 ESCAPE '\\' OR items.source LIKE ?3 ESCAPE '\\' OR items.device LIKE ?3 ESCAPE '\\'";
constexpr const char* kRecognisedTextMatches =
    "EXISTS(SELECT 1 FROM item_ocr o WHERE o.item_id=items.id AND o.text LIKE ?3 ESCAPE '\\')";

// The long records holding the search text, from the index of their trigrams (no positions):
// those holding every trigram of the proposal at ?19, each tested against its texts unless ?20
// says the proposal decides alone (a search of three characters).
std::string long_records_where() {
  return std::string(
             "search_long MATCH ?19 AND (?20=0 OR EXISTS(SELECT 1 FROM items WHERE "
             "items.rowid=search_long.rowid AND (") +
         kOwnTextMatches + " OR " + kRecognisedTextMatches + ")))";
}

}  // namespace

std::string index_rows(SearchForm form, const char* phrase) {
  const std::string t = index_table(form);
  std::string rows = "SELECT rowid FROM " + t + " WHERE " + t + " MATCH " + phrase;
  if (form == SearchForm::kTrigram) rows += " UNION ALL SELECT rowid FROM search_long WHERE " + long_records_where();
  return rows;
}

std::string index_holds_record(SearchForm form) {
  const std::string t = index_table(form);
  std::string holds = "EXISTS(SELECT 1 FROM " + t + " WHERE " + t + " MATCH ?9 AND rowid=items.rowid)";
  if (form == SearchForm::kTrigram) {
    holds += " OR EXISTS(SELECT 1 FROM search_long WHERE " + long_records_where() + " AND rowid=items.rowid)";
  }
  return holds;
}

std::string index_count(SearchForm form) {
  const std::string t = index_table(form);
  std::string count = "SELECT count(*) FROM " + t + " WHERE " + t + " MATCH ?9";
  if (form == SearchForm::kTrigram) {
    count = "SELECT (" + count + ")+(SELECT count(*) FROM search_long WHERE " + long_records_where() + ")";
  }
  return count;
}

std::string index_count_in_set(SearchForm form, bool outside) {
  const std::string t = index_table(form);
  const std::string in_set = std::string(" AND ") + (outside ? "NOT " : "") + "rowid_in_set(?18,rowid)";
  std::string count = "SELECT count(*) FROM " + t + " WHERE " + t + " MATCH ?9" + in_set;
  if (form == SearchForm::kTrigram) {
    count = "SELECT (" + count + ")+(SELECT count(*) FROM search_long WHERE " + long_records_where() + in_set + ")";
  }
  return count;
}

// The WHERE condition of a query, with ?1 filter, ?2 trimmed text, ?3 pattern, ?4 source, ?5
// device and ?9 the full-text phrase. `walk` keeps the search's IN lists from being used to
// look rows up, so the plan walks an index (in page order, or the filter's) and tests each row.
// `exact`: the index answers the LIKE test itself, so a row it proposes is not tested again
// (every search but a long text's windows).
std::string condition(std::string_view filter_clause, SearchForm form, bool has_source, bool has_device, bool walk,
                      bool exact) {
  std::string sql = "deleted_at IS NULL";
  sql += filter_clause;
  switch (form) {
    case SearchForm::kNone: break;
    case SearchForm::kTrigram:
    case SearchForm::kShort: {
      const std::string own_text = kOwnTextMatches;
      const std::string ocr_text = kRecognisedTextMatches;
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
  bind(19, p.long_phrase);
  bind(20, std::int64_t{p.long_tested ? 1 : 0});
  return status;
}

std::string json_array(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::int64_t value : values) {
    if (out.size() > 1) out += ',';
    out += std::to_string(value);
  }
  return out + "]";
}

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

Result<HistoryPage> page_of_rows(QueryRun& run, const std::vector<std::int64_t>& page_rows, std::uint64_t total) {
  run.params.page_rows = json_array(page_rows);
  auto rows = run.statement("SELECT id,substr(text,1,240)," + std::string(kItemColumnsAfterText) +
                            " FROM items LEFT JOIN item_assets ON item_assets.item_id=items.id WHERE "
                            "items.rowid IN (SELECT value FROM json_each(?16)) ORDER BY captured_at DESC,id DESC");
  if (!rows) return rows.error();
  return read_page(**rows, run.params, total, run.shape.page_size);
}

bool before_cursor(const QueryParams& params, std::int64_t at, std::string_view id) {
  return at < params.cursor_at || (at == params.cursor_at && id < params.cursor_id);
}

Result<std::vector<std::int64_t>> propose(QueryRun& run) {
  const SearchForm form = run.shape.form;
  const std::string limit = " LIMIT " + std::to_string(kManyCandidates + 1);
  auto proposed = run_rowids(run.statement(index_rows(form) + limit), run.params);
  if (!proposed) return proposed.error();
  if (run.shape.windowed && proposed->size() > kRefinedAbove) {
    proposed = run_rowids(run.statement(index_rows(form, "?17") + limit), run.params);
  }
  return proposed;
}

Result<bool> many_candidates(QueryRun& run) {
  auto candidates = run_count(run.statement("SELECT count(*) FROM (" + index_rows(run.shape.form) + " LIMIT " +
                                            std::to_string(kManyCandidates + 1) + ")"),
                              run.params);
  if (!candidates) return candidates.error();
  return *candidates > kManyCandidates;
}

}  // namespace clipboard_store::query_plan
