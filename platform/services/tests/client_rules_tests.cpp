/*
 * Pins the client's rules around its system calls: the checks before a request, the JSON it sends,
 * how it reads replies and the sentences it shows. Most cases work on plain values; those for the
 * database account and file use a temporary directory. Replies are tried both well formed and
 * broken, because a bad one must end in a fixed fallback or error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "clipboard_core/hex.hpp"
#include "platform_services/client_rules.hpp"

namespace platform_services::client_rules {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty directory and removes it afterwards.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qn-services-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and is
    // copied to root_ only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// For the database key, code 1 has a sentence of its own and the other codes tried are inserted
// into a shared one. For the wrapping key, code 1 is inserted like the rest.
TEST(KeychainSentences, OnePerCode) {
  EXPECT_EQ(database_key_sentence(1), "已有数据库缺少对应的密钥环密钥，已拒绝创建替代密钥");
  EXPECT_EQ(database_key_sentence(2), "无法访问系统密钥环（状态 2），请解锁密钥环后重试");
  EXPECT_EQ(database_key_sentence(-25308), "无法访问系统密钥环（状态 -25308），请解锁密钥环后重试");
  EXPECT_EQ(wrapping_key_sentence(1), "无法读取云端会话的系统密钥环密钥（状态 1），未覆盖原会话");
  EXPECT_EQ(wrapping_key_sentence(-25291), "无法读取云端会话的系统密钥环密钥（状态 -25291），未覆盖原会话");
}

using DatabaseAccount = TempDir;

TEST_F(DatabaseAccount, IsTheDigestOfTheCanonicalPath) {
  fs::create_directories(root_ / "data");
  fs::create_symlink(root_ / "data", root_ / "link");
  const std::string canonical = fs::canonical(root_ / "data").string();

  auto direct = database_account((root_ / "data").string());
  auto linked = database_account((root_ / "link").string());
  // This spelling leaves data, comes back through the link and ends in a dot, yet resolves to the
  // same directory.
  auto dotted = database_account((root_ / "data" / ".." / "link" / ".").string());
  ASSERT_TRUE(direct && linked && dotted);
  EXPECT_EQ(*direct, *linked);
  EXPECT_EQ(*direct, *dotted);
  EXPECT_EQ(*direct, database_account_for(canonical));
  // The prefix has 13 characters and the hex digest 64, which makes 77.
  EXPECT_EQ(direct->size(), 77u);
  EXPECT_EQ(direct->substr(0, 13), "directory-v1-");
  EXPECT_TRUE(clipboard_core::is_lower_hex(direct->substr(13), 64));

  fs::create_directories(root_ / "other");
  EXPECT_NE(*database_account((root_ / "other").string()), *direct);

  // A path that does not exist cannot be resolved, so there is an error instead of an account for
  // it.
  auto missing = database_account((root_ / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "No such file or directory");
}

// A fixed digest catches a change of prefix or hash input, which the comparisons above would miss
// if both functions changed together. A changed account name would no longer match one stored
// earlier.
TEST(DatabaseAccountVector, KnownDigest) {
  // SHA-256("/tmp/x") from sha256sum.
  EXPECT_EQ(database_account_for("/tmp/x"),
            "directory-v1-2e56aa36f538b33b48f37ef51e54ddb5cb9c7935e65c296b7494a17e8dff2a12");
}

using DatabaseFile = TempDir;

// Only a clear absence gives false; an error while looking counts as existing, so that an
// unreadable database is not taken for a missing one.
TEST_F(DatabaseFile, ExistenceFailsClosed) {
  const std::string dir = root_.string();
  EXPECT_FALSE(database_exists(dir)) << "no file";
  EXPECT_FALSE(database_exists((root_ / "absent").string())) << "no directory";

  std::ofstream(root_ / "plain");
  EXPECT_FALSE(database_exists((root_ / "plain").string())) << "not a directory";

  // The relative target is the link's own name, so following it never ends.
  fs::create_symlink("history.sqlite3", root_ / "history.sqlite3");
  EXPECT_TRUE(database_exists(dir)) << "a link loop is an error, not an absence";
  fs::remove(root_ / "history.sqlite3");

  // The link itself exists, but the check follows it and finds no file.
  fs::create_symlink(root_ / "nowhere", root_ / "history.sqlite3");
  EXPECT_FALSE(database_exists(dir)) << "a dangling link: nothing there";
  fs::remove(root_ / "history.sqlite3");

  // One byte is enough: the file's presence counts, not whether it is a valid database.
  std::ofstream(root_ / "history.sqlite3") << "x";
  EXPECT_TRUE(database_exists(dir));
}

TEST(PastePrecheck, StopsWithoutARequest) {
  const std::string no_target = "无法确定原应用，请手动按 Ctrl+V 粘贴";
  const std::string no_count = "剪贴板已变化，请重新选择记录";
  // Both the process id and the launch time must be above zero; with either one out of range the
  // count is not considered.
  EXPECT_EQ(paste_precheck({0, 12.5}, 3u), no_target);
  EXPECT_EQ(paste_precheck({4, 0.0}, 3u), no_target);
  EXPECT_EQ(paste_precheck({-4, 12.5}, 3u), no_target);
  EXPECT_EQ(paste_precheck({4, -1.0}, 3u), no_target);
  EXPECT_EQ(paste_precheck({0, 0.0}, std::nullopt), no_target) << "the target is checked first";
  EXPECT_EQ(paste_precheck({4, 12.5}, std::nullopt), no_count);
  // Zero is a valid count; only a missing one stops the paste.
  EXPECT_EQ(paste_precheck({4, 12.5}, 0u), std::nullopt);

  EXPECT_EQ(paste_request({4, 12.5}, 9u),
            (nlohmann::json{{"operation", "paste"}, {"pid", 4}, {"launched", 12.5}, {"sequence", 9}}));
}

TEST(TargetReply, AnythingButAWellFormedTargetIsTheEmptyOne) {
  struct Case {
    const char* reply;
    PasteTarget target;
  };
  // Extra keys are ignored and a whole number such as 3 is accepted as a launch time. The id must
  // be an integer that fits 32 signed bits: 2147483648 is one too many, while -2147483648 just
  // fits. Strings are not converted.
  const Case cases[] = {
      {R"({"pid": 42, "launched": 1700000000.5})", {42, 1700000000.5}},
      {R"({"pid": 42, "launched": 3, "extra": true})", {42, 3.0}},
      {"null", {}},
      {R"({"pid": 42})", {}},
      {R"({"launched": 1.5})", {}},
      {R"({"pid": "42", "launched": 1.5})", {}},
      {R"({"pid": 4.5, "launched": 1.5})", {}},
      {R"({"pid": 2147483648, "launched": 1.5})", {}},
      {R"({"pid": -2147483648, "launched": 1.5})", {-2147483648, 1.5}},
      {R"({"pid": 42, "launched": "1.5"})", {}},
      {R"([42, 1.5])", {}},
  };
  for (const Case& c : cases) {
    nlohmann::json value = nlohmann::json::parse(c.reply);
    EXPECT_EQ(read_target_reply(&value), c.target) << c.reply;
  }
  // A null pointer stands for a call that gave no reply.
  EXPECT_EQ(read_target_reply(nullptr), PasteTarget{}) << "a failed call";
}

// When the answer is unknown, the application is taken to be in front.
TEST(ForegroundReply, TrueWhenTheCallFails) {
  EXPECT_TRUE(read_foreground_reply(clipboard_core::fail("系统接口未返回结果")));
  EXPECT_FALSE(read_foreground_reply(false));
  EXPECT_TRUE(read_foreground_reply(true));
}

TEST(RecognizeRules, SizeLimitAndRequest) {
  // The limit is 32 * 1024 * 1024 bytes and is itself still allowed.
  EXPECT_EQ(recognize_precheck(33'554'432), std::nullopt);
  EXPECT_EQ(recognize_precheck(33'554'433), "OCR 图片超过大小限制");

  // Four bytes make one full base64 group and one left-over byte, hence the two padding signs in
  // the expected text.
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  EXPECT_EQ(recognize_request(png, std::nullopt),
            (nlohmann::json{{"operation", "recognize"}, {"png", "iVBORw=="}, {"language", nullptr}}));
  EXPECT_EQ(recognize_request(png, std::string()).at("language"), nullptr) << "an empty tag means automatic";
  EXPECT_EQ(recognize_request(png, std::string("eng")).at("language"), "eng");
}

TEST(RecognizeRules, ReplyShapeAndTextLimit) {
  // The unknown key is ignored, and the number given as second argument comes back as the last
  // field.
  auto ok = read_recognize_reply({{"text", "你好"}, {"language", "auto"}, {"more", 1}}, 1234);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (clipboard_core::OcrText{2, "你好", "auto", 1234}));

  // The limit is 1024 * 1024. Each letter here is one byte, so these cases do not tell bytes from
  // characters.
  auto at_limit = read_recognize_reply({{"text", std::string(1'048'576, 'a')}, {"language", "eng"}}, 1);
  EXPECT_TRUE(at_limit);
  auto over = read_recognize_reply({{"text", std::string(1'048'577, 'a')}, {"language", "eng"}}, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.message(), "OCR 结果超过文字大小限制");

  // A missing key, a wrong type and a reply that is no object share one message.
  for (const char* bad :
       {R"({"text": "a"})", R"({"language": "eng"})", R"({"text": 1, "language": "eng"})", R"("text")", "null"}) {
    auto result = read_recognize_reply(nlohmann::json::parse(bad), 1);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.message(), "系统响应格式错误") << bad;
  }
}

TEST(LanguagesReply, TagAndNameAreTheSame) {
  auto languages = read_languages_reply(nlohmann::json::array({"chi_sim", "eng"}));
  ASSERT_TRUE(languages);
  EXPECT_EQ(*languages, (std::vector<OcrLanguage>{{"chi_sim", "chi_sim"}, {"eng", "eng"}}));
  // One entry that is not a string spoils the whole list; it is not skipped.
  EXPECT_FALSE(read_languages_reply(nlohmann::json::array({"eng", 1})));
  EXPECT_FALSE(read_languages_reply(nlohmann::json::object()));
}

// The device name is only for show here, so a failure gives a generic name and its message is
// dropped.
TEST(DeviceReply, FallsBackOnAnyFailure) {
  EXPECT_EQ(read_device_reply(std::string("书房的电脑")), "书房的电脑");
  EXPECT_EQ(read_device_reply(clipboard_core::fail("系统操作失败：x")), "这台电脑");
}

}  // namespace
}  // namespace platform_services::client_rules
