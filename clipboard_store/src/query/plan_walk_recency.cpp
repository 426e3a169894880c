// An unfiltered search's proposed rows met with every record in page order from the cursor.
#include <sqlite3.h>

#include <algorithm>

#include "plan.hpp"

namespace clipboard_store::query_plan {

Result<HistoryPage> walk_recency(QueryRun& run, const std::vector<std::int64_t>& proposed) {
  const auto rows = static_cast<std::size_t>(run.params.rows);
  const RowidSet matching(proposed);
  // Every record, deleted ones too, in page order from the cursor: the few soft-deleted ones
  // are left out by their own index.
  auto deleted = run_rowids(
      run.statement("SELECT rowid FROM items INDEXED BY items_deleted WHERE deleted_at IS NOT NULL"), run.params);
  if (!deleted) return deleted.error();
  std::sort(deleted->begin(), deleted->end());
  std::uint64_t total = proposed.size();
  for (std::int64_t r : *deleted) total -= matching.contains(r) ? 1 : 0;
  std::vector<std::int64_t> page_rows;
  auto walked =
      each_row(run.statement("SELECT rowid FROM items INDEXED BY items_recency WHERE (captured_at,id)<(?6,?7) "
                             "ORDER BY captured_at DESC,id DESC"),
               run.params, [&](const sql::Statement& stmt) {
                 const std::int64_t r = sqlite3_column_int64(stmt.handle(), 0);
                 if (matching.contains(r) && !std::binary_search(deleted->begin(), deleted->end(), r)) {
                   page_rows.push_back(r);
                 }
                 return page_rows.size() < rows;
               });
  if (!walked) return walked.error();
  return page_of_rows(run, page_rows, total);
}

}  // namespace clipboard_store::query_plan
