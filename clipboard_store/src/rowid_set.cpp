/*
 * Answers whether a rowid is in a fixed set, from C++ or from SQL. The constructor settles on a
 * bitmap or a sorted vector, and lookups read whichever one was filled. A connection needs the
 * function registered before it prepares a statement that calls it; binding then passes the set by
 * pointer, without copying it.
 */
#include "rowid_set.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace clipboard_store {

namespace {

// SQLite returns a bound pointer only if this string matches at both ends, and otherwise yields
// null.
constexpr const char* kPointerType = "qn_rowid_set";

void rowid_in_set(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* set = static_cast<const RowidSet*>(sqlite3_value_pointer(argv[0], kPointerType));
  if (set == nullptr) {
    sqlite3_result_error(context, "rowid_in_set: no set bound", -1);
    return;
  }
  sqlite3_result_int(context, set->contains(sqlite3_value_int64(argv[1])) ? 1 : 0);
}

}  // namespace

RowidSet::RowidSet(std::vector<std::int64_t> rowids) : sorted_(std::move(rowids)) {
  // Starting at 0 gives an empty input a bitmap of one zero word.
  std::int64_t highest = 0;
  std::int64_t lowest = 0;
  for (std::int64_t r : sorted_) {
    highest = std::max(highest, r);
    lowest = std::min(lowest, r);
  }
  // A negative rowid (one given explicitly) has no bit: such a set is a list.
  if (lowest >= 0 && static_cast<std::uint64_t>(highest) < kMaxBits) {
    bits_.assign(static_cast<std::size_t>(highest / 64 + 1), 0);
    // Rowid 130 sets bit 2 of word 2; a duplicate sets the same bit again.
    for (std::int64_t r : sorted_) bits_[static_cast<std::size_t>(r / 64)] |= std::uint64_t{1} << (r % 64);
    sorted_.clear();
  } else {
    std::sort(sorted_.begin(), sorted_.end());
  }
}

bool RowidSet::contains(std::int64_t r) const {
  if (!bits_.empty() || sorted_.empty()) {
    // Negatives must go first: -5 / 64 is 0 and would pass the size check.
    if (r < 0 || static_cast<std::uint64_t>(r / 64) >= bits_.size()) return false;
    return (bits_[static_cast<std::size_t>(r / 64)] >> (r % 64) & 1) != 0;
  }
  return std::binary_search(sorted_.begin(), sorted_.end(), r);
}

clipboard_core::Status register_rowid_set_function(sqlite3* db) {
  // SQLITE_DIRECTONLY keeps the function out of triggers and views.
  const int rc = sqlite3_create_function_v2(db, "rowid_in_set", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                            &rowid_in_set, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return clipboard_core::fail(sqlite3_errmsg(db));
  return {};
}

clipboard_core::Status bind_rowid_set(sqlite3_stmt* stmt, int index, const RowidSet* set) {
  // The set is the caller's; the statement never frees it.
  const int rc = sqlite3_bind_pointer(stmt, index, const_cast<RowidSet*>(set), kPointerType, nullptr);
  if (rc != SQLITE_OK) return clipboard_core::fail(sqlite3_errmsg(sqlite3_db_handle(stmt)));
  return {};
}

}  // namespace clipboard_store
