/*
 * Turns rows of the item and format queries into ClipboardItem and FormatMap values. Columns are
 * read by position, so each SELECT and its reader have to agree on the column order. A failed read
 * returns its error at once and the partly filled value is dropped. Readers with "live" in their
 * name skip soft-deleted items.
 */
#include "clipboard_store/item_rows.hpp"

#include <cstdint>
#include <string>

#include "clipboard_core/random.hpp"
#include "clipboard_store/store.hpp"

namespace clipboard_store {

using clipboard_core::ClipboardItem;
using clipboard_core::Result;

std::string uuid_string() { return clipboard_core::new_uuid_v4(); }

namespace {

// Splits "a|b|c" keeping the order and dropping empty parts.
std::vector<std::string> split_names(const std::string& joined) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing bar ends cleanly: for "a|", start becomes 2, the
  // size, find gives npos, the empty part is skipped and the loop breaks.
  while (start <= joined.size()) {
    const std::size_t bar = joined.find('|', start);
    const std::size_t end = bar == std::string::npos ? joined.size() : bar;
    if (end > start) names.push_back(joined.substr(start, end - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return names;
}

// Expects the name in column 0 and the data in column 1. No rows gives an empty map, not an error.
Result<clipboard_core::FormatMap> collect_formats(sql::Connection& db, std::string_view sql, std::string_view id) {
  auto stmt = db.query(sql, id);
  if (!stmt) return stmt.error();
  clipboard_core::FormatMap formats;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto name = stmt->text(0);
    if (!name) return name.error();
    auto data = stmt->blob(1);
    if (!data) return data.error();
    formats.emplace(std::move(name.value()), std::move(data.value()));
  }
  return formats;
}

}  // namespace

Result<ClipboardItem> map_item(const sql::Statement& row) {
  ClipboardItem item;
  // The order here is the order of columns 0 to 5; a change to the SELECT list has to be mirrored
  // here.
  std::string* texts[] = {&item.id, &item.text, &item.kind, &item.source, &item.source_id, &item.device};
  for (int column = 0; column < 6; ++column) {
    auto value = row.text(column);
    if (!value) return value.error();
    *texts[column] = std::move(value.value());
  }
  auto captured = row.int64(6);
  if (!captured) return captured.error();
  item.captured_at = *captured;
  auto created = row.int64(7);
  if (!created) return created.error();
  item.created_at = *created;
  auto favorite = row.int64(8);
  if (!favorite) return favorite.error();
  item.favorite = *favorite != 0;
  auto fingerprint = row.text(9);
  if (!fingerprint) return fingerprint.error();
  item.fingerprint = std::move(fingerprint.value());

  // A null width means the item has no image, and columns 11 and 12 are then not read.
  if (!row.is_null(10)) {
    clipboard_core::ImageInfo info;
    auto width = row.uint32(10);
    if (!width) return width.error();
    auto height = row.uint32(11);
    if (!height) return height.error();
    auto length = row.uint64(12);
    if (!length) return length.error();
    info.width = *width;
    info.height = *height;
    info.byte_length = *length;
    item.image = info;
  }
  auto names = row.optional_text(13);
  if (!names) return names.error();
  if (*names) item.rich_formats = split_names(**names);
  return item;
}

Result<ClipboardItem> read_live_item(sql::Connection& db, std::string_view id) {
  auto row = db.query_row(kLiveItemById, id);
  if (!row) return row.error();
  return map_item(*row);
}

// Does not look at deleted_at, so a soft-deleted item's formats are still returned.
Result<clipboard_core::FormatMap> read_formats(sql::Connection& db, std::string_view id) {
  return collect_formats(db, "SELECT name,data FROM item_formats WHERE item_id=?1 ORDER BY name", id);
}

// A deleted or unknown id matches no row and so yields an empty map, the same as an item without
// formats.
Result<clipboard_core::FormatMap> read_live_formats(sql::Connection& db, std::string_view id) {
  return collect_formats(db,
                         "SELECT name,data FROM item_formats WHERE item_id=?1 AND EXISTS(SELECT 1 "
                         "FROM items WHERE id=?1 AND deleted_at IS NULL) ORDER BY name",
                         id);
}

}  // namespace clipboard_store
