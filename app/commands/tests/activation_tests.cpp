// activate_item against the in-memory platform layer and a real store, and open_web_link
// through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "command_test_support.hpp"
#include "commands/rules.hpp"

namespace {

using commands_test::Backend;
using nlohmann::json;
using quill_nest_app::Inner;

// The fixed list must be installed in every case. The three names further down are tested only
// when no body is installed for them, so the test holds for either set of commands.
TEST(Install, RegistersTableCommandsAndLeavesTheOthersNotAvailable) {
  const auto& table = quill_nest_app::command_table();
  const auto installed = commands::installed_commands();
  for (std::string_view name : installed) {
    EXPECT_NE(std::find_if(table.begin(), table.end(), [&](const auto& spec) { return spec.name == name; }),
              table.end())
        << name;
  }
  for (std::string_view always : {"open_web_link", "get_settings", "update_settings", "get_autostart", "set_autostart",
                                  "hide_panel", "copy_ocr_text", "get_ocr_languages"}) {
    EXPECT_NE(std::find(installed.begin(), installed.end(), always), installed.end()) << always;
  }
  Backend b;
  for (std::string_view name : {"get_item", "clear_history", "list_groups"}) {
    if (std::find(installed.begin(), installed.end(), name) == installed.end()) {
      EXPECT_EQ(b.call(name, {{"id", "x"}}).text(), quill_nest_app::not_available(name));
    }
  }
}

// The opener is a shell script that writes each argument on its own line, which lets the test
// compare the exact argument list, including the "--" before the address.
TEST(OpenWebLink, RunsTheConfiguredOpener) {
  Backend b;
  const std::filesystem::path script = b.dir.path() / "opener";
  // The temporary stream closes at the end of this statement. The script has to be flushed and
  // closed before it is run.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (b.dir.path() / "args").string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  commands::CommandPlatform platform = b.platform.platform();
  platform.opener.program = script;
  // Installs again over what the Backend constructor installed, this time with the script as
  // opener.
  commands::install(b.dispatcher, platform);

  // The outer spaces and capital host must be gone from the recorded argument. The command waits
  // for the script to exit, so the args file is complete when it is read below.
  EXPECT_EQ(b.value("open_web_link", {{"url", " https://EXAMPLE.com/x "}}), nullptr);
  std::ifstream args(b.dir.path() / "args");
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(args, line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"open", "--", "https://example.com/x"}));
  EXPECT_EQ(b.call("open_web_link", {{"url", "file:///etc/passwd"}}).text(), commands::kLinkNotWeb);
  EXPECT_TRUE(b.call("open_web_link", json::object()).is_error());
}

const clipboard_core::FormatMap kHtml = {{"HTML Format", {'<', 'b', '>'}}};

// The defaults let an error row stop after `error`: its text, formats and png are not compared.
struct Activation {
  std::string action;
  bool image;
  std::optional<std::string> draft;
  std::string_view answer;  // the success answer, or the error sentence
  bool error = false;
  std::string text = {};
  bool formats = false;
  bool png = false;
};

