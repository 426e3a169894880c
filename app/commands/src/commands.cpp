/*
 * Binds the command bodies to a dispatcher and to the platform functions they call. install and
 * installed_commands both go through install_all, so the registered handlers and the reported
 * names come from the same list. with_recognition adds image recognition to the startup
 * components: one starts the worker, the other gives the capture side wake_image_ocr to call.
 */
#include "commands/commands.hpp"

#include <utility>

#include "command_support.hpp"
#include "platform/clipboard.hpp"
#include "platform/host.hpp"
#include "platform/paste.hpp"
#include "platform/recognition.hpp"
#include "quill_nest_app/capture.hpp"

namespace commands {

namespace {

void install_all(detail::Registrar& registrar, const detail::PlatformRef& platform) {
  detail::install_history(registrar, platform);
  detail::install_groups(registrar, platform);
  detail::install_activation(registrar, platform);
  detail::install_settings(registrar, platform);
  detail::install_ocr(registrar, platform);
}

}  // namespace

// Leaves opener at its default, the one member used by the commands that is not assigned here.
CommandPlatform real_command_platform() {
  CommandPlatform platform;
  platform.write_content = platform::write_content;
  platform.refresh_sequence = platform::refresh_sequence;
  platform.paste = platform::paste;
  platform.get_autostart = platform::get_autostart;
  platform.set_autostart = platform::set_autostart;
  platform.recognize_image = [](const Bytes& png, const std::optional<std::string>& language) {
    return platform::recognize_image(png, language);
  };
  platform.ocr_languages = platform::ocr_languages;
  return platform;
}

// The platform is moved into one shared const object, so the handlers of all groups see the same
// functions and cannot replace them.
void install(quill_nest_app::Dispatcher& dispatcher, CommandPlatform platform) {
  detail::Registrar registrar(&dispatcher);
  install_all(registrar, std::make_shared<const CommandPlatform>(std::move(platform)));
}

// With a null dispatcher the Registrar only collects names, and the handlers built on the empty
// platform are dropped without being run. The views stay valid after the registrar is gone because
// they point at string literals.
std::vector<std::string_view> installed_commands() {
  detail::Registrar registrar(nullptr);
  install_all(registrar, std::make_shared<const CommandPlatform>());
  return registrar.names();
}

std::function<clipboard_core::Status(quill_nest_app::Application&, const quill_nest_app::AppState&)> ocr_starter(
    const CommandPlatform& platform) {
  // Copied, so the returned function does not depend on the lifetime of platform.
  Recognizer recognize = platform.recognize_image;
  const bool can_recognize = static_cast<bool>(recognize);
  // Without a recogniser or the image reads every queued image would fail and be given up on
  // after its retries, so no worker starts then.
  if (!can_recognize)
    return [](quill_nest_app::Application&, const quill_nest_app::AppState&) { return clipboard_core::Status{}; };
  return [recognize](quill_nest_app::Application& app, const quill_nest_app::AppState& state) {
    return start_image_ocr(app, state, recognize);
  };
}

quill_nest_app::StartupComponents with_recognition(quill_nest_app::StartupComponents components,
                                                   const CommandPlatform& platform) {
  components.start_image_ocr = ocr_starter(platform);
  components.start_capture = [](quill_nest_app::Application& app, const quill_nest_app::AppState& state) {
    quill_nest_app::CapturePlatform capture = quill_nest_app::real_capture_platform();
    // May be called before the worker exists: wake_image_ocr does nothing until start_image_ocr
    // has set the channel.
    capture.wake_image_ocr = wake_image_ocr;
    return quill_nest_app::start_capture(app, state, std::move(capture));
  };
  return components;
}

}  // namespace commands
