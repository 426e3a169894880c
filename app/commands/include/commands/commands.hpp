// The bodies of the page's commands outside the cloud, for the core's dispatcher: history,
// groups, activation and paste, web links, settings and panel, text recognition.
//
//   auto platform = commands::real_command_platform();
//   commands::install(dispatcher, platform);
//   auto components = commands::with_recognition(quill_nest_app::default_components(), platform);
//
// Every body runs on the dispatcher's pool thread: it reads its arguments in parameter order,
// takes the data mutex only for store calls and never across a platform or shell call, and
// answers one value or one sentence.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "commands/ocr.hpp"
#include "commands/web_link.hpp"
#include "platform_services/client_rules.hpp"
#include "quill_nest_app/dispatcher.hpp"
#include "quill_nest_app/startup.hpp"

namespace commands {

using Bytes = std::vector<std::uint8_t>;
using OcrLanguage = platform_services::client_rules::OcrLanguage;

// What the commands ask of the platform layer. The real functions are the bridge client's;
// tests hand in their own.
struct CommandPlatform {
  // Writes one item as the program's own write; answers the new change count.
  std::function<clipboard_core::Result<std::uint32_t>(const std::string& text, const clipboard_core::FormatMap& formats,
                                                      const std::optional<Bytes>& png)>
      write_content;
  // Pastes into `target` if the pasteboard still has change count `expected`; the error is the
  // sentence the user reads.
  std::function<clipboard_core::Status(const quill_nest_app::PasteTarget& target,
                                       std::optional<std::uint32_t> expected)>
      paste;
  std::function<clipboard_core::Result<std::uint32_t>()> refresh_sequence;
  std::function<clipboard_core::Result<bool>()> get_autostart;
  std::function<clipboard_core::Status(bool enabled)> set_autostart;
  Recognizer recognize_image;
  std::function<clipboard_core::Result<std::vector<OcrLanguage>>()> ocr_languages;
  LinkOpener opener;
};

// The platform layer through the bridge client, and "gio" as the link opener.
CommandPlatform real_command_platform();

// Registers every body this build has.
void install(quill_nest_app::Dispatcher& dispatcher, CommandPlatform platform);

// The names install registers, in the dispatcher table's order.
std::vector<std::string_view> installed_commands();

// start_image_ocr with the platform's recogniser, in the form start-up takes.
std::function<clipboard_core::Status(quill_nest_app::Application&, const quill_nest_app::AppState&)> ocr_starter(
    const CommandPlatform& platform);

// `components` with the recognition worker started (ocr_starter) and a capture thread on the
// real platform that wakes the worker after every stored image.
quill_nest_app::StartupComponents with_recognition(quill_nest_app::StartupComponents components,
                                                   const CommandPlatform& platform);

}  // namespace commands
