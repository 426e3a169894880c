// The history query's plans: how a validated query is answered. Store::query takes the query's
// shape (shape_query), measures what the choosers in choose_plan.cpp weigh (the highest rowid,
// the rows the index proposes, whether a filter's candidates are many), and runs the plan they
// pick. Every plan gives the same rows and total; they differ only in what they read.
//
// Not thread-safe, as the Store: a plan runs on the Store's connection and its kept statements,
// under the caller's data mutex. Errors are the statements' own, returned as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "clipboard_store/sqlite.hpp"
#include "../rowid_set.hpp"

namespace clipboard_store::query_plan {

using clipboard_core::HistoryPage;
using clipboard_core::Result;
using clipboard_core::Status;

// How the search text is matched. Every form gives exactly the rows of the plain LIKE test
// ("contains the text; ASCII letters in either case"), but reaches them differently:
//   kTrigram  3 or more characters: the trigram index decides (a long text's windows only
//             propose rows, and the LIKE test decides);
//   kShort    1 or 2 characters, too short for a trigram: the index of single characters and
//             pairs decides;
//   kGeneral  text the indexes cannot be trusted with (a NUL inside): the test on every row
//             of the full-text tables, as the LIKE operator sees them.
enum class SearchForm { kNone, kTrigram, kShort, kGeneral };

SearchForm search_form(std::string_view text);

bool is_builtin_filter(std::string_view filter);

// The live records of a filter that the counts table holds (see live_counts in the schema):
// facet and value of its row.
struct CountKey {
  std::string facet;
  std::string value;
};

// What a validated query is: the filter's and the text's forms, and which indexes serve them.
struct QueryShape {
  std::string filter;
  SearchForm form = SearchForm::kNone;
  // A trigram search long enough to be proposed by windows of it, which only propose rows.
  bool windowed = false;
  // An index's rows are searched (kTrigram or kShort).
  bool indexed = false;
  // The index alone decides "contains the text, ASCII letters in either case".
  bool exact = false;
  // The filter is a group's member list.
  bool group_members = false;
  // A record's kind or a group's link names a built-in filter, so only the general filter test
  // is right.
  bool unusual = false;
  bool has_source = false;
  bool has_device = false;
  // No filter, source or device: every live record.
  bool unfiltered = false;
  // The filter's condition on items ("" for every live record).
  std::string filter_clause;
  // The rows a count or a group's walk reads, and the filter's condition on them: a group's
  // members come from its live members' range of group_order.
  std::string rows_from;
  std::string rows_filter;
  // The filter's live records in page order, read from an index of their keys ("" for every
  // record, deleted ones too); none when the filter, source and device combine otherwise, or
  // the index does not decide alone.
  std::optional<std::string> live_walk;
  // The filter's row of the counts table, when one holds it.
  std::optional<CountKey> count_key;
  std::uint64_t page_size = 0;
  // A page and one: whether more follow.
  std::int64_t rows = 0;
};

// The shape of a query whose filter is known to exist: `unusual` as found in the records.
QueryShape shape_query(const clipboard_core::HistoryQuery& query, bool unusual, std::uint64_t page_size);

// ---- Choosing: pure functions of the shape and of what was measured (choose_plan.cpp). ----

// The plans that answer a search from the rows its index proposes, without counting first.
enum class ProposedPlan {
  kNone,             // none of these: count, then read the page
  kWalkRecency,      // meet them with every record in page order
  kWalkFilterIndex,  // meet them with the filter's records in page order, from its index
  kLookUpProposed,   // look each proposed row up, test it and sort the matches
};

// Whether the index's proposed rows are read before choosing.
bool proposes(const QueryShape& shape);
// Past this many rows proposed by the index, the plans that count first serve better; a filtered
// count then tests the filter's rows one by one instead of looking every proposed row up.
inline constexpr std::int64_t kManyCandidates = 4096;

// A long search proposes by more windows when the first windows propose more than this many.
inline constexpr std::size_t kRefinedAbove = 32;

// `records`: the highest rowid; `proposed`: the rows the index proposed (kManyCandidates + 1
// at most).
ProposedPlan choose_proposed_plan(const QueryShape& shape, std::int64_t records, std::int64_t proposed);

// Whether kLookUpProposed reads the proposed rows' keys from the keys table.
bool looks_up_keys_table(const QueryShape& shape, std::int64_t proposed);

// The plans that count the total.
enum class CountPlan {
  kIndexLessDeleted,  // the index's count, less its soft-deleted rows
  kLiveCounts,        // the counts table's row
  kIndexInFilter,     // the index's rows counted against the set of the filter's rows
  kCondition,         // every row of the condition counted
};

// Whether the count plan needs to know if the index proposes many candidates.
bool needs_candidate_count(const QueryShape& shape);
// `many_candidates`: the index proposes more than kManyCandidates (false when not measured).
CountPlan choose_count_plan(const QueryShape& shape, bool many_candidates);

// Within kIndexLessDeleted: whether each soft-deleted row is looked up in the index (else the
// index's rows are counted outside the set of them).
bool looks_up_deleted(std::size_t deleted, std::int64_t records);

// The plans that read the page once the total is known.
enum class PagePlan {
  kWalk,    // walk the history (or the group) in page order until the page fills
  kLookUp,  // look the matches up and sort them by their keys
};

PagePlan choose_page_plan(const QueryShape& shape, std::int64_t total, std::int64_t records, bool many_candidates);

const char* plan_name(ProposedPlan plan);
const char* plan_name(CountPlan plan);
const char* plan_name(PagePlan plan);

// ---- Running (the plan_*.cpp files). ----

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
  std::string count_facet;  // the filter's row of live_counts
  std::string count_value;
  std::string proposed;        // rowids as a JSON array
  std::string page_rows;       // ... and those of the page
  std::string refined_phrase;  // a long text's proposal with more windows
  const RowidSet* rowid_set = nullptr;
  std::string long_phrase;   // the trigrams the long records are proposed by
  bool long_tested = false;  // ... which then are tested against their texts
};

