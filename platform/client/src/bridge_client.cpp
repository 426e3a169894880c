#include "platform/bridge_client.hpp"

#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "clipboard_core/strict_json.hpp"
#include "qn_platform/qn_mac.h"

namespace platform {
namespace detail {
namespace {

void wipe_text(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

struct ReplyRelease {
  void operator()(char* reply) const { qn_mac_free(reply); }
};

// The JSON reader takes a string one character at a time, and an image's base64 runs to tens of
// megabytes. Long base64 values are lifted out of the text, the rest is read as always, and they
// are put back where their stand-ins are. A stand-in starts with U+0001, which the bridge
// writes only as this escape: when the escape occurs in the reply, nothing is lifted.
constexpr std::size_t kLiftFrom = 65'536;
constexpr std::string_view kStandInText = "\\u0001qn-lifted-";
constexpr std::string_view kStandIn = "\x01qn-lifted-";

bool is_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

struct Lifted {
  std::string text;  // the reply with stand-ins
  std::vector<std::string_view> values;
};

std::optional<Lifted> lift_long_values(std::string_view text) {
  if (text.size() < kLiftFrom || text.find(kStandInText) != std::string_view::npos) return std::nullopt;
  Lifted out;
  std::size_t copied = 0;  // text before this is in out.text
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && is_base64(text[j])) ++j;
    if (j < text.size() && text[j] == '"' && j - i - 1 >= kLiftFrom) {
      std::size_t next = j + 1;
      while (next < text.size() &&
             (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
        ++next;
      if (next == text.size() || text[next] != ':') {  // a value, not a key
        out.text.append(text.substr(copied, i - copied));
        out.text.append("\"").append(kStandInText).append(std::to_string(out.values.size())).append("\"");
        out.values.push_back(text.substr(i + 1, j - i - 1));
        i = copied = j + 1;
        continue;
      }
    }
    // Any other string: on to its closing quote, past escapes.
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    i = j + 1;
  }
  if (out.values.empty()) return std::nullopt;
  out.text.append(text.substr(std::min(copied, text.size())));
  return out;
}

void put_back(nlohmann::json& value, const std::vector<std::string_view>& values) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (!text.starts_with(kStandIn)) return;
    std::size_t index = values.size();
    std::from_chars(text.data() + kStandIn.size(), text.data() + text.size(), index);
    if (index < values.size()) text.assign(values[index]);
  } else if (value.is_structured()) {
    for (auto& entry : value) put_back(entry, values);
  }
}

Result<nlohmann::json> parse_reply(std::string_view text) {
  std::optional<Lifted> lifted = lift_long_values(text);
  if (!lifted) return clipboard_core::parse_strict_json(text);
  Result<nlohmann::json> parsed = clipboard_core::parse_strict_json(lifted->text);
  wipe_text(lifted->text);
  // The reader's diagnosis of a bad reply names places in the reply itself.
  if (!parsed) return clipboard_core::parse_strict_json(text);
  put_back(*parsed, lifted->values);
  return parsed;
}

}  // namespace

void wipe(nlohmann::json& value) {
  if (value.is_string()) {
    wipe_text(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& entry : value) wipe(entry);
  }
}

Result<nlohmann::json> exchange(const nlohmann::json& request) {
  std::string bytes;
  try {
    bytes = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return clipboard_core::fail(e.what());
  }
  if (bytes.size() > kMaxRequestBytes) {
    wipe_text(bytes);
    return clipboard_core::fail(kRequestTooLarge);
  }
  std::unique_ptr<char, ReplyRelease> reply(
      qn_mac_call(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::ptrdiff_t>(bytes.size())));
  wipe_text(bytes);
  if (!reply) return clipboard_core::fail(kNoReply);

  const std::string_view text(reply.get(), std::strlen(reply.get()));
  Result<nlohmann::json> parsed = parse_reply(text);
  if (!parsed) {
    // Well-formed apart from a repeated key: not a reply this client can trust.
    if (nlohmann::json::accept(text)) return clipboard_core::fail(kMalformedReply);
    return parsed.error();
  }
  nlohmann::json& envelope = *parsed;
  if (!envelope.is_object()) {
    wipe(envelope);
    return clipboard_core::fail(kMissingValue);
  }
  if (auto error = envelope.find("error"); error != envelope.end() && error->is_string()) {
    std::string message = error->get<std::string>();
    wipe(envelope);
    return clipboard_core::fail(std::move(message));
  }
  auto value = envelope.find("value");
  if (value == envelope.end()) {
    wipe(envelope);
    return clipboard_core::fail(kMissingValue);
  }
  nlohmann::json out = std::move(*value);
  wipe(envelope);
  return out;
}

}  // namespace detail

namespace {

bool convert(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool convert(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool convert(const nlohmann::json& value, std::uint32_t& out) {
  return static_cast<bool>(clipboard_core::read_value(value, "value", out));
}

}  // namespace

template <class T>
Result<T> call(const nlohmann::json& request) {
  Result<nlohmann::json> value = detail::exchange(request);
  if (!value) return value.error();
  T out{};
  const bool converted = convert(*value, out);
  detail::wipe(*value);
  if (!converted) return clipboard_core::fail(kMalformedReply);
  return out;
}

template Result<std::string> call<std::string>(const nlohmann::json&);
template Result<bool> call<bool>(const nlohmann::json&);
template Result<std::uint32_t> call<std::uint32_t>(const nlohmann::json&);

}  // namespace platform
