// The application to paste into, and the paste: recording the front application when the
// panel is shown, asking whether this program is in front, and pasting into the target.
#pragma once

#include <cstdint>
#include <optional>

#include "clipboard_core/result.hpp"
#include "platform_services/client_rules.hpp"

namespace platform {

// Process id and launch time (seconds since 1970); (0, 0.0) is the empty target.
using PasteTarget = platform_services::client_rules::PasteTarget;

// The front application other than this program; the empty target when there is none, when it
// has no launch time, or when anything fails (the caller keeps its previous target).
PasteTarget current_target();

// Whether this program is the front application; true when the question fails, so the panel
// is not hidden on a guess.
bool owns_foreground();

// Pastes into `target` if the pasteboard still has the change count `expected` (the one the
// write answered). An unusable target or no count stops before any request; the error is the
// sentence the user reads. Success means the keys were posted, not that the target pasted.
// Blocks until the paste has finished; never call it on the main thread.
clipboard_core::Status paste(const PasteTarget& target, std::optional<std::uint32_t> expected);

}  // namespace platform
