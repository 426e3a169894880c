/*
 * Backs the command tests with a scripted platform and a wired-up back end. The callbacks handed
 * to the commands and the methods called by the test share one set of fields under one mutex,
 * since command bodies may run on another thread. A test scripts failures or answers first, calls
 * a command through the dispatcher, then reads back what was recorded. Records are stored
 * directly, without going through a command.
 */
#include "command_test_support.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"

namespace commands_test {

using clipboard_core::fail;

// The callbacks capture `this`, so the FakePlatform must outlive every command that can still use
// them. Later changes through the setters take effect without installing again.
commands::CommandPlatform FakePlatform::platform() {
  commands::CommandPlatform p;
  p.write_content = [this](
                        const std::string& text, const clipboard_core::FormatMap& formats,
                        const std::optional<std::vector<std::uint8_t>>& png) -> clipboard_core::Result<std::uint32_t> {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so a refused write still shows up in writes() but does
    // not advance the sequence.
    writes_.push_back({text, formats, png});
    if (fail_write_) return fail("pasteboard refused");
    return ++sequence_;
  };
  p.paste = [this](const quill_nest_app::PasteTarget& target,
                   std::optional<std::uint32_t> expected) -> clipboard_core::Status {
    std::lock_guard lock(mutex_);
    pastes_.push_back({target, expected});
    // A scripted error wins over the check for an unusable target; the attempt is recorded in both
    // cases.
    if (paste_error_) return fail(*paste_error_);
    if (!target.usable()) return fail("无法确定原应用，请手动按 Ctrl+V 粘贴");
    return {};
  };
  p.refresh_sequence = [this]() -> clipboard_core::Result<std::uint32_t> {
    std::lock_guard lock(mutex_);
    if (refresh_error_) return fail(*refresh_error_);
    // Reading does not advance the number. Only a successful write or set_sequence changes it.
    return sequence_;
  };
  p.get_autostart = [this]() -> clipboard_core::Result<bool> {
    std::lock_guard lock(mutex_);
    if (get_autostart_error_) return fail(*get_autostart_error_);
    return autostart_;
  };
  p.set_autostart = [this](bool enabled) -> clipboard_core::Status {
    std::lock_guard lock(mutex_);
    if (set_autostart_error_) return fail(*set_autostart_error_);
    // With stays_off set, enabling reports success but the flag remains false. A command that
    // answers with the requested value instead of reading it back would be caught.
    autostart_ = enabled && !autostart_stays_off_;
    return {};
  };
  p.recognize_image =
      [this](const std::vector<std::uint8_t>&,
             const std::optional<std::string>& language) -> clipboard_core::Result<clipboard_core::OcrText> {
    std::lock_guard lock(mutex_);
    recognitions_.push_back(language);
    // Used once the scripted queue is empty. A queued none is different: it is taken from the
    // queue and makes this recognition fail.
    std::optional<std::string> answer = "识别文字";
    if (!recognition_answers_.empty()) {
      answer = recognition_answers_.front();
      recognition_answers_.pop_front();
    }
    if (!answer) return fail("OCR 识别失败");
    // The time rises by one per success, from 5'000'001, so repeated recognitions can be told
    // apart. A failure does not advance it.
    return clipboard_core::OcrText{2, *answer, language.value_or("auto"), ++recognized_at_};
  };
  p.ocr_languages = [this]() -> clipboard_core::Result<std::vector<commands::OcrLanguage>> {
    std::lock_guard lock(mutex_);
    if (languages_error_) return fail(*languages_error_);
    return languages_;
  };
  return p;
}

// Returns a copy made under the lock, so the test can inspect it while commands go on recording.
std::vector<WriteCall> FakePlatform::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}
std::vector<PasteCall> FakePlatform::pastes() const {
  std::lock_guard lock(mutex_);
  return pastes_;
}
std::vector<std::optional<std::string>> FakePlatform::recognitions() const {
  std::lock_guard lock(mutex_);
  return recognitions_;
}
std::uint32_t FakePlatform::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}
void FakePlatform::fail_write(bool value) {
  std::lock_guard lock(mutex_);
  fail_write_ = value;
}
void FakePlatform::set_sequence(std::uint32_t sequence) {
  std::lock_guard lock(mutex_);
  sequence_ = sequence;
}
void FakePlatform::fail_refresh(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  refresh_error_ = std::move(message);
}
void FakePlatform::fail_paste(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  paste_error_ = std::move(message);
}
// Replaces all three settings together, so leaving out an error clears one scripted earlier. The
// current on or off state is kept.
void FakePlatform::set_autostart_result(bool stays_off, std::optional<std::string> set_error,
                                        std::optional<std::string> get_error) {
  std::lock_guard lock(mutex_);
  autostart_stays_off_ = stays_off;
  set_autostart_error_ = std::move(set_error);
  get_autostart_error_ = std::move(get_error);
}
bool FakePlatform::autostart() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}
void FakePlatform::script_recognitions(std::deque<std::optional<std::string>> answers) {
  std::lock_guard lock(mutex_);
  recognition_answers_ = std::move(answers);
}
void FakePlatform::set_languages(std::vector<commands::OcrLanguage> languages, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  languages_ = std::move(languages);
  languages_error_ = std::move(error);
}

