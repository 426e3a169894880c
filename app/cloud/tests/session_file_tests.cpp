// The encrypted session file on a real file system: the independent vectors, the reader's
// refusals (which never touch the file), and the writer's safe replacement.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cloud/session_file.hpp"
#include "quill_nest/build_constants.hpp"
#include "vectors.hpp"

namespace cloud {
namespace {

namespace fs = std::filesystem;
using test::from_hex;
using test::vectors;

// Owns a new directory for one test and deletes it with its contents on destruction, so leftover
// temporary files and links go too.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; path_ takes it only after that.
    std::string pattern = (fs::temp_directory_path() / "qn-session-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are written out
  // before the caller goes on. Existing content is truncated.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The fixed-size span does not check the length: hex must give at least 32 bytes, that is 64
// digits, and bytes beyond the 32nd are ignored.
Key32 key_of(const std::string& hex) {
  const auto bytes = from_hex(hex);
  return Key32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// A key source that remembers how it was asked.
struct Keys {
  Key32 key;
  // One entry per call, in order: a read asks with true, because the file already exists, and a
  // write asks with false.
  std::vector<bool> asked;
  // When set, the call is still recorded in asked but fails with this text.
  std::optional<std::string> error;

  SessionKeySource source() {
    // The lambda holds a pointer to this object, so the Keys must outlive the source, and a later
    // change to key or error affects sources already handed out.
    return [this](bool exists) -> clipboard_core::Result<Key32> {
      asked.push_back(exists);
      if (error) return clipboard_core::fail(*error);
      return key;
    };
  }
};

// The result is dereferenced unchecked, so the JSON must be a valid secrets object.
Secrets secrets_of(const nlohmann::json& json) { return *parse_secrets(json.dump()); }

class SessionFileTest : public ::testing::Test {
 protected:
  const nlohmann::json& vector(std::size_t index = 0) const { return vectors()["sessionFiles"][index]; }
  std::string label() const { return vectors()["labels"]["sessionAad"]; }
  Keys vector_keys() const { return Keys{key_of(vector()["keyHex"]), {}, std::nullopt}; }
  fs::path session() const { return dir_.path() / "cloud-session.keychain"; }
  // The writer's working file, beside the session file. Tests look here for leftovers or plant
  // something in its place.
  fs::path temporary() const { return dir_.path() / "cloud-session.tmp"; }

  TempDir dir_;
};

// Checks both directions against fixed bytes: decoding must give the listed secrets, and encoding
// them with the same key, label and nonce must reproduce the file exactly.
TEST_F(SessionFileTest, EveryVectorDecodesAndEncodesWithItsNonce) {
  for (const auto& v : vectors()["sessionFiles"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    Keys keys{key_of(v["keyHex"]), {}, std::nullopt};
    const auto file = from_hex(v["fileHex"].get<std::string>());
    write_bytes(session(), file);
    auto read = read_session_file(session(), keys.source(), v["label"].get<std::string>());
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, secrets_of(v["secrets"]));

    // With the input gone, the bytes compared below can only come from the writer.
    fs::remove(session());
    ASSERT_TRUE(write_session_file(session(), *read, keys.source(), v["label"].get<std::string>(),
                                   test::fixed_random(from_hex(v["nonceHex"].get<std::string>())))
                    .ok());
    EXPECT_EQ(read_bytes(session()), file);
    // One read, then one write, each asking for the key once.
    EXPECT_EQ(keys.asked, (std::vector<bool>{true, false}));
  }
}

struct Refusal {
  const char* name;
  // Takes the valid file by value, so each case can alter its own copy and return it.
  std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> damage;
  bool other_key;
  std::string error;
  // Empty means the file is refused before the key source is called; {true} means the refusal
  // comes after one request for the key.
  std::vector<bool> asked;
};

class SessionFileRefusalTest : public SessionFileTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SessionFileRefusalTest, GivesItsSentenceAndLeavesTheFileAlone) {
  const auto file = GetParam().damage(from_hex(vector()["fileHex"].get<std::string>()));
  write_bytes(session(), file);
  // The modification time, compared to the nanosecond, would also reveal a rewrite with identical
  // bytes, which the content check cannot see.
  struct stat before {};
  ASSERT_EQ(::stat(session().c_str(), &before), 0);
  Keys keys = vector_keys();
  // 64 digits make 32 bytes of 0xee, a well-formed key that did not encrypt this file.
  if (GetParam().other_key) keys.key = key_of(std::string(64, 'e'));

  auto read = read_session_file(session(), keys.source(), label());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), GetParam().error);
  EXPECT_EQ(keys.asked, GetParam().asked);
  EXPECT_EQ(read_bytes(session()), file);
  struct stat after {};
  ASSERT_EQ(::stat(session().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

const std::string kFormat = "云端会话格式不是系统密钥环保护格式，请在这台电脑上重新登录";
const std::string kDecrypt = "云端会话无法解密，原会话已保留";

// The first four cases fail on length or magic and never ask for the key. Length is tested at its
// edges: 35 bytes is refused as a format error, while 36 gets as far as decryption; 1,048,577
// bytes is one over the limit. A flipped bit or another key gives the decryption sentence. The
// lambdas use the comma operator to change f and then return it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFileRefusalTest,
    ::testing::Values(Refusal{"ThirtyFiveBytes", [](auto f) { return f.resize(35), f; }, false, kFormat, {}},
                      Refusal{"OtherMagic", [](auto f) { return f[7] = '2', f; }, false, kFormat, {}},
                      Refusal{"Empty", [](auto) { return std::vector<std::uint8_t>{}; }, false, kFormat, {}},
                      Refusal{"OverOneMebibyte", [](auto f) { return f.resize((1 << 20) + 1), f; }, false, kFormat, {}},
                      Refusal{
                          "ThirtySixBytesReachTheKey", [](auto f) { return f.resize(36), f; }, false, kDecrypt, {true}},
                      Refusal{"FlippedCiphertextBit", [](auto f) { return f[25] ^= 0x10, f; }, false, kDecrypt, {true}},
                      Refusal{"FlippedNonceBit", [](auto f) { return f[9] ^= 0x01, f; }, false, kDecrypt, {true}},
                      Refusal{"AnotherKey", [](auto f) { return f; }, true, kDecrypt, {true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFileTest, ReaderPassesOnTheKeySourceAndSystemErrors) {
  write_bytes(session(), from_hex(vector()["fileHex"].get<std::string>()));
  Keys keys = vector_keys();
  keys.error = "无法读取云端会话的系统密钥环密钥（状态 1），未覆盖原会话";
  EXPECT_EQ(read_session_file(session(), keys.source(), label()).message(), *keys.error);

  Keys fine = vector_keys();
  // The file is opened before the key is requested, so a missing file gives the system's own
  // message.
  EXPECT_EQ(read_session_file(dir_.path() / "absent.keychain", fine.source(), label()).message(),
            "No such file or directory");
  // A link in the file's place is not followed.
  fs::create_symlink(session(), dir_.path() / "link.keychain");
  // The link points to a valid session file, so following it would have succeeded.
  EXPECT_EQ(read_session_file(dir_.path() / "link.keychain", fine.source(), label()).message(),
            "Too many levels of symbolic links");
  EXPECT_TRUE(fine.asked.empty());
}

// A mask of 0 removes no permission bits, so owner-only access must come from the mode the writer
// sets itself. The second round also replaces the file left by the first.
TEST_F(SessionFileTest, WrittenFileIsOwnerOnlyUnderAnyUmask) {
  const Secrets secrets = secrets_of(vector()["secrets"]);
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    // The umask belongs to the whole process, so it is restored straight after the write, before
    // an assertion can leave the test.
    const mode_t previous = ::umask(mask);
    Keys keys = vector_keys();
    const auto written = write_session_file(session(), secrets, keys.source(), label(), system_random);
    ::umask(previous);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(fs::status(session()).permissions(), fs::perms::owner_read | fs::perms::owner_write) << mask;
    EXPECT_EQ(keys.asked, std::vector<bool>{false});
    EXPECT_FALSE(fs::exists(temporary()));
    auto read = read_session_file(session(), keys.source(), label());
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, secrets);
  }
}

// If the writer reused what it finds at the temporary path, the session file would inherit the
// wider permissions, or the write would go through the link into its target.
TEST_F(SessionFileTest, StaleTemporaryFileAndLinkAreReplacedNotReused) {
  const Secrets secrets = secrets_of(vector()["secrets"]);
  write_bytes(temporary(), {1, 2, 3});
  fs::permissions(temporary(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  Keys keys = vector_keys();
  ASSERT_TRUE(write_session_file(session(), secrets, keys.source(), label(), system_random).ok());
  EXPECT_EQ(fs::status(session()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The first write has moved the temporary file away, which frees the path for a link.
  const fs::path target = dir_.path() / "target";
  write_bytes(target, {9, 9});
  fs::create_symlink(target, temporary());
  ASSERT_TRUE(write_session_file(session(), secrets, keys.source(), label(), system_random).ok());
  EXPECT_EQ(read_bytes(target), (std::vector<std::uint8_t>{9, 9}));
  EXPECT_FALSE(fs::is_symlink(session()));
  EXPECT_TRUE(read_session_file(session(), keys.source(), label()).ok());
}

// The failure comes at the last step, so the finished temporary file stays behind and the
// directory is untouched.
TEST_F(SessionFileTest, DirectoryInTheSessionsPlaceCannotBeReplaced) {
  fs::create_directory(session());
  Keys keys = vector_keys();
  EXPECT_EQ(
      write_session_file(session(), secrets_of(vector()["secrets"]), keys.source(), label(), system_random).message(),
      "无法保存安全会话");
  EXPECT_TRUE(fs::is_regular_file(temporary()));
  EXPECT_TRUE(fs::is_directory(session()));
}

// Each failure here comes before the replacement, so the old session keeps its bytes and no
// temporary file remains beside it.
TEST_F(SessionFileTest, WriterReportsKeyRandomAndSystemFailuresAndKeepsTheOldFile) {
  const Secrets secrets = secrets_of(vector()["secrets"]);
  const auto old = from_hex(vector()["fileHex"].get<std::string>());
  write_bytes(session(), old);

  Keys refused = vector_keys();
  refused.error = "无法读取云端会话的系统密钥环密钥（状态 1），未覆盖原会话";
  EXPECT_EQ(write_session_file(session(), secrets, refused.source(), label(), system_random).message(), *refused.error);
  Keys keys = vector_keys();
  EXPECT_EQ(write_session_file(session(), secrets, keys.source(), label(), test::failing_random()).message(),
            "系统随机数不可用");
  // The parent directory does not exist, so the system error is passed on unchanged.
  EXPECT_EQ(write_session_file(dir_.path() / "missing" / "cloud-session.keychain", secrets, keys.source(), label(),
                               system_random)
                .message(),
            "No such file or directory");
  EXPECT_EQ(read_bytes(session()), old);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(SessionFileTest, PublicFormsUseTheBuildLabel) {
  const Secrets secrets = secrets_of(vector()["secrets"]);
  Keys keys = vector_keys();
  ASSERT_TRUE(write_session_file(session(), secrets, keys.source()).ok());
  // Reading with the label spelled out shows which one the short form of the writer used.
  auto explicit_form = read_session_file(session(), keys.source(), quill_nest::build::kSessionAadLabel);
  ASSERT_TRUE(explicit_form.ok()) << explicit_form.message();
  EXPECT_EQ(*explicit_form, secrets);
  auto public_form = read_session_file(session(), keys.source());
  ASSERT_TRUE(public_form.ok()) << public_form.message();
  // The label is bound into the encryption, so the vectors' different label fails with the same
  // sentence as a wrong key.
  EXPECT_EQ(read_session_file(session(), keys.source(), label()).message(), kDecrypt);
}

}  // namespace
}  // namespace cloud
