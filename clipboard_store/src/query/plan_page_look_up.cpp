// The page read by looking the few matches up and putting them in order by their keys.
#include "clipboard_store/item_rows.hpp"
#include "plan.hpp"

namespace clipboard_store::query_plan {

Result<HistoryPage> page_look_up(QueryRun& run, std::int64_t total) {
  const QueryShape& shape = run.shape;
  const std::string matching =
      condition(shape.rows_filter, shape.form, shape.has_source, shape.has_device, false, shape.exact) +
      "\n            AND (captured_at,id)<(?6,?7)";
  // The unary plus keeps the order from being read off an index, which would walk the whole
  // history for a few of them; only the page's rows are then read in full.
  auto prepared = run.statement("SELECT id,substr(text,1,240)," + std::string(kItemColumnsAfterText) +
                                " FROM items LEFT JOIN item_assets ON item_assets.item_id=items.id WHERE "
                                "items.rowid IN (SELECT items.rowid FROM " +
                                shape.rows_from + " WHERE " + matching +
                                " ORDER BY +captured_at DESC,id DESC LIMIT ?8) ORDER BY +captured_at DESC,id DESC");
  if (!prepared) return prepared.error();
  return read_page(**prepared, run.params, static_cast<std::uint64_t>(total), shape.page_size);
}

}  // namespace clipboard_store::query_plan
