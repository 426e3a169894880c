/*
 * Reads typed parameters from a request object and zeroes texts in place. Each reader looks its
 * key up through find, checks the JSON type and returns a copy, or parameter_error with that key.
 * The 32-bit integers share required_integer and exact_integer, which accept a number in whichever
 * form the JSON library stored it. Because the readers return copies, wiping the request does not
 * touch them; they need a wipe of their own.
 */
#include "request.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "errors.hpp"

namespace bridge {
namespace {

// Absent and null both come back as nullptr. The pointer leads into `request`, so it holds only
// while that object lives unchanged.
const Json* find(const Json& request, std::string_view key) {
  auto it = request.find(std::string(key));
  if (it == request.end() || it->is_null()) return nullptr;
  return &*it;
}

// The number as an exact integer within [lo, hi], if it is one.
template <class Int>
bool exact_integer(const Json& value, Int& out) {
  using Limits = std::numeric_limits<Int>;
  // Must come before the signed test, since is_number_integer() is also true for unsigned values:
  // 18446744073709551615 read as int64 would become -1 and pass as an int32.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(Limits::max())) return false;
    out = static_cast<Int>(v);
    return true;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(Limits::min()) || v > static_cast<std::int64_t>(Limits::max())) return false;
    out = static_cast<Int>(v);
    return true;
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    // Whole-valued floats count as integers: 3.0 gives 3, while 3.5 is refused.
    if (!std::isfinite(v) || std::trunc(v) != v) return false;
    // Checked before the cast, because converting an out-of-range double to an integer is
    // undefined. Both limits of the 32-bit types used here are exact as doubles.
    if (v < static_cast<double>(Limits::min()) || v > static_cast<double>(Limits::max())) return false;
    out = static_cast<Int>(v);
    return true;
  }
  return false;
}

template <class Int>
Result<Int> required_integer(const Json& request, std::string_view key) {
  const Json* value = find(request, key);
  Int out{};
  if (value == nullptr || !exact_integer(*value, out)) return parameter_error(key);
  return out;
}

}  // namespace

Result<std::string> required_text(const Json& request, std::string_view key) {
  const Json* value = find(request, key);
  if (value == nullptr || !value->is_string()) return parameter_error(key);
  return value->get<std::string>();
}

Result<bool> required_bool(const Json& request, std::string_view key) {
  const Json* value = find(request, key);
  if (value == nullptr || !value->is_boolean()) return parameter_error(key);
  return value->get<bool>();
}

Result<std::int32_t> required_int32(const Json& request, std::string_view key) {
  return required_integer<std::int32_t>(request, key);
}

Result<std::uint32_t> required_uint32(const Json& request, std::string_view key) {
  return required_integer<std::uint32_t>(request, key);
}

Result<double> required_double(const Json& request, std::string_view key) {
  const Json* value = find(request, key);
  if (value == nullptr || !value->is_number()) return parameter_error(key);
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    // The round trip refuses integers a double cannot hold: 9007199254740993 (2^53 + 1) comes back
    // as 9007199254740992.
    if (static_cast<std::uint64_t>(static_cast<double>(v)) != v) return parameter_error(key);
  } else if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (static_cast<std::int64_t>(static_cast<double>(v)) != v) return parameter_error(key);
  }
  return value->get<double>();
}

Result<std::map<std::string, std::string>> required_strings(const Json& request, std::string_view key) {
  const Json* value = find(request, key);
  if (value == nullptr || !value->is_object()) return parameter_error(key);
  std::map<std::string, std::string> out;
  for (const auto& [name, entry] : value->items()) {
    // One entry that is not a string, null included, refuses the whole map, and the error names
    // the outer key. An empty object is accepted as an empty map.
    if (!entry.is_string()) return parameter_error(key);
    out.emplace(name, entry.get<std::string>());
  }
  return out;
}

void wipe(std::string& text) {
  // explicit_bzero is not optimised away as a plain memset before a free can be. Only size() bytes
  // are covered, so wipe before clearing or shrinking the string.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

void wipe(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_binary()) {
    auto& bytes = value.get_binary();
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  } else if (value.is_object() || value.is_array()) {
    // Recurses through nested values of any depth; iterating an object yields its values, not its
    // keys. Lengths and structure stay, and numbers and booleans are left alone.
    for (auto& entry : value) wipe(entry);
  }
}

}  // namespace bridge
