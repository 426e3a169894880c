// The records that synchronisation stores and exchanges: the plaintext of one upload
// (CapturePayload), where a content was first captured (CaptureOrigin) and the replicated
// metadata of one item or of the group catalog (SharedPayload). Values in, values out: no input
// or output, no clock, no state.
//
// JSON form: compact, keys in declared order. Readers take JSON text or bytes; a key of the
// record given twice, a missing required key, a value of the wrong type and (for a
// CapturePayload) an unknown key fail with the reader's message naming the key, for example
// "missing field `kind`" or "unknown variant `x`, expected `groups` or `record`". Messages
// quote key names and an unknown variant only, never another text value: a value may be
// clipboard content or a secret, and messages end up in the status shown to the page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"

namespace clipboard_core::sync {

// The most groups a catalog lists, and the most groups one record belongs to.
inline constexpr std::size_t kMaxListed = 256;

// One captured item with its raw formats and image: the plaintext of a sync_outbox row.
struct CapturePayload {
  std::uint32_t version = 1;
  bool history_only = false;  // written only when true
  ClipboardItem item;
  std::map<std::string, std::string> formats;  // name -> standard padded base64, byte order
  std::optional<std::string> png;              // standard padded base64, or null

  bool operator==(const CapturePayload&) const = default;
};

// Where and when a content was first captured; every key is required, unknown keys are ignored.
struct CaptureOrigin {
  std::uint32_t version = 1;
  std::string fingerprint;       // lower-case hex SHA-256 of the content
  std::int64_t captured_at = 0;  // createdAt on the device that first uploaded it, epoch ms
  std::string device_id;         // that device's cloud device id
  std::string device;            // the item's device name
  std::string source;            // the item's source application name
  std::string source_id;         // the item's source application id

  bool operator==(const CaptureOrigin&) const = default;
};

// Replicated metadata, tagged by "kind".
struct SharedPayload {
  // kind "groups": the whole group catalog.
  struct Groups {
    std::uint32_t version = 1;
    std::vector<Group> groups;

    bool operator==(const Groups&) const = default;
  };
  // kind "record": one item's favourite flag, groups and deletion.
  struct Record {
    std::uint32_t version = 1;
    std::string fingerprint;
    bool favorite = false;
    std::vector<std::string> group_ids;  // ascending
    bool deleted = false;
    std::string reason;  // "", "explicit" or "expired"

    bool operator==(const Record&) const = default;
  };

  std::variant<Groups, Record> value;

  bool is_record() const { return std::holds_alternative<Record>(value); }
  const Record* record() const { return std::get_if<Record>(&value); }
  Record* record() { return std::get_if<Record>(&value); }
  const Groups* groups() const { return std::get_if<Groups>(&value); }

  // The entity key the store queues and caches it under: "groups", or "item:" + fingerprint.
  std::string identity() const;
  // Success, or the one sentence of the first rule it breaks.
  Status validate() const;

  bool operator==(const SharedPayload&) const = default;
};

nlohmann::ordered_json to_json_value(const CapturePayload& value);
nlohmann::ordered_json to_json_value(const CaptureOrigin& value);
nlohmann::ordered_json to_json_value(const SharedPayload& value);

Result<CapturePayload> parse_capture_payload(std::string_view text);
Result<CapturePayload> parse_capture_payload(std::span<const std::uint8_t> bytes);
Result<CaptureOrigin> parse_capture_origin(std::string_view text);
Result<CaptureOrigin> parse_capture_origin(std::span<const std::uint8_t> bytes);
Result<SharedPayload> parse_shared_payload(std::string_view text);
Result<SharedPayload> parse_shared_payload(std::span<const std::uint8_t> bytes);

// True when `text` is a UUID in one of its standard text forms, hex digits in either case:
// 32 digits; 8-4-4-4-12 (36); that in braces (38); "urn:uuid:" and that (45).
bool is_uuid_any_form(std::string_view text);

}  // namespace clipboard_core::sync
