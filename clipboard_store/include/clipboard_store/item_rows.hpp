// Reading records out of `items` joined to `item_assets`: the one row shape every record read
// of the store produces, and the reads that the store's modules share.
#pragma once

#include <string_view>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "clipboard_store/sqlite.hpp"

namespace clipboard_store {

// The 14 columns map_item reads, in order; `text` may be replaced by an expression (a page
// selects substr(text,1,240)). Follow with " FROM items LEFT JOIN item_assets ...".
//   id, text, kind, source, source_id, device, captured_at, created_at, favorite, fingerprint,
//   width, height, byte_length, the record's format names joined by "|".
inline constexpr std::string_view kItemColumnsAfterText =
    "kind,source,source_id,device,captured_at,created_at,favorite,fingerprint,width,height,"
    "byte_length,(SELECT group_concat(name,'|') FROM item_formats WHERE item_id=items.id)";

// The single-record read: one live record by id (?1).
inline constexpr std::string_view kLiveItemById =
    "SELECT id,text,kind,source,source_id,device,captured_at,created_at,favorite,fingerprint,"
    "width,height,byte_length,(SELECT group_concat(name,'|') FROM item_formats WHERE "
    "item_id=items.id) FROM items LEFT JOIN item_assets ON item_assets.item_id=items.id WHERE "
    "id=?1 AND deleted_at IS NULL";

// One row of those 14 columns as a ClipboardItem (no ocr, edit state, formats or payload).
// A column of the wrong type or an integer out of range fails with the read error.
clipboard_core::Result<clipboard_core::ClipboardItem> map_item(const sql::Statement& row);

// The live record with that id, or the no-row error.
clipboard_core::Result<clipboard_core::ClipboardItem> read_live_item(sql::Connection& db, std::string_view id);

// The stored formats of a record, name to bytes, in name order.
clipboard_core::Result<clipboard_core::FormatMap> read_formats(sql::Connection& db, std::string_view id);
// The same, but empty unless the record is live.
clipboard_core::Result<clipboard_core::FormatMap> read_live_formats(sql::Connection& db, std::string_view id);

}  // namespace clipboard_store
