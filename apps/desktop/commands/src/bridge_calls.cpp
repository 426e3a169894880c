/*
 * Each function here builds one JSON request, sends it through the bridge client and returns
 * either the reply or the bridge's error unchanged. Plain boolean replies go through
 * platform::call. Recognition and language replies have more structure, so they take the raw value
 * from detail::exchange and leave its reading to client_rules.
 */
#include "bridge_calls.hpp"

#include "clipboard_core/clock.hpp"
#include "platform/bridge_client.hpp"

namespace commands::bridge {

namespace rules = platform_services::client_rules;
using clipboard_core::fail;
using clipboard_core::Result;
using clipboard_core::Status;

Status paste(const rules::PasteTarget& target, std::optional<std::uint32_t> expected) {
  // The request below dereferences `expected` with no test of its own, so this check has to stay
  // ahead of it.
  if (auto refused = rules::paste_precheck(target, expected)) return fail(*refused);
  // Success means the keys were posted; the reply's boolean says nothing more.
  auto pasted = platform::call<bool>(rules::paste_request(target, *expected));
  if (!pasted) return pasted.error();
  return {};
}

Result<clipboard_core::OcrText> recognize_image(const std::vector<std::uint8_t>& png,
                                                const std::optional<std::string>& language) {
  if (auto refused = rules::recognize_precheck(png.size())) return fail(*refused);
  auto value = platform::detail::exchange(rules::recognize_request(png, language));
  if (!value) return value.error();
  // The clock is read once the reply is in, so the time passed on is that of the result, not the
  // request.
  return rules::read_recognize_reply(*value, clipboard_core::system_clock().now_ms());
}

Result<std::vector<rules::OcrLanguage>> ocr_languages() {
  auto value = platform::detail::exchange(nlohmann::json{{"operation", "ocrLanguages"}});
  if (!value) return value.error();
  return rules::read_languages_reply(*value);
}

Result<bool> get_autostart() { return platform::call<bool>(nlohmann::json{{"operation", "getAutostart"}}); }

Status set_autostart(bool enabled) {
  auto set = platform::call<bool>(nlohmann::json{{"operation", "setAutostart"}, {"enabled", enabled}});
  if (!set) return set.error();
  return {};
}

}  // namespace commands::bridge
