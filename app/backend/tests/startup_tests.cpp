// The whole start-up on the fake shell and the in-memory platform, with a real encrypted store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core_test_support.hpp"
#include "fake_application.hpp"
#include "fake_system.hpp"
#include "quill_nest_app/cloud.hpp"
#include "quill_nest_app/dispatcher.hpp"
#include "quill_nest_app/startup.hpp"

namespace {

using namespace quill_nest_app;
using clipboard_core::fail;
using nlohmann::json;

// Runs the real setup() with the outer parts replaced: a fixed key and device name, an idle
// recognition worker, and a capture thread fed by a channel whose sending end the fixture keeps.
// The members are public because the lambdas in FatalStepsStopStartUpWithTheirText reach them
// through a StartupTest&, which protected access would not allow from a derived test class.
class StartupTest : public ::testing::Test {
 public:
  // Also called between the cases of the fatal-steps test to undo what a case replaced, so
  // whatever a test may swap in platform or components has to be assigned here again.
  void SetUp() override {
    platform.start_monitor = platform::start_monitor;
    platform.load_database_key =
        [this](const std::filesystem::path& dir) -> clipboard_core::Result<platform_services::Key32> {
      key_dirs.push_back(dir);
      // Read when setup asks for the key, not when the lambda is made, so a test can set key_error
      // after SetUp has run. listener_error works the same way.
      if (key_error) return fail(*key_error);
      return core_test::test_key();
    };
    platform.device_name = [] { return std::string("测试电脑"); };
    platform.current_sequence = platform::current_sequence;
    components.cloud_setup = cloud::setup;
    components.start_image_ocr = [](Application&, const AppState&) { return clipboard_core::Status{}; };
    components.start_capture = [this](Application& application, const AppState& state) {
      CapturePlatform capture = real_capture_platform();
      capture.start_listener = [this]() -> clipboard_core::Result<platform::ChangeReceiver> {
        if (listener_error) return fail(*listener_error);
        auto [send, receive] = platform::change_channel(platform::kChangeChannelCapacity);
        // Holding the sender keeps the channel open and with it the capture thread; stop_capture
        // ends both by dropping it.
        sender.emplace(std::move(send));
        // A structured binding is not moved implicitly on return, so the move is spelled out.
        return std::move(receive);
      };
      capture.on_thread_end = [this] {
        // Runs on the capture thread. Notifying with the mutex still held keeps the waiter in
        // stop_capture from going on, and the fixture from being destroyed, while notify_all is
        // still at work.
        std::lock_guard lock(mutex);
        thread_ended = true;
        ended.notify_all();
      };
      return start_capture(application, state, capture);
    };
    components.clock = &clock;
  }

  void TearDown() override { stop_capture(); }

  // The capture thread ends with its channel; it must end before its application goes.
  void stop_capture() {
    // No sender means that the listener was not started, because start-up stopped earlier or
    // listener_error was set. There is then no thread to wait for, and waiting would run into the
    // ten-second limit.
    if (!sender) return;
    sender.reset();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(10), [&] { return thread_ended; }));
    // Cleared so that a test which starts several applications in turn waits for each new thread
    // and not for the end of the last one.
    thread_ended = false;
  }

  clipboard_core::Status start(std::vector<std::string> args = {"/usr/bin/quill-nest"}) {
    return setup(app, args, platform, components);
  }
  std::shared_ptr<AppState> state() { return app.try_state<AppState>(); }
  // Needs a registered state, since state() is null until setup has got that far; a status that
  // cannot be read throws and fails the test.
  clipboard_core::RuntimeStatus status() {
    auto s = state()->status();
    if (!s) throw std::runtime_error(s.message());
    return *s;
  }
  // Settings stored before the program starts.
  void store_settings(const clipboard_core::Settings& settings) {
    std::filesystem::create_directories(data_dir);
    // The store is a local, so it is closed again on return, before setup opens the same file. It
    // uses the same test_key() that load_database_key hands out, which is what lets setup read
    // these settings.
    auto store = core_test::open_store(data_dir, clock);
    ASSERT_TRUE(store.save_settings(settings));
  }
  clipboard_core::Settings with_shortcut(std::string shortcut) {
    auto settings = clipboard_core::Settings::defaults();
    settings.shortcut = std::move(shortcut);
    return settings;
  }

  // Destruction runs from the bottom up, so ended and mutex are gone before app. The capture
  // thread uses them in its last step, which is why TearDown waits for it while they all still
  // exist.
  fake::FakeSystem fake;
  core_test::TempDir dir;
  std::filesystem::path data_dir = dir.path() / "share" / "com.quillnest.desktop";
  fakes::FakeApplication app{data_dir};
  clipboard_core::ManualClock clock{1'700'000'000'000};
  StartupPlatform platform;
  StartupComponents components;
  std::optional<std::string> key_error, listener_error;
  std::vector<std::filesystem::path> key_dirs;
  std::optional<platform::ChangeSender> sender;
  std::mutex mutex;
  std::condition_variable ended;
  bool thread_ended = false;
};

