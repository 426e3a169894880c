// The keychain, paste, recognition, login-item and host operations through the five entry
// points on the fake system: each operation's value, how every failure kind of the services
// reads in the reply, and the paste's hand-off between a worker and the main thread.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "clipboard_core/base64.hpp"
#include "fake_system.hpp"
#include "qn_platform/qn_mac.h"

namespace {

using nlohmann::json;
using platform_services::LoginItemStatus;

// Sends JSON requests through the C entry point to a fake system and compares whole replies, so
// both the values and the exact error sentences are pinned. The fixture puts the fake desktop into
// a known state, a test alters one part of it, and the reply shows how that part reaches the
// client. Most operations are called directly on the test's thread. Paste is called from a worker
// while the test's thread serves as the main loop, because the operation needs both to make
// progress. The key loader has its own entry point and is checked by its return codes.
json call(const json& request) {
  const std::string text = request.dump();
  char* reply =
      qn_mac_call(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::ptrdiff_t>(text.size()));
  if (reply == nullptr) return "<null>";
  json parsed = json::parse(reply);
  qn_mac_free(reply);
  return parsed;
}

// For operations that take no arguments. In `value(op).value("error", "")` the second `value` is
// the JSON member function, which gives an empty string when the reply has no error.
json value(const std::string& operation) { return call({{"operation", operation}}); }

// The fake's images are plain text: the bytes of a size such as "64x32", encoded the way a request
// carries a PNG.
std::string image(const std::string& header) { return clipboard_core::base64_encode(fake::bytes(header)); }

constexpr std::int32_t kTarget = 7;
// Together with the process id this identifies the target: a paste whose launch time differs is
// refused even if the id still matches.
constexpr double kLaunched = 3.0;

class ServiceOperations : public ::testing::Test {
 protected:
  // Also called between the cases of a table, so anything a case changes on the desktop or in the
  // change count has to be restored in `reset`.
  ServiceOperations() { reset(); }

  // The panel in front, the target and a third application running, change count 5.
  void reset() {
    fake::PasteboardDesktop& d = fake.desktop;
    d.log.clear();
    d.keys_allowed = d.activation_accepted = d.activation_brings_front = true;
    d.post_failure.reset();
    d.front = d.self;
    d.processes = {{kTarget, {std::string("gedit"), kLaunched, false}}, {9, {std::string("xterm"), 5.0, false}}};
    fake.pasteboard.set_change_count(5);
  }

  fake::FakeSystem fake;
};

TEST_F(ServiceOperations, TargetAndForeground) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> front;
    json target;
    bool foreground;
  } cases[] = {
      {"this program in front", fake.desktop.self, nullptr, true},
      {"another application", kTarget, {{"launched", kLaunched}, {"pid", kTarget}}, false},
      {"nothing in front", std::nullopt, nullptr, false},
      {"no launch time", 11, nullptr, false},
  };
  // A process without a launch time can't be offered as a target, since a later paste would have
  // nothing to compare; the reply is null, not an error.
  fake.desktop.processes[11] = {std::string("odd"), std::nullopt, false};
  for (const Case& c : cases) {
    fake.desktop.front = c.front;
    EXPECT_EQ(value("target"), json({{"value", c.target}})) << c.name;
    EXPECT_EQ(value("foreground"), json({{"value", c.foreground}})) << c.name;
  }
}

TEST_F(ServiceOperations, WithoutADesktopTargetAndForegroundFail) {
  fake.has_desktop = false;
  for (const char* op : {"target", "foreground"}) {
    // Just the start of the sentence is compared, up to the error code; the message after it is
    // left open.
    const std::string error = value(op).value("error", "");
    EXPECT_EQ(error.rfind("系统操作失败：Error Domain=QuillNestPlatform Code=3", 0), 0u) << op << " -> " << error;
  }
}

TEST_F(ServiceOperations, DeviceAndSystemVersion) {
  EXPECT_EQ(value("device"), json({{"value", "测试电脑"}}));
  EXPECT_EQ(value("systemVersion"), json({{"value", "Linux 6.1.0"}}));
  // An empty optional stands for a version that can't be read, which has to become an error and
  // not an empty value.
  fake.system_version.reset();
  EXPECT_EQ(value("systemVersion"),
            json({{"error", "系统操作失败：Error Domain=QuillNestPlatform Code=7 \"无法读取系统版本\""}}));
}

