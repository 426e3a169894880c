/*
 * Asks about the front application and requests the paste; client_rules judges the replies and
 * builds the paste request.
 */
#include "platform/paste.hpp"

#include "platform/bridge_client.hpp"

namespace platform {

namespace rules = platform_services::client_rules;

PasteTarget current_target() {
  Result<nlohmann::json> value = detail::exchange({{"operation", "target"}});
  return rules::read_target_reply(value ? &*value : nullptr);
}

bool owns_foreground() { return rules::read_foreground_reply(call<bool>({{"operation", "foreground"}})); }

clipboard_core::Status paste(const PasteTarget& target, std::optional<std::uint32_t> expected) {
  // Must come first: it stops when there is no count, and the next line dereferences expected
  // without a test.
  if (std::optional<std::string> stop = rules::paste_precheck(target, expected)) return clipboard_core::fail(*stop);
  Result<bool> pasted = call<bool>(rules::paste_request(target, *expected));
  if (!pasted) return pasted.error();
  return {};
}

}  // namespace platform
