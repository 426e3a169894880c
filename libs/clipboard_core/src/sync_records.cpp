/*
 * Reads, writes and checks the sync records: capture payload, capture origin and shared payload,
 * which is either a group catalogue or the state of one item. Parsing goes through
 * parse_record_text for syntax and repeated keys, then through a read function that pulls typed
 * fields with FieldReader, so a record is returned whole or not at all. Known versions, list
 * limits and duplicates in a shared payload are left to SharedPayload::validate, which the parsers
 * do not call. The to_json_value overloads write the key names that the readers expect.
 */
#include "clipboard_core/sync_records.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "clipboard_core/hex.hpp"
#include "clipboard_core/strict_json.hpp"
#include "clipboard_core/unicode.hpp"

namespace clipboard_core::sync {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kGroupPrefix = "group-";

// ---- reader messages ----

Error invalid_type(const json& value, std::string_view expected) {
  return fail("invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected));
}
Error missing_field(std::string_view key) { return fail("missing field `" + std::string(key) + "`"); }
Error duplicate_field(std::string_view key) { return fail("duplicate field `" + std::string(key) + "`"); }

// The first key repeated directly in the top-level object, if any. Run only after the strict
// parser refused a repeated key, to tell a repeated field of the record from a repeated key
// deeper inside one of its values.
class TopLevelKeys final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Arrays count as levels too, so the keys of an object inside a top-level array are at depth 2
  // and are ignored.
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    if (!seen_.insert(key).second) {
      repeated_ = key;
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  int depth_ = 0;
  std::set<std::string> seen_;
  std::optional<std::string> repeated_;
};

Result<json> parse_record_text(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (parsed) return parsed;
  // A second pass over the refused text. For {"version":1,"version":1} it finds version and gives
  // the duplicate field message; for {"item":{"id":1,"id":2}} it finds no repeat at depth 1, so
  // the message of the strict parser stands.
  TopLevelKeys keys;
  try {
    (void)json::sax_parse(text.data(), text.data() + text.size(), &keys);
  } catch (const json::exception&) {
  }
  if (keys.repeated()) return duplicate_field(*keys.repeated());
  return parsed.error();
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  // The view borrows the bytes without a copy, so they must outlive it; the span overloads below
  // use it only for the length of one call.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads the present fields of an object, then names the first absent required one.
class FieldReader {
 public:
  // Keeps a reference, so the parsed object must outlive the reader. The callers use the reader as
  // a temporary in one chained expression that ends with finish.
  explicit FieldReader(const json& object) : object_(object) {}

  template <class T>
  FieldReader& required(std::string_view key, T& out) {
    return read(key, out, true);
  }
  template <class T>
  FieldReader& defaulted(std::string_view key, T& out) {
    return read(key, out, false);
  }
  template <class Read>
  FieldReader& custom(std::string_view key, bool is_required, Read read) {
    // After the first failed read the later fields are skipped, so the error kept is that of the
    // earliest bad field in chain order.
    if (error_) return *this;
    const auto found = object_.find(key);
    if (found == object_.end()) {
      // An absent field does not stop the chain. If version is absent and item has the wrong type,
      // finish reports item, because error_ is tested first.
      if (is_required && !missing_) missing_ = std::string(key);
      return *this;
    }
    Status status = read(*found);
    if (!status) error_ = status.error();
    return *this;
  }

  Status finish() const {
    if (error_) return *error_;
    if (missing_) return missing_field(*missing_);
    return {};
  }

 private:
  template <class T>
  FieldReader& read(std::string_view key, T& out, bool is_required) {
    // The key doubles as the error path, so a fault inside item is reported as item.id rather than
    // id.
    return custom(key, is_required, [&](const json& value) { return read_value(value, key, out); });
  }

  const json& object_;
  std::optional<Error> error_;
  std::optional<std::string> missing_;
};

// ---- validation ----

bool is_hex_run(std::string_view text) {
  // Upper and lower case both pass. So does empty text, which is why callers fix the length first.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return false;
    if (!hyphen_place && !is_hex_run(text.substr(i, 1))) return false;
  }
  return true;
}

bool is_group_id(std::string_view id) {
  // The prefix is optional: group- followed by a UUID and the bare UUID are both accepted. The
  // duplicate checks compare the full text, prefix included.
  if (id.size() >= kGroupPrefix.size() && id.substr(0, kGroupPrefix.size()) == kGroupPrefix) {
    id.remove_prefix(kGroupPrefix.size());
  }
  return is_uuid_any_form(id);
}

Status validate_groups(const SharedPayload::Groups& catalog) {
  if (catalog.version != 1 || catalog.groups.size() > kMaxListed) return fail("不支持的分组数据");
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const Group& group : catalog.groups) {
    if (!is_group_id(group.id)) return fail("无效的分组标识");
    auto normalised = normalize_group_name(group.name);
    if (!normalised) return normalised.error();
    // A name must already be in normalised form; it is refused, not corrected, since the catalogue
    // is const here.
    if (*normalised != group.name) return fail("无效或重复的分组");
    if (!ids.insert(group.id).second) return fail("无效或重复的分组");
    // Uniqueness ignores case: Work and work have the same lower-case form, so the second is
    // refused.
    if (!names.insert(lower_case_full(group.name)).second) return fail("无效或重复的分组");
  }
  return {};
}

Status validate_record(const SharedPayload::Record& record) {
  const bool reason_known = record.reason.empty() || record.reason == "explicit" || record.reason == "expired";
  // The fingerprint becomes part of identity(), so allowing one spelling only keeps an item from
  // having two identities.
  if (record.version != 1 || !is_lower_hex(record.fingerprint, 64) || record.group_ids.size() > kMaxListed ||
      !reason_known) {
    return fail("无效的记录元数据");
  }
  std::set<std::string> seen;
  for (const std::string& id : record.group_ids) {
    if (!is_group_id(id)) return fail("无效的分组标识");
    if (!seen.insert(id).second) return fail("重复的分组标识");
  }
  return {};
}

// ---- readers ----

constexpr std::array<std::string_view, 5> kCaptureKeys = {"version", "historyOnly", "item", "formats", "png"};

Status read_formats(const json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return type_error("formats", "an object", value);
  // Filled locally and moved out at the end, so one bad entry leaves out as it was. An entry html
  // that is not text is reported as formats.html.
  std::map<std::string, std::string> formats;
  for (const auto& [name, data] : value.items()) {
    std::string text;
    if (auto status = read_value(data, child_path("formats", name), text); !status) return status;
    formats.emplace(name, std::move(text));
  }
  out = std::move(formats);
  return {};
}

Result<CapturePayload> read_capture(const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct CapturePayload");
  // Unknown keys are refused before any field is read, so this message wins over a missing or
  // mistyped field. read_origin and read_shared ignore unknown keys.
  for (const auto& [key, unused] : value.items()) {
    if (std::find(kCaptureKeys.begin(), kCaptureKeys.end(), key) == kCaptureKeys.end()) {
      return fail("unknown field `" + key + "`, expected one of `version`, `historyOnly`, `item`, `formats`, `png`");
    }
  }
  CapturePayload payload;
  Status status = FieldReader(value)
                      .required("version", payload.version)
                      .defaulted("historyOnly", payload.history_only)
                      .required("item", payload.item)
                      .custom("formats", true, [&](const json& v) { return read_formats(v, payload.formats); })
                      .custom("png", false,
                              [&](const json& v) -> Status {
                                // An explicit null means the same as an absent key: png stays
                                // empty. to_json_value writes that null when there is no png, so
                                // it must be accepted.
                                if (v.is_null()) return {};
                                std::string png;
                                if (auto read = read_value(v, "png", png); !read) return read;
                                payload.png = std::move(png);
                                return {};
                              })
                      .finish();
  if (!status) return status.error();
  return payload;
}

Result<CaptureOrigin> read_origin(const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct CaptureOrigin");
  CaptureOrigin origin;
  Status status = FieldReader(value)
                      .required("version", origin.version)
                      .required("fingerprint", origin.fingerprint)
                      .required("capturedAt", origin.captured_at)
                      .required("deviceId", origin.device_id)
                      .required("device", origin.device)
                      .required("source", origin.source)
                      .required("sourceId", origin.source_id)
                      .finish();
  if (!status) return status.error();
  return origin;
}

Result<SharedPayload> read_shared(const json& value) {
  if (!value.is_object()) return invalid_type(value, "internally tagged enum SharedPayload");
  const auto kind = value.find("kind");
  // The tag sits beside the other fields of the object, not around them, so the same value is
  // passed to FieldReader once the tag is known.
  if (kind == value.end()) return missing_field("kind");
  if (!kind->is_string()) return invalid_type(*kind, "variant identifier");
  const std::string& tag = kind->get_ref<const std::string&>();
  if (tag == "groups") {
    SharedPayload::Groups groups;
    // The version is read but not judged here: a catalogue with version 2 parses, and validate
    // refuses it when called.
    Status status = FieldReader(value).required("version", groups.version).required("groups", groups.groups).finish();
    if (!status) return status.error();
    return SharedPayload{std::move(groups)};
  }
  if (tag == "record") {
    SharedPayload::Record record;
    Status status = FieldReader(value)
                        .required("version", record.version)
                        .required("fingerprint", record.fingerprint)
                        .required("favorite", record.favorite)
                        .required("groupIds", record.group_ids)
                        .required("deleted", record.deleted)
                        .defaulted("reason", record.reason)
                        .finish();
    if (!status) return status.error();
    return SharedPayload{std::move(record)};
  }
  return fail("unknown variant `" + tag + "`, expected `groups` or `record`");
}

}  // namespace

