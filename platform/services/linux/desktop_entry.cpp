/*
 * Converts between a program path and the Exec text of a desktop entry, and splits such an entry
 * into its keys. Exec text carries two layers of escaping: argument quoting inside, string escapes
 * outside. Writing applies quoting first and string escapes second, so reading undoes them in the
 * opposite order. Keys come back raw, so an Exec value taken from the map can go straight to the
 * argument parser.
 */
#include "desktop_entry.hpp"

#include "clipboard_core/utf8.hpp"

namespace platform_services::linux_os {
namespace {

// Only the end loses a carriage return, which lets files with CRLF line ends parse like plain
// ones.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Undoes the escapes of a string value: \s \n \t \r \\.
std::optional<std::string> unescape_string(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // A backslash as the last character has nothing to escape, so the whole value is refused.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> exec_value(std::string_view program) {
  if (program.empty() || !clipboard_core::is_valid_utf8(program)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : program) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    // These four stay special inside double quotes. For example, /opt/a$b becomes "/opt/a\$b" here
    // and "/opt/a\\$b" after the second pass below.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single % would start a field code in an Exec line.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::vector<std::string>> exec_arguments(std::string_view value) {
  std::optional<std::string> line = unescape_string(value);
  if (!line) return std::nullopt;
  std::vector<std::string> arguments;
  std::string current;
  // in_argument is separate from current being empty, so that a quoted empty string "" still
  // yields an argument.
  bool in_argument = false, quoted = false;
  for (std::size_t i = 0; i < line->size(); ++i) {
    const char c = (*line)[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line->size()) {
        // Inside quotes a backslash makes the next character literal, whichever it is; outside
        // quotes it is an ordinary character.
        current += (*line)[++i];
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_argument) arguments.push_back(std::move(current));
      // The moved-from string has an unspecified value, so it must be cleared before the next
      // argument is collected.
      current.clear();
      in_argument = false;
      continue;
    }
    in_argument = true;
    if (c == '"') {
      quoted = true;
    } else {
      current += c;
    }
  }
  if (quoted) return std::nullopt;
  if (in_argument) arguments.push_back(std::move(current));
  // A doubled % is one %, in quotes or not.
  for (std::string& argument : arguments) {
    std::string collapsed;
    for (std::size_t i = 0; i < argument.size(); ++i) {
      collapsed += argument[i];
      // Skipping the second % of a pair keeps pairs independent: %%%% gives %%, while a lone %
      // stays as it is.
      if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
    }
    argument = std::move(collapsed);
  }
  return arguments;
}

std::optional<std::map<std::string, std::string>> desktop_entry_keys(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool seen_group = false, in_entry = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A lone "[" also fails here, so the length subtraction below cannot wrap around.
      if (line.back() != ']') return std::nullopt;
      std::string_view group = line.substr(1, line.size() - 2);
      // The main group comes first.
      if (!seen_group && group != "Desktop Entry") return std::nullopt;
      seen_group = true;
      in_entry = group == "Desktop Entry";
      continue;
    }
    std::size_t equals = line.find('=');
    // Lines of other groups must have this form too, although their keys are dropped.
    if (!seen_group || equals == std::string_view::npos || equals == 0) return std::nullopt;
    if (in_entry) keys[std::string(trim(line.substr(0, equals)))] = std::string(trim(line.substr(equals + 1)));
  }
  // Reached with no group when the text is empty or holds only blanks and comments.
  if (!seen_group) return std::nullopt;
  return keys;
}

}  // namespace platform_services::linux_os