TEST_F(StartupTest, AFreshStartRecordsAndShowsThePanel) {
  ASSERT_TRUE(start());
  auto s = status();
  EXPECT_EQ(s.capture_state, "recording");
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.shortcut, "Super+Shift+V");
  EXPECT_EQ(s.device, "测试电脑");
  EXPECT_TRUE(app.panel()->visible());
  EXPECT_EQ(app.count("panel_shown"), 1u);
  // Comparing the whole vector shows that the key was asked for exactly once, and for the data
  // directory itself.
  EXPECT_EQ(key_dirs, std::vector<std::filesystem::path>{data_dir});
  EXPECT_TRUE(std::filesystem::exists(data_dir / "history.sqlite3"));
  struct stat info {};
  ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the data directory is this user's alone";

  // The page's status command, answered through the dispatcher.
  BlockingPool pool;
  Dispatcher dispatcher(app, pool);
  json answer = json::parse(dispatcher.call("get_runtime_status").text());
  EXPECT_EQ(answer["captureState"], "recording");
  EXPECT_TRUE(answer["lastError"].is_null());
  EXPECT_EQ(answer["paused"], false);
}

TEST_F(StartupTest, ClosingTheStoreAtExitLeavesNoWalAndLaterCallsFailCleanly) {
  close_store(app);  // before start-up: nothing to close
  ASSERT_TRUE(start());
  // Checked while the store is open, so that the file's absence further down is the work of
  // close_store and not of a log that was not there to begin with.
  ASSERT_TRUE(std::filesystem::exists(data_dir / "history.sqlite3-wal"));
  close_store(app);
  EXPECT_FALSE(std::filesystem::exists(data_dir / "history.sqlite3-wal"));
  // The state and its mutex outlive the close: the lock still succeeds, and it is the store inside
  // that answers with the closed message.
  auto locked = state()->inner->lock();
  EXPECT_EQ((*locked)->store.settings().message(), clipboard_store::sql::kClosedMessage);
}

TEST_F(StartupTest, TheBaselineIsTheCountAtStartUp) {
  // Has to come before start(), which reads the count once through platform.current_sequence and
  // keeps it as last_sequence.
  fake.pasteboard.set_change_count(41);
  ASSERT_TRUE(start());
  auto locked = state()->inner->lock();
  EXPECT_EQ((*locked)->last_sequence, 41u);
}

TEST_F(StartupTest, AnUnknownStoredShortcutIsRepairedAndSavedBeforeItIsRegistered) {
  store_settings(with_shortcut("Ctrl+Shift+V"));
  std::vector<std::string> stored_at_registration;
  // Called during the registration, and it takes the data mutex itself, so setup must not hold
  // that mutex while it registers a shortcut. Reading through the store shows what has been saved
  // by then, not just the settings in memory.
  app.on_register([&](const std::string&) {
    auto locked = app.try_state<AppState>()->inner->lock();
    stored_at_registration.push_back((*locked)->store.settings()->shortcut);
  });
  ASSERT_TRUE(start());
  EXPECT_EQ(stored_at_registration, std::vector<std::string>{"Super+Shift+V"});
  EXPECT_EQ(app.registered_shortcuts(), std::set<std::string>{"Super+Shift+V"});
  EXPECT_EQ(status().shortcut, "Super+Shift+V");
  auto locked = state()->inner->lock();
  EXPECT_EQ((*locked)->settings.shortcut, "Super+Shift+V");
}

