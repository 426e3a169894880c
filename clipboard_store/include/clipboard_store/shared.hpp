// The replication calls the history store makes while sync is on. Each runs on the store's one
// connection inside the caller's open transaction (none begins or commits; a failure is
// returned and the caller rolls back), with the data mutex held. While "active_owner" is
// missing or empty, or the scope has no "metadata-ready:" marker, they store nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "clipboard_core/sync_records.hpp"
#include "clipboard_store/sqlite.hpp"

namespace clipboard_store::shared {

using clipboard_core::Result;
using clipboard_core::Status;
using clipboard_core::sync::SharedPayload;

// The latest known metadata of "item:" + fingerprint in the scope `owner`: its newest pending
// shared_outbox row, else its shared_cache row, else none. A payload that does not parse fails.
Result<std::optional<SharedPayload>> cached(sql::Connection& db, std::string_view owner, std::string_view fingerprint);

// Applies a record to the local record with its fingerprint (favourite, deletion, group
// links); a catalog is ignored, and no such record is no error. `now_ms` stamps a deletion.
Status apply_record(sql::Connection& db, const SharedPayload& payload, bool restore, std::int64_t now_ms);

// Queues a change for the active scope, due at now + delay. Fails with the validation sentence
// when the payload breaks a rule.
Status queue(sql::Connection& db, const SharedPayload& payload, std::int64_t delay_ms, std::int64_t now_ms);

// Builds the record of item `item_id` (live or soft-deleted; the no-row error when none) and
// queues it. A live favourite or grouped record whose content (by fingerprint) no pending
// upload of the scope carries also gets a history-only copy in sync_outbox, so other devices
// can fetch it.
Status record(sql::Connection& db, std::string_view item_id, bool deleted, std::string_view reason,
              std::int64_t delay_ms, std::int64_t now_ms);

// Queues the whole group list (by created_at, then id) as one catalog, delay 0.
Status catalog(sql::Connection& db, std::int64_t now_ms);

// The same three under the scope `owner`, whatever "active_owner" says and whether or not the
// scope is ready: the first start of replication seeds a new account's scope with them.
Status queue_for(sql::Connection& db, std::string_view owner, const SharedPayload& payload, std::int64_t delay_ms,
                 std::int64_t now_ms);
Status record_for(sql::Connection& db, std::string_view owner, std::string_view item_id, bool deleted,
                  std::string_view reason, std::int64_t delay_ms, std::int64_t now_ms);
Status catalog_for(sql::Connection& db, std::string_view owner, std::int64_t now_ms);

// Numbers the waiting changes of `entity` again in their order: the oldest on the cached
// revision, each later one on the revision the one before it will make. Every change that
// leaves the queue other than by the service's answer must be followed by this, or the next
// one's base points past the service's revision and is refused forever.
Status rebase(sql::Connection& db, std::string_view owner, std::string_view entity);

// The value of "active_owner", or the empty text when there is none.
Result<std::string> active_owner(sql::Connection& db);

}  // namespace clipboard_store::shared
