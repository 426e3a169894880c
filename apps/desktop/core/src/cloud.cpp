/*
 * Forwards wake-ups and page resets to the CloudHook in the application's state; without a
 * registered hook, or with that callback unset, they do nothing, and setup registers none.
 */
#include "quill_nest_app/cloud.hpp"

namespace cloud {

clipboard_core::Status setup(quill_nest_app::Application&, const std::filesystem::path&,
                             const quill_nest_app::AppState&) {
  return {};
}

void wake(quill_nest_app::Application& app) {
  auto hook = app.try_state<CloudHook>();
  if (hook && hook->wake) hook->wake();
}

void page_reset(quill_nest_app::Application& app) {
  auto hook = app.try_state<CloudHook>();
  if (hook && hook->page_reset) hook->page_reset();
}

bool is_registered(const quill_nest_app::Application& app) { return app.try_state<CloudHook>() != nullptr; }

}  // namespace cloud
