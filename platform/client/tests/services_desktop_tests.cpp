// The services' clients through the real platform library inside the desktop session: the
// keyring, paste into GTK windows of their own processes, Tesseract and the autostart file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "clipboard_core/hex.hpp"
#include "desktop_support.hpp"
#include "keyring_items.hpp"
#include "platform/clipboard.hpp"
#include "platform/host.hpp"
#include "platform/keychain.hpp"
#include "platform/paste.hpp"
#include "platform/recognition.hpp"
#include "platform_services/client_rules.hpp"
#include "test_images.hpp"
#include "x11_desktop.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = platform_services::desktop_support;
using support::Child;
using support::TempDir;
using support::wait_until;

// The keyring account the client rules derive from this data directory, so a test can plant, read
// or remove the very item that load_database_key will use.
std::string account_of(const TempDir& dir) {
  return platform_services::client_rules::database_account(dir.path()).value();
}

TEST(KeyringThroughTheBridge, CreatedOnFirstUseThenTheSameKeyAndNeverReplaced) {
  TempDir data;
  const std::string account = account_of(data);
  // An item already stored under this account would be found by the first load, and the creation
  // of a key would go untested.
  support::remove_item(account);

  auto first = platform::load_database_key(data.path());
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(support::stored_key_hex(account), clipboard_core::to_hex(first->bytes()));
  // The text is no real database; the presence of the file is what turns a missing key from a
  // reason to create one into an error below.
  std::ofstream(data.path() + "/history.sqlite3") << "sealed";
  auto second = platform::load_database_key(data.path());
  ASSERT_TRUE(second) << second.message();
  EXPECT_EQ(*first, *second);

  // With the database still there and its key gone, a new key could not open the old data. The
  // load must fail and must leave the keyring without an item.
  support::remove_item(account);
  EXPECT_EQ(platform::load_database_key(data.path()).message(), "已有数据库缺少对应的密钥环密钥，已拒绝创建替代密钥");
  EXPECT_EQ(support::stored_key_hex(account), std::nullopt) << "no replacement key";
}

TEST(KeyringThroughTheBridge, AValueOfAnotherLengthIsCode2) {
  TempDir data;
  const std::string account = account_of(data);
  std::string error;
  // Sixteen bytes are stored where a database key has 32. There is no database file here, yet the
  // load must report the odd item instead of creating a key over it.
  ASSERT_TRUE(support::store_raw_item(account, std::string(16, '\x11'), &error)) << error;
  EXPECT_EQ(platform::load_database_key(data.path()).message(), "无法访问系统密钥环（状态 2），请解锁密钥环后重试");
  support::remove_item(account);
}

// The main thread keeps the GLib loop running (hand-offs, the clipboard's transfers, the
// paste's pauses) while a worker pastes.
clipboard_core::Status paste_from_worker(const platform::PasteTarget& target, std::uint32_t expected) {
  // The lambda holds target and expected by reference, which is sound because this function does
  // not return before the worker has ended.
  auto done = std::async(std::launch::async, [&] { return platform::paste(target, expected); });
  EXPECT_TRUE(wait_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         std::chrono::seconds(20)))
      << "the paste never finished";
  // After a timeout above, get() still blocks until the worker is through, so the captured
  // references outlive it.
  return done.get();
}

