// The cloud component as the core calls it. The core does not depend on the cloud engine: an
// engine registers a CloudHook beside its own state, through which the core wakes it. The
// default set-up below registers nothing, so a wake-up does nothing and the cloud commands
// answer their missing-component sentences; the program and the harness plug the engine's own
// set-up into start-up instead.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"

namespace cloud {

// Registered by a cloud engine with the shell once its state exists; `wake` never blocks.
struct CloudHook {
  std::function<void()> wake;
  // The page's document was replaced or its web process ended: a pairing view it held open is
  // gone, and the pause it asked for with it.
  std::function<void()> page_reset;
};

// Set-up without an engine: succeeds and registers nothing.
clipboard_core::Status setup(quill_nest_app::Application& app, const std::filesystem::path& data_dir,
                             const quill_nest_app::AppState& state);

// Wakes the "cloud-sync" thread without waiting; nothing when no engine is registered.
void wake(quill_nest_app::Application& app);

// Tells the engine that the page started afresh; nothing when no engine is registered.
void page_reset(quill_nest_app::Application& app);

// Whether a cloud engine is registered with the shell.
bool is_registered(const quill_nest_app::Application& app);

// The sign-in commands check what the user typed before anything else, engine or not: the
// sentence for an address or a code that cannot be right, none when it may be.
std::optional<std::string_view> email_refusal(std::string_view email);
std::optional<std::string_view> code_refusal(std::string_view code);

}  // namespace cloud
