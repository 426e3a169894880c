// A filtered search's proposed rows met with the filter's live records in page order, their keys
// read from the filter's index: every one of them for the total, the page's from the cursor.
#include <sqlite3.h>

#include "plan.hpp"

namespace clipboard_store::query_plan {

Result<HistoryPage> walk_filter_index(QueryRun& run, const std::vector<std::int64_t>& proposed) {
  const auto rows = static_cast<std::size_t>(run.params.rows);
  const RowidSet matching(proposed);
  std::uint64_t total = 0;
  std::vector<std::int64_t> page_rows;
  auto walked = each_row(run.statement(*run.shape.live_walk), run.params, [&](const sql::Statement& stmt) {
    const std::int64_t r = sqlite3_column_int64(stmt.handle(), 0);
    if (!matching.contains(r)) return true;
    ++total;
    if (page_rows.size() < rows) {
      const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), 2));
      const std::string_view key(id != nullptr ? id : "",
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), 2)));
      if (before_cursor(run.params, sqlite3_column_int64(stmt.handle(), 1), key)) page_rows.push_back(r);
    }
    return true;
  });
  if (!walked) return walked.error();
  return page_of_rows(run, page_rows, total);
}

}  // namespace clipboard_store::query_plan
