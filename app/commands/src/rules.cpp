/*
 * Makes the decisions behind the commands from the arguments alone: it takes no lock and writes to
 * neither store nor clipboard, so callers do the work with what comes back. Refusals are failed
 * results carrying a fixed sentence. Activation takes two steps, first from an action name to
 * flags, then from flags, record and optional draft to a write plan. Clearing fills a pending slot
 * that the caller owns, and undoing checks a token against that slot.
 */
#include "commands/rules.hpp"

#include <algorithm>
#include <utility>

#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace commands {

using clipboard_core::fail;
using clipboard_core::Result;
using clipboard_core::Status;

Status validate_settings(const clipboard_core::Settings& settings) {
  if (!quill_nest_app::is_accepted_shortcut(settings.shortcut)) return fail(std::string(kUnsupportedShortcut));
  const std::uint32_t days = settings.retention_days;
  if (days != 7 && days != 30 && days != 90 && days != 365) return fail(std::string(kInvalidRetention));
  if (settings.excluded_apps.size() > kMaxExcludedApps) return fail(std::string(kInvalidExcludedApps));
  for (const std::string& app : settings.excluded_apps) {
    // Length is counted in bytes, not characters, and one bad entry refuses the whole list.
    if (app.empty() || app.size() > kMaxExcludedAppBytes || app.find_first_of("/\\") != std::string::npos) {
      return fail(std::string(kInvalidExcludedApps));
    }
  }
  return {};
}

std::string receipt_json(const ClearReceipt& receipt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token"] = receipt.token;
  out["count"] = receipt.count;
  out["expiresAt"] = receipt.expires_at;
  return clipboard_core::dump_json(out);
}

// An empty id list leaves the pending slot untouched, so an earlier clear can still be undone with
// its own token. The receipt is still returned, with a count of 0.
ClearReceipt record_clear(std::optional<quill_nest_app::PendingClear>& pending, std::vector<std::string> ids,
                          std::int64_t cleared_at, std::string token) {
  // Must be built before the next line, which moves the token and ids away.
  ClearReceipt receipt{token, ids.size(), cleared_at + kClearUndoWindowMs};
  if (!ids.empty()) pending = quill_nest_app::PendingClear{std::move(token), std::move(ids), cleared_at};
  return receipt;
}

// Compares no times: an empty slot is what counts as expired. The record is copied out and the
// slot stays filled, so emptying it is up to the caller.
Result<quill_nest_app::PendingClear> undo_record_for(const std::optional<quill_nest_app::PendingClear>& pending,
                                                     std::string_view token) {
  if (!pending) return fail(std::string(kUndoExpired));
  if (pending->token != token) return fail(std::string(kUndoSuperseded));
  return *pending;
}

std::vector<clipboard_core::SourceDevice> with_local_device(std::vector<clipboard_core::SourceDevice> devices,
                                                            const std::string& local_name) {
  const bool has_local =
      std::any_of(devices.begin(), devices.end(), [](const clipboard_core::SourceDevice& d) { return d.is_local; });
  if (!has_local) devices.push_back(clipboard_core::SourceDevice{local_name, 0, true});
  return devices;
}

// The flags are plain, smart and, last, whether to paste. Matching is exact, so "Copy" gives
// nullopt.
std::optional<ActivateAction> activate_action(std::string_view name) {
  if (name == "copy") return ActivateAction{false, false, false};
  if (name == "paste") return ActivateAction{false, false, true};
  if (name == "copy_text") return ActivateAction{true, true, false};
  if (name == "paste_plain") return ActivateAction{true, false, true};
  return std::nullopt;
}

Result<WritePlan> plan_write(const ActivateAction& action, const clipboard_core::ClipboardItem& record,
                             const std::optional<std::string>& draft) {
  const bool image = record.kind == "image";
  if (action.plain && image && !action.smart) return fail(std::string(kImageHasNoPlainText));
  if (action.smart && !draft) return fail(std::string(kSmartCopyWithoutText));
  // A draft that is present but empty is refused, unlike no draft at all. An image accepts a draft
  // only with the smart flag.
  if (draft && ((image && !action.smart) || draft->empty() || draft->size() > kMaxDraftBytes ||
                draft->find('\0') != std::string::npos)) {
    return fail(std::string(kDraftInvalid));
  }
  WritePlan plan;
  plan.text = draft.value_or(record.text);
  // Formats belong to the stored text, so they survive only an unchanged draft: for the record
  // "stored", the draft "stored" keeps them and "storeD" drops them.
  plan.with_formats = !action.plain && (!draft || *draft == record.text);
  plan.with_image = image && !action.smart;
  return plan;
}

bool is_usable_text(std::string_view text) {
  return !clipboard_core::trim_white_space(text).empty() && text.size() <= kMaxDraftBytes &&
         text.find('\0') == std::string_view::npos;
}

}  // namespace commands
