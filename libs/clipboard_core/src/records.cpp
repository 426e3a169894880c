// The JSON form of the records. Each readable record has one field list, in declared key order,
// that drives both its writer (ObjectWriter) and its strict reader (ObjectReader).
#include "clipboard_core/records.hpp"

namespace clipboard_core {
namespace {

using nlohmann::ordered_json;

// Fields is deduced as ObjectWriter or ObjectReader. With a writer, Record is const, because the
// to_json_value overloads take const references; with a reader it is mutable and v receives the
// values. A change to this list therefore alters what is written and what is accepted at once.
template <class Fields, class Record>
void ocr_fields(Fields& f, Record& v) {
  f.defaulted("engineVersion", v.engine_version)
      .required("text", v.text)
      .required("language", v.language)
      .required("recognizedAt", v.recognized_at);
}

template <class Fields, class Record>
void image_fields(Fields& f, Record& v) {
  f.required("width", v.width).required("height", v.height).required("byteLength", v.byte_length);
}

template <class Fields, class Record>
void item_fields(Fields& f, Record& v) {
  // Only under a nullable key does null count as no value: ObjectReader::lookup returns nothing
  // for it, whereas a null under another key goes on to the type check and fails there.
  f.required("id", v.id)
      .required("text", v.text)
      .required("kind", v.kind)
      .required("source", v.source)
      .required("sourceId", v.source_id)
      .required("device", v.device)
      .required("capturedAt", v.captured_at)
      .required("createdAt", v.created_at)
      .required("favorite", v.favorite)
      .required("fingerprint", v.fingerprint)
      .nullable("image", v.image)
      .defaulted("richFormats", v.rich_formats)
      .nullable("ocr", v.ocr)
      .nullable("originalText", v.original_text)
      .nullable("editedAt", v.edited_at)
      .nullable("editUndoUntil", v.edit_undo_until);
}

template <class Fields, class Record>
void group_fields(Fields& f, Record& v) {
  f.required("id", v.id).required("name", v.name).required("createdAt", v.created_at);
}

template <class Fields, class Record>
void settings_fields(Fields& f, Record& v) {
  // Three of the five keys may be absent; their values then come from the Settings::defaults()
  // record that read_value starts with. paused and excludedApps are the two that must be present.
  f.defaulted("autoReceiveClipboard", v.auto_receive_clipboard)
      .required("paused", v.paused)
      .required("excludedApps", v.excluded_apps)
      .defaulted("shortcut", v.shortcut)
      .defaulted("retentionDays", v.retention_days);
}

}  // namespace

nlohmann::ordered_json to_json_value(const OcrText& value) {
  ObjectWriter writer;
  ocr_fields(writer, value);
  return writer.take();
}

nlohmann::ordered_json to_json_value(const ImageInfo& value) {
  ObjectWriter writer;
  image_fields(writer, value);
  return writer.take();
}

nlohmann::ordered_json to_json_value(const ClipboardItem& value) {
  ObjectWriter writer;
  item_fields(writer, value);
  return writer.take();
}

nlohmann::ordered_json to_json_value(const Group& value) {
  ObjectWriter writer;
  group_fields(writer, value);
  return writer.take();
}

nlohmann::ordered_json to_json_value(const Settings& value) {
  ObjectWriter writer;
  settings_fields(writer, value);
  return writer.take();
}

nlohmann::ordered_json to_json_value(const SourceApp& value) {
  // This type is written but not read here, so its keys go straight to the writer instead of
  // through a shared field list. The same holds for SourceDevice, HistoryPage and RuntimeStatus.
  return ObjectWriter().required("id", value.id).required("name", value.name).required("count", value.count).take();
}

nlohmann::ordered_json to_json_value(const SourceDevice& value) {
  return ObjectWriter()
      .required("name", value.name)
      .required("count", value.count)
      .required("isLocal", value.is_local)
      .take();
}

nlohmann::ordered_json to_json_value(const HistoryCursor& value) {
  // A cursor is a bare pair, capturedAt and then id, without key names. The order carries the
  // meaning, so it must match the indexes used by the HistoryCursor overload of read_value.
  return ordered_json::array({value.captured_at, value.id});
}

nlohmann::ordered_json to_json_value(const HistoryPage& value) {
  return ObjectWriter()
      .required("items", value.items)
      .nullable("nextCursor", value.next_cursor)
      .required("total", value.total)
      .take();
}

nlohmann::ordered_json to_json_value(const RuntimeStatus& value) {
  return ObjectWriter()
      .required("paused", value.paused)
      .required("device", value.device)
      .required("platform", value.platform)
      .required("captureState", value.capture_state)
      .nullable("lastError", value.last_error)
      .required("shortcut", value.shortcut)
      .required("storageProtection", value.storage_protection)
      .take();
}

Status read_value(const nlohmann::json& value, std::string_view path, OcrText& out) {
  // The lambda fixes the template arguments: a function template has no single address that could
  // be passed to read_object.
  return read_object(value, path, out, [](ObjectReader& f, OcrText& v) { ocr_fields(f, v); });
}

Status read_value(const nlohmann::json& value, std::string_view path, ImageInfo& out) {
  return read_object(value, path, out, [](ObjectReader& f, ImageInfo& v) { image_fields(f, v); });
}

Status read_value(const nlohmann::json& value, std::string_view path, ClipboardItem& out) {
  return read_object(value, path, out, [](ObjectReader& f, ClipboardItem& v) { item_fields(f, v); });
}

Status read_value(const nlohmann::json& value, std::string_view path, Group& out) {
  return read_object(value, path, out, [](ObjectReader& f, Group& v) { group_fields(f, v); });
}

Status read_value(const nlohmann::json& value, std::string_view path, Settings& out) {
  return read_object(
      value, path, out, [](ObjectReader& f, Settings& v) { settings_fields(f, v); }, Settings::defaults());
}

Status read_value(const nlohmann::json& value, std::string_view path, HistoryCursor& out) {
  // Exactly two elements are accepted; a longer array is refused rather than cut short.
  if (!value.is_array() || value.size() != 2) return type_error(path, "an array of two elements", value);
  // Both parts go into a local record first, so out keeps its old value when either one fails.
  HistoryCursor record;
  // The index becomes part of the error path: a bad first element under before is reported as
  // before[0].
  Status status = read_value(value[0], element_path(path, 0), record.captured_at);
  if (!status) return status;
  status = read_value(value[1], element_path(path, 1), record.id);
  if (!status) return status;
  out = std::move(record);
  return {};
}

// Only ever read: a query is an argument, never an answer.
Status read_value(const nlohmann::json& value, std::string_view path, HistoryQuery& out) {
  // No key is required, so an empty object is a valid query that leaves the defaults of
  // HistoryQuery in place.
  return read_object(value, path, out, [](ObjectReader& f, HistoryQuery& v) {
    f.defaulted("text", v.text)
        .defaulted("filter", v.filter)
        .nullable("source", v.source)
        .nullable("device", v.device)
        .nullable("before", v.before)
        .nullable("limit", v.limit);
  });
}

}  // namespace clipboard_core
