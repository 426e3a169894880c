// The commands' own decisions, without store or platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboard_core/utf8.hpp"
#include "commands/rules.hpp"

namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::Settings;
using commands::ActivateAction;
using quill_nest_app::PendingClear;

// Starts from the defaults and changes only the three fields under test, so no other field can
// cause a refusal.
Settings settings_with(std::string shortcut, std::uint32_t days, std::vector<std::string> excluded) {
  Settings s = Settings::defaults();
  s.shortcut = std::move(shortcut);
  s.retention_days = days;
  s.excluded_apps = std::move(excluded);
  return s;
}

TEST(ValidateSettings, RulesApplyInOrderAndTheFirstBrokenOneAnswers) {
  const std::string ok = "Super+Shift+V";
  struct Case {
    Settings settings;
    std::string_view answer;  // empty: accepted
  };
  // Rows that break several rules fix the order: "Ctrl+V" with 60 days and "a/b" answers for the
  // shortcut, and with a valid shortcut the same row answers for the retention. Others sit on the
  // limits: 100 excluded apps pass and 101 do not, a name of 260 bytes passes and 261 does not.
  // The last row shows that padding, capitals and duplicates are accepted at this stage.
  const std::vector<Case> cases = {
      {settings_with(ok, 30, {}), ""},
      {settings_with("Super+Alt+V", 7, {}), ""},
      {settings_with("Alt+Shift+V", 90, {}), ""},
      {settings_with("Super+Shift+Space", 365, {}), ""},
      {settings_with("super+shift+v", 30, {}), commands::kUnsupportedShortcut},
      {settings_with("Ctrl+Shift+V", 30, {}), commands::kUnsupportedShortcut},
      {settings_with("Super+Shift+V ", 30, {}), commands::kUnsupportedShortcut},
      {settings_with(ok, 60, {}), commands::kInvalidRetention},
      {settings_with(ok, 0, {}), commands::kInvalidRetention},
      {settings_with("Ctrl+V", 60, {"a/b"}), commands::kUnsupportedShortcut},
      {settings_with(ok, 60, {"a/b"}), commands::kInvalidRetention},
      {settings_with(ok, 30, std::vector<std::string>(100, "google-chrome")), ""},
      {settings_with(ok, 30, std::vector<std::string>(101, "google-chrome")), commands::kInvalidExcludedApps},
      {settings_with(ok, 30, {std::string(260, 'a')}), ""},
      {settings_with(ok, 30, {std::string(261, 'a')}), commands::kInvalidExcludedApps},
      {settings_with(ok, 30, {""}), commands::kInvalidExcludedApps},
      {settings_with(ok, 30, {"firefox", "/usr/bin/firefox"}), commands::kInvalidExcludedApps},
      {settings_with(ok, 30, {"firefox/"}), commands::kInvalidExcludedApps},
      {settings_with(ok, 30, {"a\\b"}), commands::kInvalidExcludedApps},
      {settings_with(ok, 30, {" Firefox ", "firefox", "firefox"}), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Names the row in a failure message, since the checks are shared by the whole table.
    SCOPED_TRACE("case " + std::to_string(i));
    auto valid = commands::validate_settings(cases[i].settings);
    if (cases[i].answer.empty()) {
      EXPECT_TRUE(valid.ok()) << valid.message();
    } else {
      // Must stop the test here: an accepted result has no refusal message to compare.
      ASSERT_FALSE(valid.ok());
      EXPECT_EQ(valid.message(), cases[i].answer);
    }
  }
}

TEST(ClearReceipt, IsCompactWithKeysInOrder) {
  // The exact text is compared, so added spaces, reordered keys or a time written in another
  // number form would fail.
  EXPECT_EQ(commands::receipt_json({"0b5c3d9e-4a8f-4c1e-9f2a-1b2c3d4e5f60", 3, 1'700'000'010'000}),
            R"({"token":"0b5c3d9e-4a8f-4c1e-9f2a-1b2c3d4e5f60","count":3,"expiresAt":1700000010000})");
}

// The undo record across clears and undo attempts.
TEST(ClearUndoRecord, FollowsItsStateTable) {
  // The single slot that all steps share. record_clear fills it and undo_record_for reads it, so
  // each step depends on the ones before it.
  std::optional<PendingClear> pending;

  // Nothing held: undo answers the expired sentence.
  EXPECT_EQ(commands::undo_record_for(pending, "t0").message(), commands::kUndoExpired);

  // A clear of nothing stores nothing.
  auto empty = commands::record_clear(pending, {}, 1000, "t-empty");
  EXPECT_EQ(empty.count, 0u);
  // The expiry is worked out even when nothing was cleared: 1,000 + 10,000 = 11,000.
  EXPECT_EQ(empty.expires_at, 11'000);
  EXPECT_FALSE(pending.has_value());
  EXPECT_EQ(commands::undo_record_for(pending, "t-empty").message(), commands::kUndoExpired);

  // A clear that cleared two records is held under its token.
  auto first = commands::record_clear(pending, {"a", "b"}, 2000, "t1");
  EXPECT_EQ(first.count, 2u);
  EXPECT_EQ(first.expires_at, 12'000);
  ASSERT_TRUE(pending.has_value());
  // No current time is passed in, so this lookup decides by token alone; the ten-second limit is
  // tested with the store's clock in the history tests.
  auto undo = commands::undo_record_for(pending, "t1");
  ASSERT_TRUE(undo.ok());
  // The record keeps the ids and the time of the clear, not just a count, so that the undo can be
  // limited to exactly those records.
  EXPECT_EQ(undo->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(undo->cleared_at, 2000);

  // An empty clear leaves it, and its own token matches nothing.
  commands::record_clear(pending, {}, 3000, "t-empty-2");
  // Had the empty clear replaced the slot, a second press of the button would have cost the user
  // the undo of the first clear.
  EXPECT_EQ(pending->token, "t1");
  EXPECT_EQ(commands::undo_record_for(pending, "t-empty-2").message(), commands::kUndoSuperseded);

  // Tokens compare byte for byte.
  EXPECT_EQ(commands::undo_record_for(pending, "T1").message(), commands::kUndoSuperseded);
  EXPECT_EQ(commands::undo_record_for(pending, " t1").message(), commands::kUndoSuperseded);
  EXPECT_EQ(commands::undo_record_for(pending, "t1 ").message(), commands::kUndoSuperseded);

  // A second clear replaces the first: the old token is no longer accepted.
  commands::record_clear(pending, {"c"}, 4000, "t2");
  EXPECT_EQ(commands::undo_record_for(pending, "t1").message(), commands::kUndoSuperseded);
  // Only the newest clear can be undone: the ids of "t1" are not merged into it, so "c" comes back
  // alone.
  EXPECT_EQ(commands::undo_record_for(pending, "t2")->ids, (std::vector<std::string>{"c"}));
}

TEST(LocalDevice, IsAppendedOnlyWhenNoEntryIsLocal) {
  using clipboard_core::SourceDevice;
  // An empty list still gains the local entry, with a count of 0.
  EXPECT_EQ(commands::with_local_device({}, "我的电脑"), (std::vector<SourceDevice>{{"我的电脑", 0, true}}));
  const std::vector<SourceDevice> others = {{"手机", 2, false}, {"平板", 1, false}};
  // The entry is added at the end and the others keep their order.
  EXPECT_EQ(commands::with_local_device(others, "我的电脑"),
            (std::vector<SourceDevice>{{"手机", 2, false}, {"平板", 1, false}, {"我的电脑", 0, true}}));
  const std::vector<SourceDevice> with_local = {{"手机", 2, false}, {"我的电脑", 5, true}};
  // An existing local entry keeps its count of 5; the flag decides, so no second entry with 0 is
  // added.
  EXPECT_EQ(commands::with_local_device(with_local, "我的电脑"), with_local);
}

TEST(ActivateAction, OnlyTheFourExactNames) {
  // Names are neither trimmed nor folded to one case, and a mix of two valid names such as
  // "copy_plain" is no name at all.
  EXPECT_FALSE(commands::activate_action("Copy").has_value());
  EXPECT_FALSE(commands::activate_action("paste ").has_value());
  EXPECT_FALSE(commands::activate_action("").has_value());
  EXPECT_FALSE(commands::activate_action("copy_plain").has_value());
  // Reads the optional without a check, so it may only be given one of the four valid names.
  auto flags = [](std::string_view name) {
    auto a = commands::activate_action(name);
    return std::vector<bool>{a->plain, a->smart, a->pastes};
  };
  EXPECT_EQ(flags("copy"), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(flags("paste"), (std::vector<bool>{false, false, true}));
  // copy_text is the only action with the smart flag, which is what makes it insist on a draft in
  // the table further down.
  EXPECT_EQ(flags("copy_text"), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(flags("paste_plain"), (std::vector<bool>{true, false, true}));
}

// Sets only the kind and the text; the other fields keep their defaults, so a plan can depend on
// nothing else here.
ClipboardItem record(std::string kind, std::string text) {
  ClipboardItem item;
  item.kind = std::move(kind);
  item.text = std::move(text);
  return item;
}

// Every action on each record kind, without a draft, with the stored text, with another text.
TEST(PlanWrite, ActionByKindByDraft) {
  struct Case {
    std::string action;
    std::string kind;
    std::optional<std::string> draft;
    std::string_view refusal;  // empty: the plan below
    // The remaining fields have defaults so that a refused row can end at its refusal; they are
    // not read for such rows.
    std::string text = {};
    bool formats = false;
    bool image = false;
  };
  const std::string stored = "stored text";
  // A draft equal to the stored text counts as unedited and keeps the formats, while a single
  // changed letter ("stored texT") drops them, as they would no longer match the text. For copy
  // and paste on an image a draft is refused even if it equals the stored text. copy_text needs a
  // draft on either kind, and paste_plain refuses an image with or without one.
  const std::vector<Case> cases = {
      {"copy", "text", std::nullopt, "", stored, true, false},
      {"copy", "text", stored, "", stored, true, false},
      {"copy", "text", "stored texT", "", "stored texT", false, false},
      {"copy", "link", std::nullopt, "", stored, true, false},
      {"copy", "image", std::nullopt, "", stored, true, true},
      {"copy", "image", stored, commands::kDraftInvalid},
      {"paste", "text", std::nullopt, "", stored, true, false},
      {"paste", "text", "edited", "", "edited", false, false},
      {"paste", "image", std::nullopt, "", stored, true, true},
      {"paste", "image", "x", commands::kDraftInvalid},
      {"copy_text", "text", std::nullopt, commands::kSmartCopyWithoutText},
      {"copy_text", "text", stored, "", stored, false, false},
      {"copy_text", "text", "other", "", "other", false, false},
      {"copy_text", "image", std::nullopt, commands::kSmartCopyWithoutText},
      {"copy_text", "image", "recognised words", "", "recognised words", false, false},
      {"paste_plain", "text", std::nullopt, "", stored, false, false},
      {"paste_plain", "text", "edited", "", "edited", false, false},
      {"paste_plain", "link", stored, "", stored, false, false},
      {"paste_plain", "image", std::nullopt, commands::kImageHasNoPlainText},
      {"paste_plain", "image", "x", commands::kImageHasNoPlainText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " on " + c.kind + " with " + c.draft.value_or("(none)"));
    auto plan = commands::plan_write(*commands::activate_action(c.action), record(c.kind, stored), c.draft);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.message(), c.refusal);
      // A refused plan has no value, so the checks on its contents must be skipped.
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.message();
    EXPECT_EQ(plan->text, c.text);
    EXPECT_EQ(plan->with_formats, c.formats);
    EXPECT_EQ(plan->with_image, c.image);
  }
}

TEST(PlanWrite, DraftLimits) {
  const ActivateAction copy = *commands::activate_action("copy");
  const ClipboardItem text = record("text", "t");
  // The limit is inclusive: exactly kMaxDraftBytes passes and one byte more is refused.
  EXPECT_TRUE(commands::plan_write(copy, text, std::string(commands::kMaxDraftBytes, 'a')).ok());
  EXPECT_EQ(commands::plan_write(copy, text, std::string(commands::kMaxDraftBytes + 1, 'a')).message(),
            commands::kDraftInvalid);
  // An empty draft is not the same as no draft: it is present, so it is refused instead of falling
  // back to the stored text.
  EXPECT_EQ(commands::plan_write(copy, text, std::string()).message(), commands::kDraftInvalid);
  EXPECT_EQ(commands::plan_write(copy, text, std::string("a\0b", 3)).message(), commands::kDraftInvalid);
  // Never trimmed: white space alone is a text.
  EXPECT_EQ(commands::plan_write(copy, text, std::string("  "))->text, "  ");
}

TEST(UsableText, NeedsSomethingBesidesWhiteSpaceWithinOneMiBWithoutNul) {
  EXPECT_TRUE(commands::is_usable_text("  a  "));
  EXPECT_FALSE(commands::is_usable_text(""));
  // U+3000, the ideographic space, takes three bytes in UTF-8, so the check has to recognise whole
  // characters and not only ASCII blanks.
  EXPECT_FALSE(commands::is_usable_text(" \u3000\n"));
  EXPECT_TRUE(commands::is_usable_text(std::string(commands::kMaxDraftBytes, 'a')));
  EXPECT_FALSE(commands::is_usable_text(std::string(commands::kMaxDraftBytes + 1, 'a')));
  // The length 2 keeps the NUL in the string; without it the text would be a plain "a" and pass.
  EXPECT_FALSE(commands::is_usable_text(std::string("a\0", 2)));
}

}  // namespace
