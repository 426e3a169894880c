// The total as every row of the query's condition counted, when no index answers it alone.
#include "plan.hpp"

namespace clipboard_store::query_plan {

Result<std::int64_t> count_condition(QueryRun& run, bool many_candidates) {
  const QueryShape& shape = run.shape;
  return run_count(run.statement("SELECT COUNT(*) FROM " + shape.rows_from + " WHERE " +
                                 condition(shape.rows_filter, shape.form, shape.has_source, shape.has_device,
                                           many_candidates, shape.exact)),
                   run.params);
}

}  // namespace clipboard_store::query_plan
