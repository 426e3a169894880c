// Older layouts (user_version below 9): make text and link records unique by their text, then
// give each the fingerprint of the current text rule. One transaction: a failure leaves the
// file as it was. Texts are read as raw bytes, since they are bound back into later statements.
#include <algorithm>
#include <string>
#include <vector>

#include "clipboard_store/store.hpp"

namespace clipboard_store {

namespace {

struct Candidate {
  std::string id;
  std::int64_t captured_at = 0;
  bool favorite = false;
  bool live = false;
};

Result<std::vector<std::string>> duplicated_texts(sql::Connection& db) {
  auto stmt = db.query("SELECT text FROM items WHERE kind IN ('text','link') GROUP BY text HAVING count(*)>1");
  if (!stmt) return stmt.error();
  return stmt->first_column_texts(/*raw=*/true);
}

// Best first: live, then favourite, then edited, then newest; the smaller id breaks ties.
Result<std::vector<Candidate>> candidates(sql::Connection& db, const std::string& text) {
  auto stmt = db.query(
      "SELECT id,captured_at,favorite,deleted_at FROM items WHERE kind IN ('text','link') AND "
      "text=?1 ORDER BY (deleted_at IS NULL) DESC,favorite DESC,EXISTS(SELECT 1 FROM item_edits "
      "WHERE item_id=items.id) DESC,captured_at DESC,id",
      text);
  if (!stmt) return stmt.error();
  std::vector<Candidate> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return rows;
    Candidate c;
    auto id = stmt->raw_text(0);
    if (!id) return id.error();
    auto captured = stmt->int64(1);
    if (!captured) return captured.error();
    auto favorite = stmt->int64(2);
    if (!favorite) return favorite.error();
    c.id = std::move(id.value());
    c.captured_at = *captured;
    c.favorite = *favorite != 0;
    c.live = stmt->is_null(3);
    rows.push_back(std::move(c));
  }
}

Status merge_duplicates(sql::Connection& db, const std::string& text) {
  auto rows = candidates(db, text);
  if (!rows) return rows.error();
  if (rows->empty()) return {};
  const Candidate& survivor = rows->front();
  // A deleted survivor means every row is deleted, so then all rows are peers.
  auto is_peer = [&](const Candidate& c) { return !survivor.live || c.live; };
  std::int64_t captured_at = survivor.captured_at;
  bool favorite = false;
  for (const Candidate& c : *rows) {
    if (!is_peer(c)) continue;
    captured_at = std::max(captured_at, c.captured_at);
    favorite = favorite || c.favorite;
  }
  for (std::size_t i = 1; i < rows->size(); ++i) {
    const Candidate& c = (*rows)[i];
    if (is_peer(c)) {
      auto links = db.execute(
          "INSERT OR IGNORE INTO item_groups(item_id,group_id) SELECT ?1,group_id FROM "
          "item_groups WHERE item_id=?2",
          survivor.id, c.id);
      if (!links) return links.error();
      auto formats = db.execute(
          "INSERT OR IGNORE INTO item_formats(item_id,name,data) SELECT ?1,name,data FROM "
          "item_formats WHERE item_id=?2",
          survivor.id, c.id);
      if (!formats) return formats.error();
    }
    auto removed = db.execute("DELETE FROM items WHERE id=?1", c.id);
    if (!removed) return removed.error();
  }
  auto updated =
      db.execute("UPDATE items SET captured_at=?2,favorite=?3 WHERE id=?1", survivor.id, captured_at, favorite);
  if (!updated) return updated.error();
  return {};
}

Status refingerprint(sql::Connection& db) {
  auto stmt = db.query("SELECT id,text FROM items WHERE kind IN ('text','link')");
  if (!stmt) return stmt.error();
  std::vector<std::pair<std::string, std::string>> records;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto id = stmt->raw_text(0);
    if (!id) return id.error();
    auto text = stmt->raw_text(1);
    if (!text) return text.error();
    records.emplace_back(std::move(id.value()), std::move(text.value()));
  }
  // Temporary unique values first, so that no new fingerprint collides with an old one.
  auto cleared = db.execute("UPDATE items SET fingerprint='migration/text/'||id WHERE kind IN ('text','link')");
  if (!cleared) return cleared.error();
  for (auto& [id, text] : records) {
    const std::string fingerprint = clipboard_core::ClipboardItem::from_text(std::move(text), {}, {}, {}).fingerprint;
    auto updated = db.execute("UPDATE items SET fingerprint=?2 WHERE id=?1", id, fingerprint);
    if (!updated) return updated.error();
  }
  return {};
}

}  // namespace

Status Store::migrate_text_dedup() {
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  auto texts = duplicated_texts(db_);
  if (!texts) return texts.error();
  for (const std::string& text : *texts) {
    if (auto status = merge_duplicates(db_, text); !status) return status;
  }
  if (auto status = refingerprint(db_); !status) return status;
  if (auto status = db_.exec_batch("PRAGMA user_version = 9"); !status) return status;
  return tx->commit();
}

}  // namespace clipboard_store
