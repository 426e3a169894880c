/*
 * Turns JSON text into a nlohmann document under stricter rules than the library's own, and
 * converts values to C++ types with errors that name the key. parse_strict_json drives
 * StrictDomBuilder, which stops the parse at the first refused event. The read_value overloads
 * check type and range before they assign, so a failed read leaves out unchanged. ObjectReader
 * stores errors instead of returning them from each lookup: its user looks up keys one by one and
 * calls finish at the end.
 */
#include "clipboard_core/strict_json.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace clipboard_core {
namespace {

using nlohmann::json;

// Builds the DOM from SAX events like nlohmann's own builder, but refuses a key that the
// current object already has instead of overwriting it, and a level deeper than the bound.
class StrictDomBuilder final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return place(json(nullptr)); }
  bool boolean(bool value) override { return place(json(value)); }
  bool number_integer(number_integer_t value) override { return place(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return place(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return place(json(value)); }
  bool string(string_t& value) override { return place(json(std::move(value))); }
  bool binary(binary_t& value) override { return place(json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    json& object = *open_.back();
    if (object.contains(key)) {
      error_ = "Repeated key \"" + key + "\"";
      return false;
    }
    // Creates the member as null at once; slot_ marks where the value event that follows must put
    // its value. Nested objects reuse slot_, which works because the next key sets it again.
    slot_ = &object[key];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_ = "Malformed JSON at byte " + std::to_string(position);
    return false;
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Where the next value goes: the root, the end of the open array, or the slot of the last key.
  json* place_value(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool place(json&& value) {
    place_value(std::move(value));
    return true;
  }
  bool open(json&& container) {
    // The check runs before the push, so kMaxJsonNesting levels are accepted and the next one is
    // refused.
    if (open_.size() == kMaxJsonNesting) {
      error_ = std::string(kJsonTooDeep);
      return false;
    }
    // Pointers into an open container stay valid: it only grows after its child has closed.
    open_.push_back(place_value(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  // Path from the root to the innermost open container; the pointers refer into root_, which owns
  // the whole tree.
  std::vector<json*> open_;
  json* slot_ = nullptr;
  std::string error_;
};

template <class Int>
Status read_integer(const json& value, std::string_view path, Int& out) {
  using Limits = std::numeric_limits<Int>;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned. For std::uint32_t, 4294967295 passes
    // and 4294967296 is refused.
    if (number > static_cast<std::uint64_t>(Limits::max())) return out_of_range_error(path);
    out = static_cast<Int>(number);
    return {};
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // Negative numbers arrive here; -1 is out of range for an unsigned type. A signed Int needs no
    // check because std::int64_t, the only one used, holds every value of this branch.
    if constexpr (std::is_unsigned_v<Int>) {
      if (number < 0 || static_cast<std::uint64_t>(number) > Limits::max()) return out_of_range_error(path);
    }
    out = static_cast<Int>(number);
    return {};
  }
  if (value.is_number_float()) {
    // The parser turns integer tokens beyond 64 bits into floats; report those as out of range.
    const long double number = value.get<double>();
    // A whole number beyond the limits, such as 1e30, is out of range; 2.0 lies within them and
    // gets the type error below, since it is not spelled as an integer.
    if (std::isfinite(number) && std::trunc(number) == number &&
        (number < static_cast<long double>(Limits::min()) || number > static_cast<long double>(Limits::max()))) {
      return out_of_range_error(path);
    }
    return type_error(path, "an integer without fraction or exponent", value);
  }
  return type_error(path, "an integer", value);
}

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  StrictDomBuilder builder;
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const json::exception&) {
    parsed = false;
  }
  // A refused event leaves its own message in the builder; the plain text covers a failure that
  // left none, such as an exception.
  if (!parsed) return fail(builder.error().empty() ? std::string("Malformed JSON") : builder.error());
  return builder.take();
}

std::string dump_json(const nlohmann::json& value) {
  // Indent -1 gives a single line, and replace turns invalid UTF-8 into U+FFFD where the default
  // handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string child_path(std::string_view parent, std::string_view key) {
  std::string path(parent);
  // At the top level there is no parent, so id stays id; under item it becomes item.id.
  if (!path.empty()) path += '.';
  path += key;
  return path;
}

std::string element_path(std::string_view parent, std::size_t index) {
  return std::string(parent) + '[' + std::to_string(index) + ']';
}

Error type_error(std::string_view path, std::string_view expected, const nlohmann::json& value) {
  // An empty path means the top-level value, which has no key to name.
  std::string message = path.empty() ? "Expected " : "Key \"" + std::string(path) + "\" must be ";
  message += expected;
  if (value.is_null()) message += ", not null";
  return fail(std::move(message));
}

Error missing_key_error(std::string_view path) { return fail("Missing key \"" + std::string(path) + "\""); }

Error out_of_range_error(std::string_view path) {
  if (path.empty()) return fail("Number is out of range");
  return fail("Key \"" + std::string(path) + "\" is out of range");
}

Status read_value(const nlohmann::json& value, std::string_view path, bool& out) {
  if (!value.is_boolean()) return type_error(path, "a boolean", value);
  out = value.get<bool>();
  return {};
}

Status read_value(const nlohmann::json& value, std::string_view path, std::string& out) {
  if (!value.is_string()) return type_error(path, "text", value);
  out = value.get<std::string>();
  return {};
}

Status read_value(const nlohmann::json& value, std::string_view path, std::int64_t& out) {
  return read_integer(value, path, out);
}

Status read_value(const nlohmann::json& value, std::string_view path, std::uint32_t& out) {
  return read_integer(value, path, out);
}

Status read_value(const nlohmann::json& value, std::string_view path, std::uint64_t& out) {
  return read_integer(value, path, out);
}

ObjectReader::ObjectReader(const nlohmann::json& value, std::string_view path) : path_(path) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    // With wrong_ set from the start, each later lookup yields nothing and finish reports this
    // error.
    wrong_ = type_error(path, "a JSON object", value);
  }
}

const nlohmann::json* ObjectReader::lookup(std::string_view key, Presence presence) {
  if (object_ == nullptr || wrong_) return nullptr;
  const auto found = object_->find(key);
  if (found == object_->end()) {
    // Only the first missing key is kept, and the search goes on: a wrong type under a later key
    // takes precedence in finish.
    if (presence == Presence::kRequired && !missing_) missing_ = missing_key_error(child_path(path_, key));
    return nullptr;
  }
  if (found->is_null() && presence == Presence::kNullable) return nullptr;
  return &*found;
}

void ObjectReader::note(Status status) {
  if (!status && !wrong_) wrong_ = status.error();
}

Status ObjectReader::finish() const {
  if (wrong_) return *wrong_;
  if (missing_) return *missing_;
  return {};
}

}  // namespace clipboard_core