// The reply to a change depends on the status found afterwards, not on the call having succeeded.
// Enabling that ends in `requiresApproval` asks for approval, enabling that ends in `notFound`
// reports no effect, and so does disabling that leaves `enabled`.
TEST_F(ServiceOperations, Autostart) {
  using platform_services::LoginItemError;
  struct Case {
    const char* name;
    LoginItemStatus start;
    bool enable;
    LoginItemStatus after_change;
    bool change_fails;
    json reply;
    bool on_after;
  } cases[] = {
      {"switched on", LoginItemStatus::notRegistered, true, LoginItemStatus::enabled, false, {{"value", true}}, true},
      {"switched off",
       LoginItemStatus::enabled,
       false,
       LoginItemStatus::notRegistered,
       false,
       {{"value", true}},
       false},
      {"needs approval",
       LoginItemStatus::notRegistered,
       true,
       LoginItemStatus::requiresApproval,
       false,
       {{"error", "请在系统的开机启动设置中允许 Quill Nest"}},
       false},
      {"not in effect",
       LoginItemStatus::notRegistered,
       true,
       LoginItemStatus::notFound,
       false,
       {{"error", "登录启动尚未生效，请从已安装的应用中操作"}},
       false},
      {"still there after removing",
       LoginItemStatus::enabled,
       false,
       LoginItemStatus::enabled,
       false,
       {{"error", "登录启动尚未生效，请从已安装的应用中操作"}},
       true},
      {"refused by the system",
       LoginItemStatus::notRegistered,
       true,
       LoginItemStatus::enabled,
       true,
       {{"error", "系统操作失败：Error Domain=QuillNestPlatform Code=10 \"无法写入开机启动项：Permission denied\""}},
       false},
  };
  for (const Case& c : cases) {
    // Replaces the whole fake, which also drops a `register_failure` left by an earlier case.
    fake.login_item = {};
    fake.login_item.current = c.start;
    // Both outcomes are set alike, so a case needs no distinction between registering and
    // unregistering; `enable` decides which one is used.
    fake.login_item.after_register = fake.login_item.after_unregister = c.after_change;
    // In this case `after_change` is `enabled`, yet the final query expects false: a refused
    // registration must leave the status as it was.
    if (c.change_fails) {
      fake.login_item.register_failure = platform_services::system_failure(
          platform_services::ServicesCode::autostartFailed, "无法写入开机启动项：Permission denied");
    }
    // Just `enabled` reads as true; an item awaiting approval counts as off.
    EXPECT_EQ(value("getAutostart"), json({{"value", c.start == LoginItemStatus::enabled}})) << c.name;
    EXPECT_EQ(call({{"operation", "setAutostart"}, {"enabled", c.enable}}), c.reply) << c.name;
    EXPECT_EQ(value("getAutostart"), json({{"value", c.on_after}})) << c.name;
  }
}

TEST_F(ServiceOperations, Recognition) {
  // The recognised lines are joined with a newline into one text, and the reply's language is
  // "auto" unless the request named one as a string.
  fake.recognizer.lines = {"Hello", "Quill 123"};
  struct Case {
    const char* name;
    json request;
    json reply;
  } cases[] = {
      {"automatic", {{"png", image("64x32")}}, {{"value", {{"language", "auto"}, {"text", "Hello\nQuill 123"}}}}},
      {"a listed tag",
       {{"png", image("64x32")}, {"language", "eng"}},
       {{"value", {{"language", "eng"}, {"text", "Hello\nQuill 123"}}}}},
      {"a language that is not a string is none",
       {{"png", image("64x32")}, {"language", 5}},
       {{"value", {{"language", "auto"}, {"text", "Hello\nQuill 123"}}}}},
      {"another letter case",
       {{"png", image("64x32")}, {"language", "ENG"}},
       {{"error", "系统操作失败：unsupportedLanguage(\"ENG\")"}}},
      {"no image", {{"png", image("not an image")}}, {{"error", "系统操作失败：invalidImage"}}},
      {"beyond the pixel limits", {{"png", image("16001x10")}}, {{"error", "系统操作失败：invalidImage"}}},
  };
  // Not const, because the operation name is added to each request here.
  for (Case& c : cases) {
    c.request["operation"] = "recognize";
    EXPECT_EQ(call(c.request), c.reply) << c.name;
  }
  // Set after the table, since it makes recognition fail even for a valid image.
  fake.recognizer.recognize_failure =
      platform_services::system_failure(platform_services::ServicesCode::recognizerFailed, "模型无法加载");
  EXPECT_EQ(call({{"operation", "recognize"}, {"png", image("64x32")}}),
            json({{"error", "系统操作失败：Error Domain=QuillNestPlatform Code=11 \"模型无法加载\""}}));
}

