// The page read by walking the history (or a group's members) in page order from the cursor,
// each row tested, until the page fills.
#include "clipboard_store/item_rows.hpp"
#include "plan.hpp"

namespace clipboard_store::query_plan {

Result<HistoryPage> page_walk(QueryRun& run, std::int64_t total) {
  const QueryShape& shape = run.shape;
  // A group is walked through its members in capture order.
  const bool group = shape.group_members;
  const std::string matching =
      condition(group ? shape.rows_filter : shape.filter_clause, shape.form, shape.has_source, shape.has_device, true,
                shape.exact) +
      (group ? "\n            AND (g.item_at,g.item_id)<(?6,?7)" : "\n            AND (captured_at,id)<(?6,?7)");
  auto prepared = run.statement(
      "SELECT id,substr(text,1,240)," + std::string(kItemColumnsAfterText) + " FROM " +
      (group ? shape.rows_from : std::string("items")) +
      " LEFT JOIN item_assets ON item_assets.item_id=items.id WHERE " + matching +
      (group ? " ORDER BY g.item_at DESC,g.item_id DESC LIMIT ?8" : " ORDER BY captured_at DESC,id DESC LIMIT ?8"));
  if (!prepared) return prepared.error();
  return read_page(**prepared, run.params, static_cast<std::uint64_t>(total), shape.page_size);
}

}  // namespace clipboard_store::query_plan
