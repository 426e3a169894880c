// A JSON type for secrets: its strings, objects and arrays live in wiping buffers, so the
// parser's token buffer and every copy it makes are zero-filled when freed. Objects keep their
// insertion order, so a writer's key order is the order it sets them. Best effort: the
// library's lexer also keeps the raw characters of the token it reads in a plain buffer of its
// own, which is out of reach here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard_core/result.hpp"
#include "cloud/wiping.hpp"

namespace cloud {

using WipingJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString, bool, std::int64_t,
                                        std::uint64_t, double, WipingAllocator>;

// One JSON value; a key repeated in any object is refused with "duplicate field `key`", nesting
// deeper than clipboard_core::kMaxJsonNesting with kJsonTooDeep before the deeper level is built,
// other malformed text with "Malformed JSON at byte n". Messages never quote a text value.
clipboard_core::Result<WipingJson> parse_wiping_json(std::string_view text);

// Compact text (ill-formed UTF-8 written as U+FFFD), in a wiping buffer.
WipedString dump_wiping_json(const WipingJson& value);

// A command argument read straight into a wiping buffer (found by the command frame's readers,
// so `call.arg<WipedString>(key)` works); anything but a JSON string is a type error.
clipboard_core::Status read_value(const nlohmann::json& value, std::string_view path, WipedString& out);

}  // namespace cloud
