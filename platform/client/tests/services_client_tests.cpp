// The keychain, paste, recognition, login-item and device clients against scripted replies:
// the requests they send, the checks that stop them before any request, and how they read
// replies and failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/clock.hpp"
#include "platform/host.hpp"
#include "platform/keychain.hpp"
#include "platform/paste.hpp"
#include "platform/recognition.hpp"
#include "stub_bridge.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Resets the stub before each test. A reply stays in place until it is replaced, so one reply can
// answer several calls.
class ServicesClient : public ::testing::Test {
 protected:
  void SetUp() override { stub::reset(); }

  // Parses a recorded request, so comparisons do not depend on its text. A missing request makes
  // at() throw and the test fail.
  json sent(std::size_t i = 0) const { return json::parse(stub::requests.at(i)); }
};

// Adds a real directory and a symbolic link to it, for checking that a key belongs to the
// directory and not to the path used to reach it.
class KeyClient : public ServicesClient {
 protected:
  void SetUp() override {
    ServicesClient::SetUp();
    // The process number keeps test programs running at the same time apart, and remove_all clears
    // whatever an earlier run with the same number left.
    dir_ = fs::temp_directory_path() / ("qn-key-client-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// Both paths must lead to one account, or opening the same database through a link would ask for a
// different key.
TEST_F(KeyClient, DatabaseKeyAsksForTheDirectorysAccount) {
  stub::load_key_code = 0;
  stub::load_key_fill = 0xab;
  auto key = platform::load_database_key(dir_ / "link");
  ASSERT_TRUE(key) << key.message();
  // Index 31 is the last of the first 32 bytes, so the fill has to reach that far into the key.
  EXPECT_EQ(key->bytes()[31], 0xab);
  ASSERT_TRUE(platform::load_database_key(dir_ / "real"));
  ASSERT_EQ(stub::key_requests.size(), 2u);
  EXPECT_EQ(stub::key_requests[0].account, stub::key_requests[1].account) << "a link maps to its target's key";
  EXPECT_EQ(stub::key_requests[0].account.rfind("directory-v1-", 0), 0u);
  // The prefix "directory-v1-" is 13 characters, which leaves 64 for the part that tells
  // directories apart.
  EXPECT_EQ(stub::key_requests[0].account.size(), 77u);
  EXPECT_EQ(stub::key_requests[0].exists, 0);

  // A file of this name in the directory turns exists from 0 to 1, even when the directory is
  // reached through the link. The flag tells the key store that data already depends on a key.
  std::ofstream(dir_ / "real" / "history.sqlite3") << "sealed";
  ASSERT_TRUE(platform::load_database_key(dir_ / "link"));
  EXPECT_EQ(stub::key_requests.back().exists, 1);
}

// For the database key, code 1 has a sentence of its own and other codes are quoted in a general
// one. The wrapping key uses one sentence for all three, with the code filled in.
TEST_F(KeyClient, SentencesPerCode) {
  struct Case {
    std::int32_t code;
    const char* database;
    const char* wrapping;
  } cases[] = {
      {1, "已有数据库缺少对应的密钥环密钥，已拒绝创建替代密钥",
       "无法读取云端会话的系统密钥环密钥（状态 1），未覆盖原会话"},
      {2, "无法访问系统密钥环（状态 2），请解锁密钥环后重试",
       "无法读取云端会话的系统密钥环密钥（状态 2），未覆盖原会话"},
      {-25308, "无法访问系统密钥环（状态 -25308），请解锁密钥环后重试",
       "无法读取云端会话的系统密钥环密钥（状态 -25308），未覆盖原会话"},
  };
  for (const Case& c : cases) {
    stub::load_key_code = c.code;
    EXPECT_EQ(platform::load_database_key(dir_ / "real").message(), c.database) << c.code;
    EXPECT_EQ(platform::sync_wrapping_key(true).message(), c.wrapping) << c.code;
  }
  // The wrapping key has a fixed account name, and the true passed to sync_wrapping_key arrives as
  // exists.
  EXPECT_EQ(stub::key_requests.back().account, "sync-session-wrapping-v1");
  EXPECT_EQ(stub::key_requests.back().exists, 1);
}

// The directory has to be found before its account can be named. When it is absent the system's
// own error text is returned and the key store is not asked, so no key comes about for a path that
// does not exist.
TEST_F(KeyClient, AMissingDirectoryIsNeverAskedFor) {
  auto key = platform::load_database_key(dir_ / "absent");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.message(), "No such file or directory");
  EXPECT_TRUE(stub::key_requests.empty());
}

// A target needs a positive process number and a launch time other than zero. The first three
// cases give a count, so the target alone stops them; the last has a good target but no count, and
// gets the sentence about a changed clipboard.
TEST_F(ServicesClient, PasteStopsBeforeAnyRequest) {
  struct Case {
    platform::PasteTarget target;
    std::optional<std::uint32_t> expected;
    const char* error;
  } cases[] = {
      {{0, 5.0}, 1u, "无法确定原应用，请手动按 Ctrl+V 粘贴"},
      {{7, 0.0}, 1u, "无法确定原应用，请手动按 Ctrl+V 粘贴"},
      {{-3, 5.0}, 1u, "无法确定原应用，请手动按 Ctrl+V 粘贴"},
      {{7, 5.0}, std::nullopt, "剪贴板已变化，请重新选择记录"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::paste(c.target, c.expected).message(), c.error);
  EXPECT_EQ(stub::calls, 0);
}

// The largest 32-bit count must appear unsigned in the request, not as -1. Two calls with a reply
// each give two releases, the failed paste included.
TEST_F(ServicesClient, PasteSendsTheTargetAndPassesSentencesOn) {
  stub::reply = R"({"value":true})";
  EXPECT_TRUE(platform::paste({7, 1.5}, 4294967295u));
  EXPECT_EQ(stub::requests.at(0), R"({"launched":1.5,"operation":"paste","pid":7,"sequence":4294967295})");
  stub::reply = R"({"error":"无法恢复原应用焦点，请手动粘贴"})";
  EXPECT_EQ(platform::paste({7, 1.5}, 1u).message(), "无法恢复原应用焦点，请手动粘贴");
  EXPECT_EQ(stub::frees, 2);
}

// current_target has no way to report an error, so a failed call, a null and a malformed target
// all give the default target. Extra fields are ignored and a whole launch time of 2 is read as
// 2.0. A process number of 2147483648 is one past the signed 32-bit range and is refused, as is
// 7.5.
TEST_F(ServicesClient, CurrentTargetIsEmptyOnAnyFailure) {
  struct Case {
    std::optional<std::string> reply;
    platform::PasteTarget target;
  } cases[] = {
      {R"({"value":{"pid":7,"launched":1.5,"other":1}})", {7, 1.5}},
      {R"({"value":{"pid":7,"launched":2}})", {7, 2.0}},
      {R"({"value":null})", {}},
      {std::nullopt, {}},
      {R"({"error":"系统操作失败：x"})", {}},
      {R"({})", {}},
      {R"({"value":{"pid":7}})", {}},
      {R"({"value":{"pid":2147483648,"launched":1}})", {}},
      {R"({"value":{"pid":7.5,"launched":1}})", {}},
      {R"({"value":{"pid":7,"launched":"1"}})", {}},
      {R"({"value":[7,1]})", {}},
  };
  for (const Case& c : cases) {
    stub::reply = c.reply;
    EXPECT_EQ(platform::current_target(), c.target) << c.reply.value_or("<null>");
  }
  EXPECT_EQ(stub::requests.at(0), R"({"operation":"target"})");
}

// Just an explicit false gives false. The number 0 is not a boolean, so it counts as a failed call
// and gives true.
TEST_F(ServicesClient, ForegroundIsTrueWhenTheCallFails) {
  struct Case {
    std::optional<std::string> reply;
    bool owns;
  } cases[] = {
      {R"({"value":false})", false}, {R"({"value":true})", true}, {R"({"error":"系统操作失败：x"})", true},
      {std::nullopt, true},          {R"({"value":0})", true},
  };
  for (const Case& c : cases) {
    stub::reply = c.reply;
    EXPECT_EQ(platform::owns_foreground(), c.owns) << c.reply.value_or("<null>");
  }
}

TEST_F(ServicesClient, RecognitionRequestAndImageLimit) {
  stub::reply = R"({"value":{"text":"Hello","language":"auto"}})";
  // Taken before the call so that recognized_at, which the reply does not carry, can be held
  // between two readings of the clock.
  const std::int64_t before = clipboard_core::system_clock().now_ms();
  auto result = platform::recognize_image(std::vector<std::uint8_t>{1, 2, 3}, std::string());
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(sent(), json({{"language", nullptr}, {"operation", "recognize"}, {"png", "AQID"}}))
      << "an empty tag is automatic";
  // The reply has no version either; the client fills in 2.
  EXPECT_EQ(result->engine_version, 2u);
  EXPECT_EQ(result->text, "Hello");
  EXPECT_EQ(result->language, "auto");
  EXPECT_GE(result->recognized_at, before);
  EXPECT_LE(result->recognized_at, clipboard_core::system_clock().now_ms());

  ASSERT_TRUE(platform::recognize_image(std::vector<std::uint8_t>{1}, std::string("eng")));
  EXPECT_EQ(sent(1)["language"], "eng");

  // 33,554,432 bytes is 32 MiB. The limit is on the image itself, as its base64 form in the
  // request is about a third longer.
  ASSERT_TRUE(platform::recognize_image(std::vector<std::uint8_t>(33'554'432, 0), std::nullopt));
  EXPECT_EQ(stub::calls, 3) << "exactly 32 MiB is sent";
  EXPECT_EQ(platform::recognize_image(std::vector<std::uint8_t>(33'554'433, 0), std::nullopt).message(),
            "OCR 图片超过大小限制");
  EXPECT_EQ(stub::calls, 3) << "one byte more is not";
}

// Empty text is a valid result, for an image without any, but a missing language is not. The
// bridge's sentence comes through with its quotes unescaped. Text one byte over 1 MiB is refused
// although the reply is well formed.
TEST_F(ServicesClient, RecognitionReplies) {
  struct Case {
    std::optional<std::string> reply;
    const char* error;  // null: recognised
  } cases[] = {
      {R"({"value":{"text":"","language":"eng","extra":1}})", nullptr},
      {R"({"value":{"text":"x"}})", "系统响应格式错误"},
      {R"({"value":"x"})", "系统响应格式错误"},
      {R"x({"error":"系统操作失败：unsupportedLanguage(\"ENG\")"})x", "系统操作失败：unsupportedLanguage(\"ENG\")"},
      {std::nullopt, "系统接口未返回结果"},
      {R"({})", "系统响应缺少结果"},
      {"{\"value\":{\"text\":\"" + std::string(1'048'577, 'a') + "\",\"language\":\"auto\"}}",
       "OCR 结果超过文字大小限制"},
  };
  for (const Case& c : cases) {
    stub::reply = c.reply;
    auto result = platform::recognize_image(std::vector<std::uint8_t>{1}, std::nullopt);
    // Cut to 60 characters because one of the replies is over 1 MiB long.
    const std::string label = c.reply.value_or("<null>").substr(0, 60);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << label << ": " << result.message();
    } else {
      EXPECT_EQ(result.message(), c.error) << label;
    }
  }
}

// The reply is a plain list of tags, and each tag serves as both fields of its OcrLanguage. One
// element that is not a string fails the whole list instead of being skipped.
TEST_F(ServicesClient, LanguagesAreTheirOwnNames) {
  stub::reply = R"({"value":["chi_sim","eng"]})";
  auto languages = platform::ocr_languages();
  ASSERT_TRUE(languages) << languages.message();
  EXPECT_EQ(*languages, (std::vector<platform::OcrLanguage>{{"chi_sim", "chi_sim"}, {"eng", "eng"}}));
  EXPECT_EQ(stub::requests.at(0), R"({"operation":"ocrLanguages"})");
  for (const char* reply : {R"({"value":["eng",1]})", R"({"value":"eng"})"}) {
    stub::reply = reply;
    EXPECT_EQ(platform::ocr_languages().message(), "系统响应格式错误") << reply;
  }
}

TEST_F(ServicesClient, AutostartAndDevice) {
  stub::reply = R"({"value":true})";
  // The true in the reply confirms the switch and is not the new state, so turning the login item
  // off succeeds with it as well.
  EXPECT_TRUE(platform::set_autostart(false));
  EXPECT_EQ(stub::requests.at(0), R"({"enabled":false,"operation":"setAutostart"})");
  EXPECT_EQ(*platform::get_autostart(), true);
  EXPECT_EQ(stub::requests.at(1), R"({"operation":"getAutostart"})");
  stub::reply = R"({"error":"请在系统的开机启动设置中允许 Quill Nest"})";
  // Both calls pass the bridge's sentence on word for word, so the user sees what to change in the
  // system settings.
  EXPECT_EQ(platform::set_autostart(true).message(), "请在系统的开机启动设置中允许 Quill Nest");
  EXPECT_EQ(platform::get_autostart().message(), "请在系统的开机启动设置中允许 Quill Nest");

  stub::reply = R"({"value":"书房的电脑"})";
  EXPECT_EQ(platform::device_name(), "书房的电脑");
  // device_name returns plain text, not a result. An error, a value of the wrong type and a null
  // reply all give the same fallback name, while system_version below keeps its result type.
  for (std::optional<std::string> reply :
       {std::optional<std::string>(R"({"error":"系统操作失败：x"})"), std::optional<std::string>(R"({"value":5})"),
        std::optional<std::string>()}) {
    stub::reply = reply;
    EXPECT_EQ(platform::device_name(), "这台电脑");
  }
  stub::reply = R"({"value":"Linux 6.1.0"})";
  EXPECT_EQ(*platform::system_version(), "Linux 6.1.0");
  EXPECT_EQ(stub::requests.back(), R"({"operation":"systemVersion"})");
}

}  // namespace
