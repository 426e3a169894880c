// A search's few proposed rows looked up one by one, tested, and sorted into page order.
#include <sqlite3.h>

#include <algorithm>

#include "plan.hpp"

namespace clipboard_store::query_plan {

Result<HistoryPage> look_up_proposed(QueryRun& run, const std::vector<std::int64_t>& proposed) {
  const QueryShape& shape = run.shape;
  QueryParams& params = run.params;
  params.proposed = json_array(proposed);
  // Any record holding the search text is proposed, so among these rows the LIKE test (unless
  // the index decides) alone says which match.
  struct Key {
    std::int64_t at;
    std::string id;
    std::int64_t rowid;
  };
  std::vector<Key> matches;
  Status failed;
  const std::string looked_up =
      looks_up_keys_table(shape, static_cast<std::int64_t>(proposed.size()))
          ? "SELECT captured_at,id,item_rowid FROM item_keys WHERE item_rowid IN (SELECT value FROM json_each(?15)) "
            "AND item_rowid NOT IN (SELECT rowid FROM items INDEXED BY items_deleted WHERE deleted_at IS NOT NULL)"
          : "SELECT captured_at,id,items.rowid FROM items WHERE items.rowid IN (SELECT value FROM json_each(?15)) AND " +
                condition(shape.filter_clause, shape.exact ? SearchForm::kNone : SearchForm::kTrigram, shape.has_source,
                          shape.has_device, true, shape.exact);
  auto keys = each_row(run.statement(looked_up), params, [&](const sql::Statement& stmt) {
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
  const std::uint64_t total = matches.size();
  // Newest first, and only those before the cursor (the total ignores it).
  std::erase_if(matches, [&](const Key& k) { return !before_cursor(params, k.at, k.id); });
  std::sort(matches.begin(), matches.end(),
            [](const Key& a, const Key& b) { return a.at != b.at ? a.at > b.at : a.id > b.id; });
  if (matches.size() > static_cast<std::size_t>(params.rows)) matches.resize(static_cast<std::size_t>(params.rows));
  std::vector<std::int64_t> page_rows;
  for (const Key& k : matches) page_rows.push_back(k.rowid);
  return page_of_rows(run, page_rows, total);
}

}  // namespace clipboard_store::query_plan
