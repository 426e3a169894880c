// The store's reads: the paged and searched history list, one record in full, its formats and
// image bytes, and the device and source facets. Live records only; nothing here writes.
#include <string>
#include <utility>
#include <vector>

#include "clipboard_store/item_rows.hpp"
#include "clipboard_store/store.hpp"
#include "query/plan.hpp"

namespace clipboard_store {

using clipboard_core::ClipboardItem;
using clipboard_core::fail;
using clipboard_core::HistoryPage;
using clipboard_core::HistoryQuery;
using query_plan::ResetOnExit;

namespace {

constexpr std::size_t kMaxSearchBytes = 1024;
constexpr std::uint64_t kDefaultPageSize = 60;
constexpr std::uint64_t kMaxPageSize = 100;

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

Result<HistoryPage> Store::query(const HistoryQuery& query) {
  namespace plan = query_plan;
  // Validate. The filter comes first, so a bad filter wins over a long text.
  const bool builtin = plan::is_builtin_filter(query.filter);
  if (!builtin) {
    auto group = db_.query_flag("SELECT EXISTS(SELECT 1 FROM groups WHERE id=?1)", query.filter);
    if (!group) return group.error();
    if (!*group) return fail("Unknown filter");
  }
  // Measured before trimming.
  if (query.text.size() > kMaxSearchBytes) return fail("Search is too long");
  std::uint64_t page_size = query.limit.value_or(kDefaultPageSize);
  if (page_size == 0) page_size = 1;
  if (page_size > kMaxPageSize) page_size = kMaxPageSize;

  // A record whose kind is named like the filter, or a link to a group with a built-in filter's
  // name, lets only the general filter test be right (see shape_query); neither is ever written
  // by this program, so they are looked for through indexes.
  bool unusual = false;
  if (query.filter != "all" && query.filter != "image" && query.filter != "link") {
    auto kind = db_.query_flag("SELECT EXISTS(SELECT 1 FROM items WHERE kind=?1 AND deleted_at IS NULL)", query.filter);
    if (!kind) return kind.error();
    unusual = *kind;
  }
  if (!unusual && builtin && query.filter != "all") {
    auto link = db_.query_flag("SELECT EXISTS(SELECT 1 FROM item_groups WHERE group_id=?1)", query.filter);
    if (!link) return link.error();
    unusual = *link;
  }
  const plan::QueryShape shape = plan::shape_query(query, unusual, page_size);
  plan::QueryParams params = plan::query_params(query, shape);
  plan::QueryRun run{shape, params, [this](const std::string& sql) { return cached_statement(sql); }};
  if (shape.indexed) {
    auto highest = db_.query_row("SELECT COALESCE(MAX(rowid),0) FROM items");
    if (!highest) return highest.error();
    auto highest_rowid = highest->int64(0);
    if (!highest_rowid) return highest_rowid.error();
    run.records = *highest_rowid;
  }

  // Choose and run: a search may be answered from the rows its index proposes alone.
  if (plan::proposes(shape)) {
    auto proposed = plan::propose(run);
    if (!proposed) return proposed.error();
    switch (plan::choose_proposed_plan(shape, run.records, static_cast<std::int64_t>(proposed->size()))) {
      case plan::ProposedPlan::kWalkRecency: return plan::walk_recency(run, *proposed);
      case plan::ProposedPlan::kWalkFilterIndex: return plan::walk_filter_index(run, *proposed);
      case plan::ProposedPlan::kLookUpProposed: return plan::look_up_proposed(run, *proposed);
      case plan::ProposedPlan::kNone: break;
    }
  }

  // Else the total (which ignores the cursor), then the page.
  bool many_candidates = false;
  if (plan::needs_candidate_count(shape)) {
    auto many = plan::many_candidates(run);
    if (!many) return many.error();
    many_candidates = *many;
  }
  Result<std::int64_t> total = std::int64_t{0};
  switch (plan::choose_count_plan(shape, many_candidates)) {
    case plan::CountPlan::kIndexLessDeleted: total = plan::count_index_less_deleted(run); break;
    case plan::CountPlan::kLiveCounts: total = plan::count_live_counts(run); break;
    case plan::CountPlan::kIndexInFilter: total = plan::count_index_in_filter(run); break;
    case plan::CountPlan::kCondition: total = plan::count_condition(run, many_candidates); break;
  }
  if (!total) return total.error();
  if (plan::choose_page_plan(shape, *total, run.records, many_candidates) == plan::PagePlan::kWalk) {
    return plan::page_walk(run, *total);
  }
  return plan::page_look_up(run, *total);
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
  auto edits = db_.query("SELECT original_text,edited_at,undo_until FROM item_edits WHERE item_id=?1", id);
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

Result<clipboard_core::FormatMap> Store::formats(std::string_view id) { return read_live_formats(db_, id); }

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
  auto prepared =
      cached_statement("SELECT value,n FROM live_counts WHERE facet='device' AND n>0 ORDER BY n DESC,value");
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
