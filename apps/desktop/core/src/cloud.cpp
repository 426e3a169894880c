#include "quill_nest_app/cloud.hpp"

namespace cloud {

clipboard_core::Status setup(quill_nest_app::Application&, const std::filesystem::path&,
                             const quill_nest_app::AppState&) {
  return {};
}

void wake(quill_nest_app::Application& app) {
  if (!is_registered(app)) return;
}

bool is_registered(const quill_nest_app::Application&) { return false; }

}  // namespace cloud
