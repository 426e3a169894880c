// The cloud component as the core calls it. No cloud engine is built into this program yet:
// set-up registers nothing, so a wake-up does nothing and the cloud commands answer their
// missing-component sentences.
#pragma once

#include <filesystem>

#include "clipboard_core/result.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"

namespace cloud {

// Sets up the cloud component for the data directory; succeeds without registering a cloud
// state while there is no engine.
clipboard_core::Status setup(quill_nest_app::Application& app, const std::filesystem::path& data_dir,
                             const quill_nest_app::AppState& state);

// Wakes the "cloud-sync" thread without waiting; nothing when no cloud state is registered.
void wake(quill_nest_app::Application& app);

// Whether a cloud state is registered with the shell.
bool is_registered(const quill_nest_app::Application& app);

}  // namespace cloud