// Each row gets a new Backend, so the counts of writes and pastes start from zero. The rows cross
// the four actions with text and image records and with absent, equal and changed drafts.
TEST(ActivateItem, WritesExactlyWhatEachActionAsksFor) {
  const std::vector<Activation> cases = {
      {"copy", false, std::nullopt, commands::kCopied, false, "stored", true, false},
      {"copy", false, "stored", commands::kCopied, false, "stored", true, false},
      {"copy", false, "storeD", commands::kCopied, false, "storeD", false, false},
      {"paste", false, std::nullopt, commands::kPasteSent, false, "stored", true, false},
      {"paste", false, "edited", commands::kPasteSent, false, "edited", false, false},
      {"copy_text", false, "stored", commands::kCopied, false, "stored", false, false},
      {"copy_text", false, std::nullopt, commands::kSmartCopyWithoutText, true},
      {"paste_plain", false, std::nullopt, commands::kPasteSent, false, "stored", false, false},
      {"paste_plain", false, "edited", commands::kPasteSent, false, "edited", false, false},
      {"copy", true, std::nullopt, commands::kCopied, false, "", false, true},
      {"paste", true, std::nullopt, commands::kPasteSent, false, "", false, true},
      {"paste", true, "text", commands::kDraftInvalid, true},
      {"copy_text", true, "words", commands::kCopied, false, "words", false, false},
      {"copy_text", true, std::nullopt, commands::kSmartCopyWithoutText, true},
      {"paste_plain", true, std::nullopt, commands::kImageHasNoPlainText, true},
  };
  for (const Activation& c : cases) {
    SCOPED_TRACE(c.action + (c.image ? " image " : " text ") + c.draft.value_or("(none)"));
    Backend b;
    const std::string id = c.image ? b.add_image({1, 2, 3}) : b.add_text("stored", kHtml);
    // Read before activating, because an image written without a draft carries the record's own
    // text, which the row cannot know in advance.
    const std::string title = b.value("get_item", {{"id", id}})["text"];
    // Set for copy rows as well, so the absence of a paste there comes from the action and not
    // from a missing target.
    b.locked([](Inner& inner) { inner.paste_target = {4242, 1'700'000'000.5}; });
    json args = {{"id", id}, {"action", c.action}};
    if (c.draft) args["draft"] = *c.draft;
    auto answer = b.call("activate_item", args);
    if (c.error) {
      EXPECT_EQ(answer.text(), c.answer);
      // A refusal has to come before the platform write, since the fake records even writes that
      // fail.
      EXPECT_TRUE(b.platform.writes().empty());
      continue;
    }
    ASSERT_EQ(answer.kind(), quill_nest_app::Answer::Kind::json) << answer.text();
    // A success answer is JSON, so the sentence arrives quoted and has to be parsed before
    // comparing.
    EXPECT_EQ(json::parse(answer.text()), std::string(c.answer));
    auto writes = b.platform.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].text, c.image && !c.draft ? title : c.text);
    EXPECT_EQ(writes[0].formats, c.formats ? kHtml : clipboard_core::FormatMap{});
    EXPECT_EQ(writes[0].png.has_value(), c.png);
    if (c.png) {
      EXPECT_EQ(*writes[0].png, (std::vector<std::uint8_t>{1, 2, 3}));
    }
    // The fake starts at 100 and the single write returns 101, so 101 must be stored here and also
    // be what the paste is told to expect.
    EXPECT_EQ(b.locked([](Inner& inner) { return inner.ignore_sequence; }), b.platform.sequence());
    const bool pastes = c.action == "paste" || c.action == "paste_plain";
    auto pastes_made = b.platform.pastes();
    ASSERT_EQ(pastes_made.size(), pastes ? 1u : 0u);
    if (pastes) {
      EXPECT_EQ(pastes_made[0].target, (quill_nest_app::PasteTarget{4242, 1'700'000'000.5}));
      EXPECT_EQ(pastes_made[0].expected, b.platform.sequence());
    }
  }
}

// No paste target is set, yet the answer is a JSON value and not an error: the text is already on
// the clipboard, and the sentence tells the user to paste by hand. The panel must be shown again
// and not scheduled to hide.
TEST(ActivateItem, PasteWithoutATargetShowsThePanelAgainWithTheReason) {
  Backend b;
  const std::string id = b.add_text("hello");
  auto answer = b.value("activate_item", {{"id", id}, {"action", "paste"}});
  EXPECT_EQ(answer, "未自动粘贴：无法确定原应用，请手动按 Ctrl+V 粘贴");
  auto log = b.app.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "show_without_target"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "schedule_auto_hide"), log.end());
  EXPECT_EQ(b.platform.writes().size(), 1u);
}

// The first three calls are refused for an action in the wrong case, an unknown id and an empty
// draft, all before any write. The last one reaches the platform and fails there.
TEST(ActivateItem, RefusalsTouchNothing) {
  Backend b;
  const std::string id = b.add_text("hello");
  EXPECT_EQ(b.call("activate_item", {{"id", id}, {"action", "Copy"}}).text(), commands::kUnknownAction);
  EXPECT_EQ(b.call("activate_item", {{"id", "missing"}, {"action", "copy"}}).text(), commands::kRecordGone);
  EXPECT_EQ(b.call("activate_item", {{"id", id}, {"action", "copy"}, {"draft", ""}}).text(), commands::kDraftInvalid);
  EXPECT_TRUE(b.platform.writes().empty());
  // Writes are checked above this point because the fake logs a write before refusing it, so the
  // list is no longer empty after the next call.
  b.platform.fail_write(true);
  EXPECT_EQ(b.call("activate_item", {{"id", id}, {"action", "paste"}}).text(), commands::kPasteboardWriteFailed);
  // A failed write yields no sequence number, so nothing may be stored and no paste may follow.
  EXPECT_FALSE(b.locked([](Inner& inner) { return inner.ignore_sequence; }).has_value());
  EXPECT_TRUE(b.platform.pastes().empty());
}

}  // namespace
