// Text recognition results: the queue of images that need recognition, the retry schedule of
// failed ones, and storing a result with the title it gives its record.
#include <string>

#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"
#include "clipboard_store/store.hpp"

namespace clipboard_store {

using clipboard_core::fail;
using clipboard_core::OcrText;

// Collapses each run of white space into one space and caps the title at 60 code points, not
// bytes. A space is written only once a further visible character follows, so "  a \n b " becomes
// "a b" with a count of 3.
std::string ocr_title(std::string_view text) {
  constexpr std::size_t kTitleLength = 60;
  std::string title;
  std::size_t count = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size() && count < kTitleLength) {
    const char32_t c = clipboard_core::next_code_point(text, pos);
    if (clipboard_core::is_white_space(c)) {
      // White space before the first visible character leaves this false, which drops leading
      // blanks.
      pending_space = !title.empty();
      continue;
    }
    if (pending_space) {
      title += ' ';
      pending_space = false;
      // The space counts towards the limit too: after 59 code points it is the 60th, and c is left
      // out.
      if (++count == kTitleLength) break;
    }
    clipboard_core::append_utf8(title, c);
    ++count;
  }
  return title;
}

// Picks live images that have no result, or one from another engine version, newest first. A
// result without a version row counts as version 0. The retry join matches the current version
// alone, so failures under another version do not hold an image back; under this one, it waits
// until next_attempt and drops out after three attempts.
Result<std::vector<std::string>> Store::pending_ocr() {
  // Starts from the image rows (CROSS JOIN fixes that order) rather than walking every record.
  return db_.texts(
      "SELECT items.id FROM item_assets CROSS JOIN items ON items.id=item_assets.item_id "
      "LEFT JOIN item_ocr ON item_ocr.item_id=items.id "
      "LEFT JOIN ocr_versions ON ocr_versions.item_id=items.id "
      "LEFT JOIN ocr_retries ON ocr_retries.item_id=items.id AND ocr_retries.engine_version=?1 "
      "WHERE items.kind='image' AND items.deleted_at IS NULL "
      "AND (item_ocr.item_id IS NULL OR COALESCE(ocr_versions.engine_version,0)<>?1) "
      "AND (ocr_retries.item_id IS NULL OR (ocr_retries.attempts<3 AND "
      "ocr_retries.next_attempt<=?2)) "
      "ORDER BY items.captured_at DESC,items.id DESC LIMIT ?3",
      static_cast<std::int64_t>(kOcrEngineVersion), now_ms(), static_cast<std::int64_t>(kOcrQueueLimit));
}

// Records a failed attempt. The first failure waits 60 s, the second 300 s, and the third brings
// attempts to 3, which pending_ocr no longer selects. A row left by another engine version
// restarts at 1 with the 60 s wait. The SELECT yields nothing for a deleted or unknown id, so the
// call then succeeds without storing anything.
Status Store::defer_ocr(std::string_view id) {
  auto deferred = db_.execute(
      "INSERT INTO ocr_retries(item_id,engine_version,attempts,next_attempt) "
      "SELECT id,?2,1,?3+60000 FROM items WHERE id=?1 AND deleted_at IS NULL "
      "ON CONFLICT(item_id) DO UPDATE SET "
      "attempts=CASE WHEN ocr_retries.engine_version=?2 THEN ocr_retries.attempts+1 ELSE 1 END,"
      "next_attempt=CASE WHEN ocr_retries.engine_version=?2 THEN ?3+300000 ELSE ?3+60000 END,"
      "engine_version=?2",
      id, static_cast<std::int64_t>(kOcrEngineVersion), now_ms());
  if (!deferred) return deferred.error();
  return {};
}

// Writes the result, its version and the title in one transaction, so a failure part way does not
// leave a result without its version.
Status Store::save_ocr(std::string_view id, const OcrText& result) {
  const std::string title = ocr_title(result.text);
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  // Checked inside the transaction, so the check and the writes below belong to the same unit.
  auto live =
      db_.query_row("SELECT EXISTS(SELECT 1 FROM items WHERE id=?1 AND kind='image' AND deleted_at IS NULL)", id);
  if (!live) return live.error();
  auto exists = live->int64(0);
  if (!exists) return exists.error();
  if (*exists == 0) return fail("图片已不存在");

  auto saved = db_.execute(
      "INSERT INTO item_ocr(item_id,text,language,recognized_at) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(item_id) DO UPDATE SET "
      "text=excluded.text,language=excluded.language,recognized_at=excluded.recognized_at",
      id, result.text, result.language, result.recognized_at);
  if (!saved) return saved.error();
  // Stores the version that produced the result; if that is not the current one, pending_ocr
  // offers the image again.
  auto versioned = db_.execute(
      "INSERT INTO ocr_versions(item_id,engine_version) VALUES(?1,?2) "
      "ON CONFLICT(item_id) DO UPDATE SET engine_version=excluded.engine_version",
      id, static_cast<std::int64_t>(result.engine_version));
  if (!versioned) return versioned.error();
  // Success wipes the failure count, so a later failure starts again from the first wait.
  auto cleared = db_.execute("DELETE FROM ocr_retries WHERE item_id=?1", id);
  if (!cleared) return cleared.error();
  // Text that is empty or all white space gives no title; the record then keeps its present text,
  // while the stored result still marks the image as done.
  if (!title.empty()) {
    auto titled = db_.execute("UPDATE items SET text=?2 WHERE id=?1", id, title);
    if (!titled) return titled.error();
  }
  return tx->commit();
}

// An empty optional means there is no result or the item is deleted or unknown; errors are kept
// for failed reads.
Result<std::optional<OcrText>> Store::ocr(std::string_view id) {
  auto stmt = db_.query(
      "SELECT o.text,o.language,o.recognized_at,COALESCE(v.engine_version,0) FROM item_ocr o "
      "LEFT JOIN ocr_versions v ON v.item_id=o.item_id WHERE o.item_id=?1 AND EXISTS(SELECT 1 "
      "FROM items WHERE id=?1 AND deleted_at IS NULL)",
      id);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<OcrText>{};
  OcrText result;
  auto text = stmt->text(0);
  if (!text) return text.error();
  auto language = stmt->text(1);
  if (!language) return language.error();
  auto at = stmt->int64(2);
  if (!at) return at.error();
  auto version = stmt->uint32(3);
  if (!version) return version.error();
  result.text = std::move(text.value());
  result.language = std::move(language.value());
  result.recognized_at = *at;
  result.engine_version = *version;
  return std::optional<OcrText>{std::move(result)};
}

}  // namespace clipboard_store