// A test opens its windows, writes through the platform on the main thread and hands the number
// from that write to a paste on a worker. The number ties the paste to that one write, and the
// text files of the windows show which of them received anything.
class PasteThroughTheBridge : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the monitor or the observer touches a display, and
    // GoogleTest then leaves out the test body.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the desktop session";
    platform::start_monitor();
    observer_ = platform_services::linux_os::X11Desktop::open([] { return std::uint64_t{0}; });
    ASSERT_TRUE(observer_);
  }

  struct Window {
    Child process;
    std::string output;
  };

  // A window of its own process, recorded as the target once it is in front.
  Window open_window(const std::string& name, platform::PasteTarget* target = nullptr) {
    // The file is named after the window, so windows opened in one test need different names or
    // they would share their output.
    Window window{{}, dir_.path() + "/" + name + ".txt"};
    window.process = Child({QN_PASTE_WINDOW, name, window.output});
    // Declared outside the poll so that the last target read is still at hand once the wait ends.
    platform::PasteTarget front;
    // Managed by the window manager (listed with its class) as well as active: a stale
    // active-window property can name a recycled window id before the window manager has seen it.
    EXPECT_TRUE(wait_until([&] {
      front = platform::current_target();
      auto managed = observer_->application(window.process.pid());
      return front.pid == window.process.pid() && managed && managed->app_id;
    })) << name
        << " never came to the front";
    // A pid can be used again by a later process, so the target carries a launch time beside it,
    // which must have been filled in.
    EXPECT_GT(front.launched, 0);
    if (target != nullptr) *target = front;
    return window;
  }

  // Returns the change number that paste later checks. GoogleTest's ASSERT macros need a void
  // function, so a failed write is marked with EXPECT and answers 0, and the caller runs on.
  std::uint32_t write(const std::string& text) {
    auto written = platform::write_content(text, {}, std::nullopt);
    EXPECT_TRUE(written) << written.message();
    return written ? *written : 0;
  }

  // Another application copies, and the platform layer has seen it.
  void copy_elsewhere(const std::string& text) {
    // Read before xclip starts; taken later, the number might already include the copy and the
    // wait would see no change.
    const std::uint32_t before = platform::refresh_sequence().value();
    // An X11 selection is served by the process that owns it, so xclip has to keep running: -quiet
    // holds it in the foreground and -loops 0 sets no limit on the requests it answers.
    copiers_.emplace_back(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-loops", "0"},
                          std::map<std::string, std::string>{}, text);
    EXPECT_TRUE(wait_until([&] { return platform::refresh_sequence().value() != before; }))
        << "xclip did not take the clipboard";
  }

  TempDir dir_;
  std::vector<Child> copiers_;
  std::unique_ptr<platform_services::linux_os::X11Desktop> observer_;  // looks, never acts
};

TEST_F(PasteThroughTheBridge, TheTargetsEntryReceivesTheText) {
  platform::PasteTarget target;
  Window window = open_window("target", &target);
  EXPECT_FALSE(platform::owns_foreground());
  const std::string text = "Quill 粘贴 42";
  // The write is an argument, so it finishes on the main thread before the worker starts.
  auto pasted = paste_from_worker(target, write(text));
  ASSERT_TRUE(pasted) << pasted.message();
  // The entry belongs to another process, which may handle the keys after paste has returned, so
  // its file is polled and not read just once.
  EXPECT_TRUE(wait_until([&] { return support::read_file(window.output) == text; }))
      << "entry holds: " << support::read_file(window.output);
}

TEST_F(PasteThroughTheBridge, AKilledWindowIsUnavailable) {
  platform::PasteTarget target;
  Window window = open_window("killed", &target);
  const std::uint32_t expected = write("never pasted");
  // Killed after the write, so the clipboard number is still current and the refusal comes from
  // the missing process.
  window.process.kill();
  EXPECT_EQ(paste_from_worker(target, expected).message(), "原应用已退出，请在目标应用手动粘贴");
}

TEST_F(PasteThroughTheBridge, ASecondWindowInFrontKeepsTheFront) {
  platform::PasteTarget target;
  Window first = open_window("first", &target);
  // No target is passed, so the recorded one stays the first window while the second now holds the
  // front. The paste must give up, leave the second in front and type nothing into the first.
  Window second = open_window("second");
  EXPECT_EQ(paste_from_worker(target, write("not for the first")).message(), "无法恢复原应用焦点，请手动粘贴");
  EXPECT_EQ(platform::current_target().pid, second.process.pid());
  EXPECT_EQ(support::read_file(first.output), "");
}

TEST_F(PasteThroughTheBridge, ACopyBetweenWriteAndPasteIsAChangedClipboard) {
  platform::PasteTarget target;
  Window window = open_window("changed", &target);
  // Kept from before the foreign copy: the paste must notice that this number is out of date,
  // although its target is still running.
  const std::uint32_t expected = write("written by us");
  copy_elsewhere("copied by someone else");
  EXPECT_EQ(paste_from_worker(target, expected).message(), "剪贴板已变化，请重新选择记录后粘贴");
  EXPECT_EQ(support::read_file(window.output), "");
}

// Recognition runs on the calling thread: a worker, as in the program.
clipboard_core::Result<clipboard_core::OcrText> recognize(const std::vector<std::uint8_t>& png,
                                                          const std::optional<std::string>& language) {
  // Here the main thread just blocks in get() and serves no loop, unlike in paste_from_worker.
  // That works only while recognition needs nothing from the main thread.
  return std::async(std::launch::async, [&] { return platform::recognize_image(png, language); }).get();
}

