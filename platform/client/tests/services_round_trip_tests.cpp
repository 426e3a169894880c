// The services' clients and the bridge together on the in-memory system: a paste from a worker
// through the main-thread hand-off, keys of a data directory, recognition and the login item.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "fake_system.hpp"
#include "platform/clipboard.hpp"
#include "platform/host.hpp"
#include "platform/keychain.hpp"
#include "platform/paste.hpp"
#include "platform/recognition.hpp"

namespace {

namespace fs = std::filesystem;

// Joins the real client calls to a fake system whose main loop belongs to the test's own thread.
// Calls that hand work to that thread and wait must go through on_worker, which keeps the loop
// served.
class ServicesRoundTrip : public ::testing::Test {
 protected:
  ServicesRoundTrip() {
    fake.desktop.front = fake.desktop.self;
    // The launch time ends in .25, which a double holds exactly, so targets can be compared with
    // ==.
    fake.desktop.processes[7] = {std::string("gedit"), 1700000000.25, false};
  }

  // Runs `body` on a worker while this (main) thread serves hand-offs and lets pauses pass.
  template <class Body>
  auto on_worker(Body body) {
    auto result = std::async(std::launch::async, body);
    // Every check also resumes the paused worker; without that a paste would sit in its first
    // pause and the pump would never end.
    fake.loop.pump_until([&] {
      fake.pauser.resume_all();
      return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    return result.get();
  }

  fake::FakeSystem fake;
};

TEST_F(ServicesRoundTrip, TheRecordedTargetIsPastedIntoFromAWorker) {
  // The target is read while process 7 is in front; then the program itself takes the front, as it
  // would when its window opens.
  fake.desktop.front = 7;
  const platform::PasteTarget target = platform::current_target();
  EXPECT_EQ(target, (platform::PasteTarget{7, 1700000000.25}));
  EXPECT_FALSE(platform::owns_foreground());
  fake.desktop.front = fake.desktop.self;
  EXPECT_TRUE(platform::owns_foreground());

  // Activation alone changes nothing here. Process 7 reaches the front only at the third pause, so
  // the paste has to go on waiting and may send its keys only after that.
  fake.desktop.activation_brings_front = false;
  fake.pauser.before_resume = [&](int n) {
    if (n == 3) fake.desktop.front = 7;
  };
  auto done = on_worker([&] {
    auto written = platform::write_content("paste me", {}, std::nullopt);
    if (!written) return clipboard_core::Status(written.error());
    return platform::paste(target, *written);
  });
  ASSERT_TRUE(done) << done.message();
  EXPECT_EQ(fake.desktop.log, (std::vector<std::string>{"activate 7", "keys 7"}));
  EXPECT_EQ(fake.pauser.pauses.size(), 3u);
}

TEST_F(ServicesRoundTrip, ACopyAfterTheWriteIsAChangedClipboard) {
  auto written = on_worker([] { return platform::write_content("mine", {}, std::nullopt); });
  ASSERT_TRUE(written);
  // Moves the change count on after the write, so the number in written no longer describes the
  // clipboard. The refusal has to come before the target is activated.
  fake.pasteboard.copy({{"UTF8_STRING", fake::bytes("someone else's")}});
  auto done = on_worker([&] { return platform::paste({7, 1700000000.25}, *written); });
  EXPECT_EQ(done.message(), "剪贴板已变化，请重新选择记录后粘贴");
  EXPECT_TRUE(fake.desktop.log.empty()) << "nothing activated, no keys";
}

TEST_F(ServicesRoundTrip, PasteOnTheMainThreadIsRefused) {
  // Called straight from the test, that is on the loop's main thread, which could not serve
  // hand-offs while the paste waited.
  EXPECT_EQ(platform::paste({7, 1700000000.25}, 0u).message(), "无法恢复原应用焦点，请手动粘贴");
}

TEST_F(ServicesRoundTrip, DatabaseKeyOfADataDirectory) {
  // The pid keeps test processes running side by side apart, and remove_all clears what an earlier
  // process with the same pid may have left.
  const fs::path dir = fs::temp_directory_path() / ("qn-services-round-trip-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  fs::create_directory_symlink(dir / "data", dir / "link");

  auto first = platform::load_database_key(dir / "data");
  ASSERT_TRUE(first) << first.message();
  std::ofstream(dir / "data" / "history.sqlite3") << "sealed";
  // Were the key filed under the path as given, the link would lead to a missing item beside an
  // existing database, and this load would fail.
  auto again = platform::load_database_key(dir / "link");
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(*first, *again) << "the same key through the link, now that the database exists";
  EXPECT_EQ(fake.key_store.adds, 1);

  fake.key_store.items.clear();
  EXPECT_EQ(platform::load_database_key(dir / "data").message(), "已有数据库缺少对应的密钥环密钥，已拒绝创建替代密钥");
  EXPECT_TRUE(fake.key_store.items.empty());
  fs::remove_all(dir);

  // Asked first, while no wrapping key is stored: with a session present its absence is an error.
  // The call with false then creates the key, so the order matters.
  EXPECT_EQ(platform::sync_wrapping_key(true).message(), "无法读取云端会话的系统密钥环密钥（状态 1），未覆盖原会话");
  ASSERT_TRUE(platform::sync_wrapping_key(false));
  EXPECT_EQ(fake.key_store.items.count("sync-session-wrapping-v1"), 1u);
}

TEST_F(ServicesRoundTrip, RecognitionAndLanguages) {
  fake.recognizer.lines = {"Hello Quill 123", "剪贴板历史记录"};
  // An empty language counts as none given: the recogniser below is asked with nullopt, and the
  // result is tagged "auto".
  auto text = platform::recognize_image(fake::bytes("120x40 png"), std::string());
  ASSERT_TRUE(text) << text.message();
  EXPECT_EQ(text->text, "Hello Quill 123\n剪贴板历史记录");
  EXPECT_EQ(text->language, "auto");
  EXPECT_EQ(fake.recognizer.recognized, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(platform::recognize_image(fake::bytes("120x40 png"), std::string("ENG")).message(),
            "系统操作失败：unsupportedLanguage(\"ENG\")");
  auto languages = platform::ocr_languages();
  ASSERT_TRUE(languages);
  EXPECT_EQ(languages->size(), 2u);
}

TEST_F(ServicesRoundTrip, AutostartAndHostNames) {
  ASSERT_EQ(platform::get_autostart().value(), false);
  ASSERT_TRUE(platform::set_autostart(true));
  EXPECT_EQ(platform::get_autostart().value(), true);
  // The item still reads as enabled after it was unregistered, so switching it off must be
  // reported as not in effect.
  fake.login_item.after_unregister = platform_services::LoginItemStatus::enabled;
  EXPECT_EQ(platform::set_autostart(false).message(), "登录启动尚未生效，请从已安装的应用中操作");
  EXPECT_EQ(platform::device_name(), "测试电脑");
  EXPECT_EQ(platform::system_version().value(), "Linux 6.1.0");
}

}  // namespace
