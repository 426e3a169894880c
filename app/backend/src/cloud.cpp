/*
 * Passes cloud requests on to a CloudHook registered with the application, and checks the form of
 * e-mail addresses and codes. Without a hook, wake and page_reset do nothing.
 */
#include "quill_nest_app/cloud.hpp"

#include "clipboard_core/unicode.hpp"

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

std::optional<std::string_view> email_refusal(std::string_view email) {
  const std::string_view address = clipboard_core::trim_white_space(email);
  // Length is counted in bytes after trimming, so outer spaces are accepted and inner ones
  // refused.
  if (address.size() > 254 || address.find('@') == std::string_view::npos ||
      clipboard_core::contains_white_space(address)) {
    return "请输入有效邮箱";
  }
  return std::nullopt;
}

std::optional<std::string_view> code_refusal(std::string_view code) {
  // Also a byte count: six full-width digits take 18 bytes in UTF-8 and are refused here.
  if (code.size() != 6) return "请输入 6 位验证码";
  for (const char c : code) {
    if (c < '0' || c > '9') return "请输入 6 位验证码";
  }
  return std::nullopt;
}

}  // namespace cloud
