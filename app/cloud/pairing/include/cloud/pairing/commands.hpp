// The five pairing commands of the cloud command frame. Every body but the activity counter
// works on a copy of the pairing snapshot and checks afterwards that the account did not change
// under it; only "cloud_pair_install" takes the runtime lock, to install what it received.
#pragma once

#include "cloud/runtime.hpp"
#include "quill_nest_app/application.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace cloud::pairing {

// "cloud_pair_context", "cloud_pair_request", "cloud_pair_key", "cloud_pair_install",
// "cloud_pair_activity".
void install_commands(quill_nest_app::Dispatcher& dispatcher);

// Raises (true) or lowers (false, never below 0) the pairing-activity counter, then wakes the
// sync thread.
void cloud_pair_activity(quill_nest_app::Application& app, bool active);

}  // namespace cloud::pairing