bool is_uuid_any_form(std::string_view text) {
  // The length selects the single form to test: 32 digits, 36 with hyphens, 38 with two braces
  // around those 36, or 45 with the nine characters of urn:uuid: in front.
  switch (text.size()) {
    case 32: return is_hex_run(text);
    case 36: return is_hyphenated_uuid(text);
    case 38: return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    case 45: return text.substr(0, 9) == "urn:uuid:" && is_hyphenated_uuid(text.substr(9));
    default: return false;
  }
}

std::string SharedPayload::identity() const {
  // Records with the same fingerprint share an identity, and every catalogue has the same one,
  // groups. The item: prefix keeps the two kinds apart.
  if (const Record* r = record()) return "item:" + r->fingerprint;
  return "groups";
}

Status SharedPayload::validate() const {
  if (const Record* r = record()) return validate_record(*r);
  // record() returned null, so the variant must hold Groups; std::get would throw for another
  // alternative.
  return validate_groups(std::get<Groups>(value));
}

ordered_json to_json_value(const CapturePayload& value) {
  ordered_json out = ordered_json::object();
  out["version"] = value.version;
  // Written only when true; the reader declares the key as defaulted, so its absence is accepted.
  if (value.history_only) out["historyOnly"] = true;
  out["item"] = to_json_value(value.item);
  ordered_json formats = ordered_json::object();
  for (const auto& [name, data] : value.formats) formats[name] = data;
  out["formats"] = std::move(formats);
  out["png"] = value.png ? ordered_json(*value.png) : ordered_json(nullptr);
  return out;
}

