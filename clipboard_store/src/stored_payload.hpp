// Reading the metadata payloads that shared_outbox and shared_cache keep. Each is the writer's
// compact text of a SharedPayload, and a rebuild reads every one of them: through the JSON tree
// that cost more than the whole rebuild may take at 10,000 entities. A record in exactly the
// writer's form is therefore read by a scanner; any other text goes to the full reader.
#pragma once

#include <optional>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "clipboard_core/sync_records.hpp"

namespace clipboard_store {

// The record when `text` is byte for byte the writer's form of a record whose texts are
// printable ASCII without escapes; none for anything else (which may still be a valid payload).
std::optional<clipboard_core::sync::SharedPayload::Record> scan_written_record(std::string_view text);

// The payload, as the full reader gives it (its value or its error), the scanner's form first.
clipboard_core::Result<clipboard_core::sync::SharedPayload> read_stored_payload(std::string_view text);

}  // namespace clipboard_store