// What a plan runs with: the query, its parameters and the Store's kept statements.
struct QueryRun {
  const QueryShape& shape;
  QueryParams& params;
  std::function<Result<sql::Statement*>(const std::string&)> statement;
  // The highest rowid, when the query is indexed: what lookups are weighed against.
  std::int64_t records = 0;
};

// The parameters of a validated query: its text trimmed, as a LIKE pattern and as a phrase.
QueryParams query_params(const clipboard_core::HistoryQuery& query, const QueryShape& shape);

// The rows the index proposes for the query's text (kManyCandidates + 1 at most), in rowid
// order, each once.
Result<std::vector<std::int64_t>> propose(QueryRun& run);

Result<HistoryPage> walk_recency(QueryRun& run, const std::vector<std::int64_t>& proposed);
Result<HistoryPage> walk_filter_index(QueryRun& run, const std::vector<std::int64_t>& proposed);
Result<HistoryPage> look_up_proposed(QueryRun& run, const std::vector<std::int64_t>& proposed);

Result<bool> many_candidates(QueryRun& run);

Result<std::int64_t> count_index_less_deleted(QueryRun& run);
Result<std::int64_t> count_live_counts(QueryRun& run);
Result<std::int64_t> count_index_in_filter(QueryRun& run);
Result<std::int64_t> count_condition(QueryRun& run, bool many_candidates);

Result<HistoryPage> page_walk(QueryRun& run, std::int64_t total);
Result<HistoryPage> page_look_up(QueryRun& run, std::int64_t total);

// ---- Shared by the plans (query_sql.cpp). ----

// The full-text table that serves a form: one entry per record (its text, source, device and
// recognised text, read as LIKE reads them); a trigram search also reads search_long.
std::string index_table(SearchForm form);
// The rows of that table holding the phrase bound at `phrase`, and for a trigram search the
// long records holding the text: each record once, as one index holds it.
std::string index_rows(SearchForm form, const char* phrase = "?9");
// Whether those rows hold the record of the outer query's items.rowid.
std::string index_holds_record(SearchForm form);
// How many rows those indexes hold for the text (each index counted on its own, a sum of two).
std::string index_count(SearchForm form);
// How many of the rows the index holds for the phrase at ?9 the set bound at ?18 holds (or,
// `outside`, does not), counted inside the engine in one pass over each index.
std::string index_count_in_set(SearchForm form, bool outside);
// The WHERE condition of a query (see query_sql.cpp).
std::string condition(std::string_view filter_clause, SearchForm form, bool has_source, bool has_device, bool walk,
                      bool exact);
std::string json_array(const std::vector<std::int64_t>& values);

Status bind_params(sql::Statement& stmt, const QueryParams& p);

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

Result<std::int64_t> run_count(Result<sql::Statement*> stmt, const QueryParams& params);
// Every value of the statement's first column, as rowids.
Result<std::vector<std::int64_t>> run_rowids(Result<sql::Statement*> stmt, const QueryParams& params);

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
                              std::uint64_t page_size);
// The page's records in full, from their rowids (at most a page and one), newest first.
Result<HistoryPage> page_of_rows(QueryRun& run, const std::vector<std::int64_t>& page_rows, std::uint64_t total);

// Whether a record's keys come before the cursor in page order.
bool before_cursor(const QueryParams& params, std::int64_t at, std::string_view id);

}  // namespace clipboard_store::query_plan
