// A set of record rowids, and the SQL function that tests a row against one inside a statement:
// counting a full-text index's rows that a filter's records hold (or that are not soft-deleted)
// then steps the index once inside the engine, instead of handing every row back to C++.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "clipboard_core/result.hpp"

namespace clipboard_store {

class RowidSet {
 public:
  explicit RowidSet(std::vector<std::int64_t> rowids);
  bool contains(std::int64_t rowid) const;

 private:
  static constexpr std::uint64_t kMaxBits = std::uint64_t{1} << 27;  // 16 MiB of bits
  // A bit per rowid while the rowids are dense enough; a sorted list otherwise.
  std::vector<std::int64_t> sorted_;
  std::vector<std::uint64_t> bits_;
};

// Registers rowid_in_set(set, rowid) on the connection: 1 when the set bound as the first
// argument (see bind_rowid_set) holds the rowid, else 0. A statement whose set is unbound or
// NULL fails rather than answering from no set.
clipboard_core::Status register_rowid_set_function(sqlite3* db);

// Binds `set` (which must outlive the statement's steps) as the parameter at `index`.
clipboard_core::Status bind_rowid_set(sqlite3_stmt* stmt, int index, const RowidSet* set);

}  // namespace clipboard_store
