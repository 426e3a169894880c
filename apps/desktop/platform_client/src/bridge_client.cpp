/*
 * Carries a JSON request to the platform library and turns its reply into a typed result. call()
 * runs exchange(), which serialises, sends, parses and unwraps the envelope, then convert()
 * accepts only the JSON type asked for. Request text and parsed values are overwritten along the
 * way, since they may hold clipboard contents.
 */
#include "platform/bridge_client.hpp"

#include <cstring>
#include <exception>
#include <memory>

#include "clipboard_core/strict_json.hpp"
#include "qn_platform/qn_mac.h"

namespace platform {
namespace detail {
namespace {

// explicit_bzero, because the compiler may drop an ordinary memset on memory that is about to be
// freed.
void wipe_text(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

struct ReplyRelease {
  void operator()(char* reply) const { qn_mac_free(reply); }
};

}  // namespace

// Recurses through arrays and objects and zeroes string values in place, keeping their length;
// object keys, numbers and booleans stay as they are.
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
    // The strict handler throws on invalid UTF-8, so such text becomes an error here instead of
    // being sent with characters replaced.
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
  Result<nlohmann::json> parsed = clipboard_core::parse_strict_json(text);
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
  // A string "error" wins even when "value" is present; an "error" of another type, such as null,
  // is ignored and "value" decides.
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
  // Moving leaves null inside the envelope, so the wipe below clears what remains without touching
  // the returned value.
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
  // Wiped before the result is tested, so a value of the wrong type is cleared too.
  detail::wipe(*value);
  if (!converted) return clipboard_core::fail(kMalformedReply);
  return out;
}

// The template's body is visible only in this source file, so each type callers use needs an
// instantiation here.
template Result<std::string> call<std::string>(const nlohmann::json&);
template Result<bool> call<bool>(const nlohmann::json&);
template Result<std::uint32_t> call<std::uint32_t>(const nlohmann::json&);

}  // namespace platform