// With one shortcut taken, the default takes over and last_error says so. With the default taken
// too, the active shortcut becomes a failure text. In both cases capture still starts, and the
// choice in the settings stays as it was for a later start.
TEST_F(StartupTest, ATakenShortcutFallsBackOrIsMarkedAsFailed) {
  struct Case {
    std::vector<std::string> taken;
    std::string active;
    std::string last_error;
  } cases[] = {
      {{"Super+Alt+V"}, "Super+Shift+V", "Super+Alt+V 已被占用，暂时使用 Super+Shift+V"},
      {{"Super+Alt+V", "Super+Shift+V"}, "快捷键注册失败", "Super+Alt+V 已被占用，请从托盘打开面板并修改快捷键"},
  };
  for (const Case& c : cases) {
    fakes::FakeApplication other(data_dir);
    for (const auto& shortcut : c.taken) other.take_shortcut(shortcut);
    store_settings(with_shortcut("Super+Alt+V"));
    ASSERT_TRUE(setup(other, {"prog", "--background"}, platform, components));
    auto s = other.try_state<AppState>()->status();
    EXPECT_EQ(s->shortcut, c.active);
    EXPECT_EQ(s->last_error, c.last_error);
    EXPECT_EQ(s->capture_state, "recording");
    auto locked = other.try_state<AppState>()->inner->lock();
    EXPECT_EQ((*locked)->settings.shortcut, "Super+Alt+V") << "the stored settings keep the choice";
    // Released first, so that this thread does not hold the data mutex while it waits for the
    // capture thread to end.
    locked.reset();
    // Needed inside the loop, since other is destroyed at the end of each round and its capture
    // thread must be gone by then.
    stop_capture();
  }
}

TEST_F(StartupTest, TheBackgroundSwitchLeavesThePanelHidden) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {{"/usr/bin/quill-nest"}, true},
      {{"/usr/bin/quill-nest", "--background"}, false},
      {{"--background"}, false},
      {{"/usr/bin/quill-nest", "--Background"}, true},
      {{"/usr/bin/quill-nest", "--background=1"}, true},
  };
  // The switch counts as a whole argument with exact case, even in first place where the program
  // name usually stands; "--background=1" is not the switch.
  for (const Case& c : cases) EXPECT_EQ(!has_background_switch(c.args), c.shown) << c.args.back();

  ASSERT_TRUE(start({"/usr/bin/quill-nest", "--background"}));
  EXPECT_FALSE(app.panel()->visible());
  EXPECT_EQ(app.count("panel_shown"), 0u);
  EXPECT_EQ(app.registered_shortcuts().size(), 1u) << "the shortcut works as usual";
  EXPECT_EQ(status().capture_state, "recording");

  // A second launch shows the running instance's panel unless it had the switch too.
  second_launch(app, {"/usr/bin/quill-nest", "--background"});
  EXPECT_FALSE(app.panel()->visible());
  second_launch(app, {"/usr/bin/quill-nest"});
  EXPECT_TRUE(app.panel()->visible());
}

// Unlike the steps in the next test, a listener that cannot start does not make setup fail: the
// error goes into the status and start-up carries on to the panel.
TEST_F(StartupTest, AFailedCaptureStartIsShownAndThePanelStillOpens) {
  listener_error = platform::kListenerStarted;
  ASSERT_TRUE(start());
  auto s = status();
  EXPECT_EQ(s.capture_state, "error");
  EXPECT_EQ(s.last_error, "无法启动剪贴板监听，请退出后重试");
  EXPECT_TRUE(app.panel()->visible());
}