ordered_json to_json_value(const CaptureOrigin& value) {
  ordered_json out = ordered_json::object();
  out["version"] = value.version;
  out["fingerprint"] = value.fingerprint;
  out["capturedAt"] = value.captured_at;
  out["deviceId"] = value.device_id;
  out["device"] = value.device;
  out["source"] = value.source;
  out["sourceId"] = value.source_id;
  return out;
}

ordered_json to_json_value(const SharedPayload& value) {
  // Insertion order is output order in ordered_json. kind comes first in both branches, though
  // read_shared finds it by name wherever it stands.
  ordered_json out = ordered_json::object();
  if (const auto* record = value.record()) {
    out["kind"] = "record";
    out["version"] = record->version;
    out["fingerprint"] = record->fingerprint;
    out["favorite"] = record->favorite;
    out["groupIds"] = record->group_ids;
    out["deleted"] = record->deleted;
    out["reason"] = record->reason;
  } else {
    const auto& catalog = std::get<SharedPayload::Groups>(value.value);
    out["kind"] = "groups";
    out["version"] = catalog.version;
    out["groups"] = to_json_value(catalog.groups);
  }
  return out;
}

Result<CapturePayload> parse_capture_payload(std::string_view text) {
  auto value = parse_record_text(text);
  if (!value) return value.error();
  return read_capture(*value);
}

Result<CapturePayload> parse_capture_payload(std::span<const std::uint8_t> bytes) {
  return parse_capture_payload(as_text(bytes));
}

Result<CaptureOrigin> parse_capture_origin(std::string_view text) {
  auto value = parse_record_text(text);
  if (!value) return value.error();
  return read_origin(*value);
}

Result<CaptureOrigin> parse_capture_origin(std::span<const std::uint8_t> bytes) {
  return parse_capture_origin(as_text(bytes));
}

Result<SharedPayload> parse_shared_payload(std::string_view text) {
  auto value = parse_record_text(text);
  if (!value) return value.error();
  return read_shared(*value);
}

Result<SharedPayload> parse_shared_payload(std::span<const std::uint8_t> bytes) {
  return parse_shared_payload(as_text(bytes));
}

}  // namespace clipboard_core::sync
