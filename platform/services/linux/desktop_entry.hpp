// The few Desktop Entry rules the autostart file needs: quoting a program path into an Exec
// value, reading the Exec arguments back, and reading the keys of the [Desktop Entry] group.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform_services::linux_os {

// The Exec value (as written in the file) that runs `program` with no arguments: the path in
// double quotes with ", `, $ and \ escaped, % doubled, then backslashes escaped once more as a
// string value requires. None for a path with control characters or that is not UTF-8.
std::optional<std::string> exec_value(std::string_view program);

// The arguments of an Exec value as written in the file; none when it breaks the rules
// (an unknown string escape, an unclosed quote).
std::optional<std::vector<std::string>> exec_arguments(std::string_view value);

// The keys of the [Desktop Entry] group (raw values, the last of repeated keys); none when the
// text is no desktop entry (no such group first, or a line that is neither a group, a key, a
// comment nor blank).
std::optional<std::map<std::string, std::string>> desktop_entry_keys(std::string_view text);

}  // namespace platform_services::linux_os