TEST_F(StartupTest, FatalStepsStopStartUpWithTheirText) {
  using Arrange = std::function<void(StartupTest&, fakes::FakeApplication&)>;
  // state_registered tells on which side of the state's registration a step lies: the data
  // directory and the key come before it, the status item, the recognition worker and the panel
  // after it.
  struct Case {
    const char* name;
    Arrange arrange;
    std::string message;
    bool state_registered;
  } cases[] = {
      {"data directory", [](StartupTest&, fakes::FakeApplication& a) { a.set_data_dir_error("no data directory"); },
       "no data directory", false},
      {"key",
       [](StartupTest& t, fakes::FakeApplication&) {
         t.key_error = "已有数据库缺少对应的密钥环密钥，已拒绝创建替代密钥";
       },
       "已有数据库缺少对应的密钥环密钥，已拒绝创建替代密钥", false},
      {"status item", [](StartupTest&, fakes::FakeApplication& a) { a.fail_status_item(true); }, "no status-bar item",
       true},
      {"recognition worker",
       [](StartupTest& t, fakes::FakeApplication&) {
         t.components.start_image_ocr = [](Application&, const AppState&) {
           return clipboard_core::Status(fail("ocr"));
         };
       },
       "ocr", true},
      {"panel", [](StartupTest&, fakes::FakeApplication& a) { a.fail_show(true); }, "show failed", true},
  };
  for (const Case& c : cases) {
    fakes::FakeApplication fresh(data_dir);
    // The last case is undone before the next is arranged: key_error is cleared by hand because
    // SetUp does not touch it, and SetUp puts back the recognition worker. Arranging first would
    // lose the change.
    key_error.reset();
    SetUp();
    c.arrange(*this, fresh);
    auto result = setup(fresh, {"prog"}, platform, components);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.message(), c.message) << c.name;
    EXPECT_EQ(fresh.try_state<AppState>() != nullptr, c.state_registered) << c.name;
    stop_capture();
  }
}

TEST_F(StartupTest, AStoreThatTheKeyDoesNotOpenIsFatal) {
  // Creates the database with the key of seed 7 first. Without it, setup would find no store and
  // make a new one with the key of seed 99, and nothing would fail.
  store_settings(clipboard_core::Settings::defaults());
  platform.load_database_key = [](const std::filesystem::path&) -> clipboard_core::Result<platform_services::Key32> {
    return core_test::test_key(99);
  };
  auto result = start();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.message().empty());
  EXPECT_EQ(state(), nullptr);
}

TEST_F(StartupTest, AFailedCloudSetUpTurnsSyncOffAndStartUpGoesOn) {
  components.cloud_setup = [](Application&, const std::filesystem::path&, const AppState&) {
    return clipboard_core::Status(fail("no session"));
  };
  ASSERT_TRUE(start());
  EXPECT_EQ(status().capture_state, "recording");
  auto locked = state()->inner->lock();
  // Looks in the database itself, through the connection of the locked store, because the status
  // above says nothing about sync.
  auto owner = (*locked)->store.connection().query_row("SELECT value FROM sync_state WHERE key='active_owner'");
  ASSERT_TRUE(owner) << owner.message();
  EXPECT_EQ(*owner->text(0), "");
}

TEST_F(StartupTest, TheShortcutTogglesThePanelEvenWhileTheStoreIsBusy) {
  ASSERT_TRUE(start({"prog", "--background"}));
  // Held to the end of the test, so a shortcut handler that waited for the data mutex would get
  // stuck here. The first press shows the panel and gives it the focus; the second finds it
  // focused and hides it.
  auto held = state()->inner->lock();  // the store is busy
  ASSERT_TRUE(app.press("Super+Shift+V"));
  EXPECT_TRUE(app.panel()->visible());
  ASSERT_TRUE(app.press("Super+Shift+V")) << "the panel has the focus now";
  EXPECT_FALSE(app.panel()->visible());

  // Once another shortcut is active, the old registration does nothing.
  state()->set_active_shortcut(**held, "Super+Alt+V");
  // The press still reaches a handler, as the application has kept the old registration, but that
  // handler's shortcut is no longer the active one and the panel stays hidden.
  ASSERT_TRUE(app.press("Super+Shift+V"));
  EXPECT_FALSE(app.panel()->visible());
}

}  // namespace
