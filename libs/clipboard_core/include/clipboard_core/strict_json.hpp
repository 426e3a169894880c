// Strict JSON reading and safe writing, shared by every record reader in the system.
//
// Reading works in two steps. JSON text goes through parse_strict_json, which builds a DOM and
// fails on a key repeated in any object (nlohmann's own DOM parser keeps the last value). An
// already-parsed value (a command argument) skips that step. Then an ObjectReader reads the
// record's fields with typed readers that accept exactly the declared type: integers only from
// integer tokens within the field's range, null only where a field allows it. Messages are short
// English sentences that name the key.
//
// A record type T joins in by declaring, in its own namespace,
//   Status read_value(const nlohmann::json& value, std::string_view path, T& out);
//   nlohmann::ordered_json to_json_value(const T& value);
// after which read_json<T>, parse_json<T>, write_json and the list forms work for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard_core/result.hpp"

namespace clipboard_core {

// How deep outside JSON may nest (arrays and objects, the outermost one counting as 1). Every
// reader refuses deeper text while it parses: the library's writer and copies recurse once per
// level, so a deep value from outside would overflow the stack wherever it is copied or written.
inline constexpr std::size_t kMaxJsonNesting = 64;
inline constexpr std::string_view kJsonTooDeep = "JSON nested deeper than 64 levels";

// JSON text to a DOM. Fails on malformed text, trailing text, ill-formed UTF-8 inside strings,
// on a key that occurs twice in one object (the message names that key), and on nesting deeper
// than kMaxJsonNesting (kJsonTooDeep, before the deeper level is built).
Result<nlohmann::json> parse_strict_json(std::string_view text);

// Compact text of a value. Ill-formed UTF-8 in its strings is written as U+FFFD instead of
// throwing, so a writer never fails and never produces invalid JSON.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

// Paths name the value in messages: "" for the top level, "image.width", "before[1]".
std::string child_path(std::string_view parent, std::string_view key);
std::string element_path(std::string_view parent, std::size_t index);

// The reader messages, for readers with rules of their own.
Error type_error(std::string_view path, std::string_view expected, const nlohmann::json& value);
Error missing_key_error(std::string_view path);
Error out_of_range_error(std::string_view path);

// How a reader names a value it did not expect: "null", "boolean `true`", "integer `3`",
// "floating point `1.5`", "string", "sequence" or "map". A text value is never quoted: it may be
// clipboard content or a secret. Any nlohmann JSON type.
template <class Json>
std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.template get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      const auto text = value.dump();
      return "floating point `" + std::string(text.begin(), text.end()) + "`";
    }
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// Typed value readers. Integers come only from integer tokens: a fraction, an exponent form, a
// number written as text, or a value outside the field's range fails.
Status read_value(const nlohmann::json& value, std::string_view path, bool& out);
Status read_value(const nlohmann::json& value, std::string_view path, std::string& out);
Status read_value(const nlohmann::json& value, std::string_view path, std::int64_t& out);
Status read_value(const nlohmann::json& value, std::string_view path, std::uint32_t& out);
Status read_value(const nlohmann::json& value, std::string_view path, std::uint64_t& out);

template <class T>
Status read_value(const nlohmann::json& value, std::string_view path, std::vector<T>& out);

namespace detail {
struct ReadValue {
  template <class T>
  Status operator()(const nlohmann::json& value, std::string_view path, T& out) const {
    return read_value(value, path, out);
  }
};
}  // namespace detail

template <class T>
Status read_value(const nlohmann::json& value, std::string_view path, std::vector<T>& out) {
  if (!value.is_array()) return type_error(path, "an array", value);
  std::vector<T> items(value.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    Status status = detail::ReadValue{}(value[i], element_path(path, i), items[i]);
    if (!status) return status;
  }
  out = std::move(items);
  return {};
}