TEST_F(ServiceOperations, RecognitionRefusesAnImageOverTheLimitFromItsBase64) {
  // One byte more than 32 MiB. The base64 has 44,739,244 characters, exactly as many as for 32 MiB
  // itself; just the padding differs, so a check on the text's length alone can't tell the two
  // apart.
  std::vector<std::uint8_t> large(33'554'433, ' ');
  const std::string header = "64x32";
  // The data still starts with an acceptable size, so the refusal can't come from the dimensions.
  std::copy(header.begin(), header.end(), large.begin());
  EXPECT_EQ(call({{"operation", "recognize"}, {"png", clipboard_core::base64_encode(large)}}),
            json({{"error", "系统操作失败：invalidImage"}}));
  // The image must be turned away before the recogniser gets it.
  EXPECT_TRUE(fake.recognizer.recognized.empty());
}

TEST_F(ServiceOperations, LanguagesInTheRecognisersOrder) {
  EXPECT_EQ(value("ocrLanguages"), json({{"value", json::array({"chi_sim", "eng"})}}));
  fake.recognizer.languages_failure =
      platform_services::system_failure(platform_services::ServicesCode::recognizerFailed, "没有已安装的模型");
  EXPECT_EQ(value("ocrLanguages"),
            json({{"error", "系统操作失败：Error Domain=QuillNestPlatform Code=11 \"没有已安装的模型\""}}));
}

// With `exists` 0 a missing key is created and stored; with 1 a missing key gives code 1, because
// a new key could not open data that already exists. Code 2 covers a stored key of the wrong
// length and an empty or null account. Other key store statuses come back unchanged.
TEST_F(ServiceOperations, KeyLoaderCodes) {
  std::uint8_t first[32] = {}, again[32] = {};
  ASSERT_EQ(qn_mac_load_key("directory-v1-a", 0, first), 0);
  EXPECT_EQ(first[0], 0x40) << "the fake's random bytes";
  // Asks with `exists` 1, so success proves that the first call stored its key and did not just
  // return random bytes.
  EXPECT_EQ(qn_mac_load_key("directory-v1-a", 1, again), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(first, first + 32), std::vector<std::uint8_t>(again, again + 32));

  // 16 bytes where 32 are needed; even with `exists` 0 the entry is refused, not replaced.
  fake.key_store.items["short"] = std::vector<std::uint8_t>(16, 1);
  struct Case {
    const char* account;
    std::int32_t exists;
    std::int32_t code;
  } cases[] = {{"directory-v1-b", 1, 1}, {"short", 0, 2}, {"", 0, 2}};
  for (const Case& c : cases) {
    // A marker in the first byte: a failed load must not write to the caller's buffer.
    std::uint8_t out[32] = {9};
    EXPECT_EQ(qn_mac_load_key(c.account, c.exists, out), c.code) << c.account;
    EXPECT_EQ(out[0], 9) << "the buffer is left alone";
  }
  EXPECT_EQ(fake.key_store.items.count("directory-v1-b"), 0u) << "nothing created for existing data";
  EXPECT_EQ(qn_mac_load_key(nullptr, 0, first), 2);
  // Left for the end, as it affects every later lookup. A locked store must not be taken for a
  // missing key, which would lead to a new one being created.
  fake.key_store.find_status = platform_services::kStatusLocked;
  EXPECT_EQ(qn_mac_load_key("directory-v1-c", 0, first), platform_services::kStatusLocked);
  EXPECT_EQ(fake.key_store.adds, 1) << "only the first key was ever stored";
}