// The state is built from `dir` and `clock`, which the class must therefore declare before it.
Backend::Backend() : state(core_test::make_state(dir.path(), clock)) {
  app.manage(state);
  commands::install(dispatcher, platform.platform());
}

Backend::~Backend() = default;

quill_nest_app::Answer Backend::call(std::string_view command, const nlohmann::json& args) {
  return dispatcher.call(command, args);
}

nlohmann::json Backend::value(std::string_view command, const nlohmann::json& args) {
  quill_nest_app::Answer answer = call(command, args);
  EXPECT_EQ(answer.kind(), quill_nest_app::Answer::Kind::json) << command << ": " << answer.text();
  // EXPECT_EQ only records the failure and carries on, so this return keeps an error sentence or
  // raw bytes away from the JSON parser.
  if (answer.kind() != quill_nest_app::Answer::Kind::json) return nullptr;
  return nlohmann::json::parse(answer.text());
}

// Runs with the data mutex held, so it must not be called from inside another locked() body.
std::string Backend::store_item(const clipboard_core::ClipboardItem& item) {
  return locked([&](quill_nest_app::Inner& inner) {
    EXPECT_TRUE(inner.store.capture(item).ok());
    // Moves on after the capture so that the next item created gets a later time, which keeps
    // their order definite.
    clock.advance(1);
    auto id = inner.store.id_for_fingerprint(item.fingerprint);
    EXPECT_TRUE(id.ok());
    return id ? *id : std::string();
  });
}

std::string Backend::add_text(const std::string& text, clipboard_core::FormatMap formats) {
  auto item = clipboard_core::ClipboardItem::from_text(text, "测试应用", "test.app", state->device_name, clock);
  if (!formats.empty()) item = clipboard_core::ClipboardItem::with_formats(std::move(item), std::move(formats));
  return store_item(item);
}

std::string Backend::add_image(std::vector<std::uint8_t> png, std::vector<std::uint8_t> thumbnail) {
  clipboard_core::ImagePayload payload;
  // The hash and the length must be taken before the bytes are moved. Equal PNG bytes give equal
  // fingerprints, even with different thumbnails.
  payload.fingerprint = clipboard_core::to_hex(clipboard_core::sha256(png));
  payload.byte_length = png.size();
  payload.png = std::move(png);
  payload.thumbnail = std::move(thumbnail);
  // Fixed at 4 by 3 and not read from the bytes, so tests can pass something as short as {1, 2,
  // 3}.
  payload.width = 4;
  payload.height = 3;
  auto item = clipboard_core::ClipboardItem::from_image(std::move(payload), "截图", "screenshot.app",
                                                        state->device_name, clock);
  return store_item(item);
}

}  // namespace commands_test