// Reads the fields of one object. Each field call looks up its key exactly; keys the record does
// not know are never looked at, so they are skipped whatever their value. The first wrong value
// wins; otherwise the first required key that is absent, in the order the fields were read, so
// reading fields in declared order reports the first missing one in declared order.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& value, std::string_view path);

  // Absent is an error; null is a type error.
  template <class T, class Read = detail::ReadValue>
  ObjectReader& required(std::string_view key, T& out, Read read = {}) {
    if (const nlohmann::json* v = lookup(key, Presence::kRequired)) note(read(*v, child_path(path_, key), out));
    return *this;
  }

  // Absent keeps `out` (the default it holds); null is a type error.
  template <class T, class Read = detail::ReadValue>
  ObjectReader& defaulted(std::string_view key, T& out, Read read = {}) {
    if (const nlohmann::json* v = lookup(key, Presence::kDefaulted)) note(read(*v, child_path(path_, key), out));
    return *this;
  }

  // Absent or null is none.
  template <class T, class Read = detail::ReadValue>
  ObjectReader& nullable(std::string_view key, std::optional<T>& out, Read read = {}) {
    out.reset();
    if (const nlohmann::json* v = lookup(key, Presence::kNullable)) {
      T value{};
      Status status = read(*v, child_path(path_, key), value);
      if (status) {
        out = std::move(value);
      } else {
        note(std::move(status));
      }
    }
    return *this;
  }

  // Success, or the error that rejects the whole record.
  Status finish() const;

 private:
  enum class Presence { kRequired, kDefaulted, kNullable };
  const nlohmann::json* lookup(std::string_view key, Presence presence);
  void note(Status status);

  const nlohmann::json* object_ = nullptr;
  std::string path_;
  std::optional<Error> wrong_;
  std::optional<Error> missing_;
};

// Reads one object record: `fields(reader, record)` reads its fields in declared order into
// `record` (which holds the defaults); `out` receives it only when every field read, so a
// failure never leaves a partial record behind.
template <class T, class Fields>
Status read_object(const nlohmann::json& value, std::string_view path, T& out, Fields fields, T record = T{}) {
  ObjectReader reader(value, path);
  fields(reader, record);
  Status status = reader.finish();
  if (status) out = std::move(record);
  return status;
}

// A record from a parsed value (command arguments: repeated keys already settled).
template <class T>
Result<T> read_json(const nlohmann::json& value) {
  T out{};
  Status status = detail::ReadValue{}(value, std::string_view{}, out);
  if (!status) return status.error();
  return out;
}

// A record from JSON text (stored rows, sync payloads): repeated keys are errors.
template <class T>
Result<T> parse_json(std::string_view text) {
  Result<nlohmann::json> value = parse_strict_json(text);
  if (!value) return value.error();
  return read_json<T>(*value);
}

// Lists of records are written as arrays in list order.
template <class T>
requires requires(const T& item) { to_json_value(item); }
nlohmann::ordered_json to_json_value(const std::vector<T>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const T& item : items) array.push_back(to_json_value(item));
  return array;
}

namespace detail {
template <class T>
nlohmann::ordered_json json_of(const T& value) {
  if constexpr (requires { to_json_value(value); }) {
    return to_json_value(value);
  } else {
    return nlohmann::ordered_json(value);
  }
}
}  // namespace detail

// Writes one object in the order its fields are given, with the same calls as ObjectReader so
// that one field list serves both directions. Every key is written; an absent value as null.
class ObjectWriter {
 public:
  template <class T>
  ObjectWriter& required(std::string_view key, const T& value) {
    out_[std::string(key)] = detail::json_of(value);
    return *this;
  }
  template <class T>
  ObjectWriter& defaulted(std::string_view key, const T& value) {
    return required(key, value);
  }
  template <class T>
  ObjectWriter& nullable(std::string_view key, const std::optional<T>& value) {
    out_[std::string(key)] = value ? detail::json_of(*value) : nlohmann::ordered_json(nullptr);
    return *this;
  }
  nlohmann::ordered_json take() { return std::move(out_); }

 private:
  nlohmann::ordered_json out_ = nlohmann::ordered_json::object();
};

// The compact JSON text of a record or a list of records.
template <class T>
std::string write_json(const T& record) {
  return dump_json(to_json_value(record));
}

}  // namespace clipboard_core
