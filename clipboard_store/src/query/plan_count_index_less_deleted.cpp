// An unfiltered search's total from its index alone: every indexed row holding the text, less
// the soft-deleted ones.
#include "plan.hpp"

namespace clipboard_store::query_plan {

Result<std::int64_t> count_index_less_deleted(QueryRun& run) {
  const SearchForm form = run.shape.form;
  auto deleted = run_rowids(
      run.statement("SELECT rowid FROM items INDEXED BY items_deleted WHERE deleted_at IS NOT NULL"), run.params);
  if (!deleted) return deleted.error();
  // Both branches give the same total: with 10 indexed matches, 2 of them soft-deleted, this one
  // computes 10 - 2 and the other counts the 8 directly.
  if (looks_up_deleted(deleted->size(), run.records)) {
    auto total = run_count(run.statement(index_count(form)), run.params);
    if (!total) return total.error();
    if (deleted->empty()) return total;
    // The subtraction relies on one index holding each record: the summed count then has it once,
    // as this test does.
    auto matching_deleted = run_count(
        run.statement("SELECT count(*) FROM items INDEXED BY items_deleted WHERE deleted_at IS NOT NULL AND (" +
                      index_holds_record(form) + ")"),
        run.params);
    if (!matching_deleted) return matching_deleted.error();
    return *total - *matching_deleted;
  }
  const RowidSet deleted_set(std::move(deleted.value()));
  run.params.rowid_set = &deleted_set;
  auto total = run_count(run.statement(index_count_in_set(form, true)), run.params);
  // bind_params reads this pointer for any statement with 18 or more parameters, so it is cleared,
  // on failure too, before deleted_set goes out of scope.
  run.params.rowid_set = nullptr;
  return total;
}

}  // namespace clipboard_store::query_plan