TEST(RecognitionThroughTheBridge, ReadsRenderedTextAutomatically) {
  using platform_services::testing_images::render_png;
  // Pairs an image with the text expected from it. The last two cases repeat the first two as
  // light text on a dark ground.
  struct Case {
    platform_services::testing_images::TextImage image;
    std::string text;
  } cases[] = {
      {{"Hello Quill 123"}, "Hello Quill 123"},
      {{"剪贴板历史记录", "Noto Sans CJK SC"}, "剪贴板历史记录"},
      {{"Hello Quill 123", "DejaVu Sans", 36, true}, "Hello Quill 123"},
      {{"剪贴板历史记录", "Noto Sans CJK SC", 36, true}, "剪贴板历史记录"},
  };
  for (const Case& c : cases) {
    auto result = recognize(render_png(c.image), std::nullopt);
    ASSERT_TRUE(result) << result.message();
    EXPECT_EQ(result->text, c.text) << (c.image.light_on_dark ? "white on dark" : "dark on white");
    EXPECT_EQ(result->language, "auto");
    EXPECT_EQ(result->engine_version, 2u);
  }
}

TEST(RecognitionThroughTheBridge, TagsAreTheInstalledModels) {
  auto languages = std::async(std::launch::async, [] { return platform::ocr_languages(); }).get();
  ASSERT_TRUE(languages) << languages.message();
  // Vectors compare in order, so chi_sim has to come before eng.
  EXPECT_EQ(*languages, (std::vector<platform::OcrLanguage>{{"chi_sim", "chi_sim"}, {"eng", "eng"}}));

  const auto png = platform_services::testing_images::render_png({"Hello Quill 123"});
  auto english = recognize(png, std::string("eng"));
  ASSERT_TRUE(english) << english.message();
  EXPECT_EQ(english->language, "eng");
  // Tags are matched by case: "eng" was accepted just above, while "ENG" is refused and quoted in
  // the message.
  EXPECT_EQ(recognize(png, std::string("ENG")).message(), "系统操作失败：unsupportedLanguage(\"ENG\")");
  EXPECT_EQ(recognize({1, 2, 3}, std::nullopt).message(), "系统操作失败：invalidImage");
}

TEST(AutostartThroughTheBridge, CreatedReadBackAndRemovedForAPathWithASpace) {
  TempDir dir;
  // The program installed under a directory whose name has a space.
  const std::string program = dir.path() + "/Quill Nest/quill-nest-probe";
  fs::create_directories(fs::path(program).parent_path());
  // The probe is copied so that its own path contains the space, which the Exec line then has to
  // quote.
  fs::copy_file(QN_AUTOSTART_PROBE, program);
  // Sends the autostart file into the temporary directory, leaving the login items of the user who
  // runs the test alone.
  const std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", dir.path() + "/config"}};
  // Each call starts a new process, so what "get" answers must have been read back from disk and
  // not remembered.
  auto run = [&](const char* op) { return support::run({program, op}, env).output; };
  const std::string file = dir.path() + "/config/autostart/com.quillnest.desktop.desktop";

  EXPECT_EQ(run("get"), "false\n");
  EXPECT_EQ(run("on"), "ok\n");
  EXPECT_EQ(run("get"), "true\n");
  const std::string text = support::read_file(file);
  // A start at login stays in the background.
  EXPECT_NE(text.find("\nExec=\"" + program + "\" --background\n"), std::string::npos) << text;
  EXPECT_EQ(support::gio_arguments(file), (std::vector<std::string>{program, "--background"}))
      << "GIO reads the quoting the same way";
  const auto validated = support::run({"desktop-file-validate", file});
  EXPECT_EQ(validated.status, 0) << validated.output << text;
  EXPECT_EQ(run("on"), "ok\n") << "already on";
  EXPECT_EQ(run("off"), "ok\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(run("get"), "false\n");
}

TEST(HostThroughTheBridge, DeviceNameAndSystemVersion) {
  EXPECT_FALSE(platform::device_name().empty());
  auto version = platform::system_version();
  ASSERT_TRUE(version) << version.message();
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(version->rfind("Linux ", 0), 0u) << *version;
}

}  // namespace
