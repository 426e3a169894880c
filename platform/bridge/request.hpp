// Reading an operation's parameters out of a request object.
// A missing key, a null, another JSON type, or a number the wanted type cannot hold exactly
// is the parameter error naming the key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clipboard_core/result.hpp"

namespace bridge {

using Json = nlohmann::json;
using clipboard_core::Result;

Result<std::string> required_text(const Json& request, std::string_view key);
Result<bool> required_bool(const Json& request, std::string_view key);
Result<std::int32_t> required_int32(const Json& request, std::string_view key);
Result<std::uint32_t> required_uint32(const Json& request, std::string_view key);
Result<double> required_double(const Json& request, std::string_view key);
Result<std::map<std::string, std::string>> required_strings(const Json& request, std::string_view key);

// Overwrites every string inside `value` with zeros, so request and reply copies of clipboard
// contents do not linger in freed memory.
void wipe(Json& value);
void wipe(std::string& text);

}  // namespace bridge
