// activate_item: the record back on the pasteboard as the program's own write, then for the
// paste actions a paste into the application that was in front; open_web_link.
#include <optional>
#include <utility>

#include "command_support.hpp"
#include "commands/rules.hpp"

namespace commands::detail {

namespace {

using quill_nest_app::blocking;

// Carries the results of write_step out through a reference, since the step's Answer holds just
// null or an error; activate_item reads them only after that Answer proves not to be an error.
struct Written {
  quill_nest_app::PasteTarget target;
  std::uint32_t sequence = 0;
};

// The write step: store reads under the data mutex, the pasteboard write without it, then the
// write's change count as the one the capture thread skips.
Answer write_step(const AppState& state, const CommandPlatform& platform, const std::string& id,
                  const ActivateAction& action, const std::optional<std::string>& draft, Written& written) {
  // Filled under the lock and used after it is released, so these are owned copies. Formats stay
  // empty and png stays nullopt unless the plan asks for them.
  WritePlan plan;
  clipboard_core::FormatMap formats;
  std::optional<Bytes> png;
  {
    auto inner = state.inner->lock();
    if (!inner) return Answer::error(quill_nest_app::kDataLockUnavailable);
    auto& store = (*inner)->store;
    auto record = store.get(id);
    if (!record) return Answer::error(kRecordGone);
    auto planned = plan_write(action, *record, draft);
    if (!planned) return error_of(planned.error());
    plan = std::move(*planned);
    if (plan.with_formats) {
      auto stored = store.formats(id);
      if (!stored) return Answer::error(kFormatsUnreadable);
      formats = std::move(*stored);
    }
    if (plan.with_image) {
      // The flag is the thumbnail switch: false fetches the full picture for the pasteboard.
      auto full = store.image_bytes(id, false);
      if (!full) return Answer::error(kImageUnreadable);
      png = std::move(*full);
    }
    // Taken in the same locked section as the record, so a later change of the shared target does
    // not redirect this paste.
    written.target = (*inner)->paste_target;
  }
  auto sequence = platform.write_content(plan.text, formats, png);
  if (!sequence) return Answer::error(kPasteboardWriteFailed);
  auto inner = state.inner->lock();
  if (!inner) return Answer::error(quill_nest_app::kDataLockUnavailable);
  (*inner)->ignore_sequence = *sequence;
  written.sequence = *sequence;
  return Answer::null();
}

// The answer has three shapes: an error if nothing could be written, kCopied for an action that
// does not paste, and for a paste either kPasteSent or kNotPastedPrefix with the reason.
Answer activate_item(Call& call, const CommandPlatform& platform) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  auto action_name = call.arg<std::string>("action");
  auto draft = call.optional_arg<std::string>("draft");
  // One check covers the argument reads above; state and the arguments are used only past this
  // point.
  if (!call.ok()) return call.refusal();
  const std::optional<ActivateAction> action = activate_action(action_name);
  if (!action) return Answer::error(kUnknownAction);

  Written written;
  Answer wrote = blocking([&] { return write_step(*state, platform, id, *action, draft, written); });
  if (wrote.is_error()) return wrote;
  if (!action->pastes) return Answer::value(std::string(kCopied));

  Answer pasted = blocking([&] {
    if (!platform.paste) return Answer::error(quill_nest_app::not_available("paste"));
    auto status = platform.paste(written.target, written.sequence);
    return status ? Answer::null() : error_of(status.error());
  });
  // By now the record is on the pasteboard, so a failed paste is still answered as a value. The
  // window hides only after a paste that worked and is shown again otherwise.
  if (!pasted.is_error()) {
    call.app().schedule_auto_hide();
    return Answer::value(std::string(kPasteSent));
  }
  (void)call.app().show_without_target();
  return Answer::value(std::string(kNotPastedPrefix) + pasted.text());
}

Answer open_web_link_command(Call& call, const CommandPlatform& platform) {
  auto url = call.arg<std::string>("url");
  if (!call.ok()) return call.refusal();
  return blocking([&] {
    auto opened = open_web_link(url, platform.opener);
    return opened ? Answer::null() : error_of(opened.error());
  });
}

}  // namespace

// Each handler holds its own shared_ptr copy, which keeps the platform alive as long as the
// dispatcher keeps the handler.
void install_activation(Registrar& registrar, const PlatformRef& platform) {
  registrar.add("activate_item", [platform](Call& call) { return activate_item(call, *platform); });
  registrar.add("open_web_link", [platform](Call& call) { return open_web_link_command(call, *platform); });
}

}  // namespace commands::detail