// "paste" from a worker, with the main thread pumping hand-offs and letting pauses pass.
class PasteOperation : public ServiceOperations {
 protected:
  // The defaults match the state set by `reset`, so a plain `paste()` succeeds and a test
  // overrides just what it wants to be wrong.
  json paste(double launched = kLaunched, std::uint32_t sequence = 5) {
    auto reply = std::async(std::launch::async, [&] {
      return call({{"operation", "paste"}, {"pid", kTarget}, {"launched", launched}, {"sequence", sequence}});
    });
    // Waiting on the future directly would deadlock: the worker's hand-offs need this thread to
    // run them. The predicate also ends pending pauses, then polls the future with a zero timeout
    // so that it never blocks.
    fake.loop.pump_until([&] {
      fake.pauser.resume_all();
      return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    return reply.get();
  }

  // Looks for the log entry of `kTarget`; the 7 in the text has to follow that constant.
  bool keys_posted() const {
    return std::find(fake.desktop.log.begin(), fake.desktop.log.end(), "keys 7") != fake.desktop.log.end();
  }
};

// The log's order matters: keys sent before activation would go to the panel. Since activation
// brings the target forward at once, no pause is needed.
TEST_F(PasteOperation, PostsTheKeysOnceTheTargetIsInFront) {
  EXPECT_EQ(paste(), json({{"value", true}}));
  EXPECT_EQ(fake.desktop.log, (std::vector<std::string>{"activate 7", "keys 7"}));
  EXPECT_TRUE(fake.pauser.pauses.empty());
}

TEST_F(PasteOperation, WaitsOnTheMainLoopForTheTarget) {
  // Activation is accepted but has no immediate effect, so the paste has to wait and look again.
  // The target comes forward as the second pause ends, which gives exactly two pauses.
  fake.desktop.activation_brings_front = false;
  fake.pauser.before_resume = [&](int n) {
    if (n == 2) fake.desktop.front = kTarget;
  };
  EXPECT_EQ(paste(), json({{"value", true}}));
  EXPECT_EQ(fake.pauser.pauses.size(), 2u);
  EXPECT_TRUE(keys_posted());
}

// Each case breaks one condition of an otherwise successful paste, and in none of them may the
// keys be logged. The change count of 6, for example, no longer matches the 5 in the request.
TEST_F(PasteOperation, FailuresReadAsTheirSentences) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeSystem&)> setup;
    const char* error;
    // Placed last with a default so that just the launch time case has to give it. There 3.000001
    // is refused, so the time is compared without a tolerance of that size and has to survive the
    // JSON round trip.
    double launched = kLaunched;
  } cases[] = {
      {"no key events", [](auto& f) { f.desktop.keys_allowed = false; },
       "当前桌面不支持模拟按键（需要 X11 的 XTEST 扩展），请手动按 Ctrl+V 粘贴"},
      {"launch time a microsecond off", [](auto&) {}, "原应用已退出，请在目标应用手动粘贴", kLaunched + 1e-6},
      {"target gone", [](auto& f) { f.desktop.processes.erase(kTarget); }, "原应用已退出，请在目标应用手动粘贴"},
      {"clipboard changed", [](auto& f) { f.pasteboard.set_change_count(6); }, "剪贴板已变化，请重新选择记录后粘贴"},
      {"a third application in front", [](auto& f) { f.desktop.front = 9; }, "无法恢复原应用焦点，请手动粘贴"},
      {"activation refused", [](auto& f) { f.desktop.activation_accepted = false; }, "无法恢复原应用焦点，请手动粘贴"},
      {"no events", [](auto& f) { f.desktop.post_failure = platform_services::PasteError::eventCreationFailed; },
       "系统操作失败：eventCreationFailed"},
  };
  for (const Case& c : cases) {
    // Runs before the setup, otherwise a failure from the previous case could hide the one being
    // tested.
    reset();
    c.setup(fake);
    EXPECT_EQ(paste(c.launched), json({{"error", c.error}})) << c.name;
    EXPECT_FALSE(keys_posted()) << c.name;
  }
}

// The failure still has to travel back through the worker, so the pumping in `paste` must end
// although there is no desktop to act on.
TEST_F(PasteOperation, WithoutADesktopNothingIsTried) {
  fake.has_desktop = false;
  const std::string error = paste().value("error", "");
  EXPECT_EQ(error.rfind("系统操作失败：Error Domain=QuillNestPlatform Code=3", 0), 0u) << error;
}

}  // namespace
