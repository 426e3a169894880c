// A listing's total from its filter's row of the counts table (a source's names in a few rows).
#include "plan.hpp"

namespace clipboard_store::query_plan {

Result<std::int64_t> count_live_counts(QueryRun& run) {
  run.params.count_facet = run.shape.count_key->facet;
  run.params.count_value = run.shape.count_key->value;
  return run_count(run.statement("SELECT COALESCE(sum(n),0) FROM live_counts WHERE facet=?12 AND value=?13"),
                   run.params);
}

}  // namespace clipboard_store::query_plan
