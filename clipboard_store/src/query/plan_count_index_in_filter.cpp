// A filtered search's total when the index decides alone and proposes many rows: the index's
// rows counted against the set of the filter's live records, both read from indexes.
#include "plan.hpp"

namespace clipboard_store::query_plan {

Result<std::int64_t> count_index_in_filter(QueryRun& run) {
  const QueryShape& shape = run.shape;
  std::string narrowing;
  if (shape.has_source) narrowing += " AND source_id=?4";
  if (shape.has_device) narrowing += " AND device=?5";
  const std::string filter_rows =
      !shape.group_members ? "SELECT rowid FROM items WHERE deleted_at IS NULL" + shape.filter_clause + narrowing
      : narrowing.empty()  ? std::string("SELECT g.item_rowid FROM group_order g WHERE g.group_id=?1")
                           : "SELECT items.rowid FROM " + shape.rows_from + " WHERE g.group_id=?1" + narrowing;
  auto rowids = run_rowids(run.statement(filter_rows), run.params);
  if (!rowids) return rowids.error();
  const RowidSet live(std::move(rowids.value()));
  run.params.rowid_set = &live;
  auto total = run_count(run.statement(index_count_in_set(shape.form, false)), run.params);
  run.params.rowid_set = nullptr;
  return total;
}

}  // namespace clipboard_store::query_plan
