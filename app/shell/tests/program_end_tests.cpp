// The real program inside the private desktop session (scripts/desktop-session.sh), each run
// with a data directory of its own: every orderly end leaves a history file that holds every
// record by itself, and the run command's demo photographs a panel that shows its records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "clipboard_store/sqlite.hpp"
#include "clipboard_store/store.hpp"
#include "desktop_support.hpp"
#include "platform/keychain.hpp"

namespace shell_desktop {
namespace {

namespace fs = std::filesystem;

const std::string kApp = QN_APP_BINARY;

fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "qn-program-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

class ProgramEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run inside scripts/desktop-session.sh";
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr) saved_data_home_ = data_home;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    if (app_) app_->stop();
    owners_.clear();
    if (saved_data_home_) {
      setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Another application copies `text`; xclip keeps it until the next copy takes over.
  void copy_text(const std::string& text) {
    const fs::path file = root_ / ("copy-" + std::to_string(owners_.size()) + ".txt");
    std::ofstream(file) << text;
    owners_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()}));
  }

  void start() {
    app_ = std::make_unique<Child>(std::vector<std::string>{kApp, "--background"});
    ASSERT_TRUE(wait_until([&] { return panel_window(app_->pid()).has_value(); }, 20s))
        << "the window \"Quill Nest\" did not appear";
  }

  // The live records of the running program's file, read through a connection of our own that
  // is closed again at once, so that the program's own close is the last one.
  std::optional<std::int64_t> live_count(const std::string& text) {
    auto key = platform::load_database_key(data_dir_);
    if (!key) return std::nullopt;
    // Read-write, so that it reads the -wal even while the file itself is still empty; it never
    // checkpoints on close.
    auto db = clipboard_store::sql::Connection::open(file_.string(), SQLITE_OPEN_READWRITE);
    if (!db) return std::nullopt;
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const std::string literal = key_literal(*key);
    if (sqlite3_key_v2(db->handle(), "main", literal.data(), static_cast<int>(literal.size())) != SQLITE_OK) {
      return std::nullopt;
    }
    auto row = db->query_row("SELECT count(*) FROM items WHERE text=?1 AND deleted_at IS NULL", text);
    if (!row) return std::nullopt;
    auto count = row->int64(0);
    return count ? std::optional<std::int64_t>(*count) : std::nullopt;
  }

  static std::string key_literal(const platform::Key32& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string literal = "x'";
    for (std::uint8_t byte : key.bytes()) {
      literal += kDigits[byte >> 4];
      literal += kDigits[byte & 15];
    }
    return literal + "'";
  }

  fs::path root_ = temp_dir();
  fs::path data_dir_ = root_ / "com.quillnest.desktop";
  fs::path file_ = data_dir_ / "history.sqlite3";
  std::optional<std::string> saved_data_home_;
  std::unique_ptr<Child> app_;
  std::vector<std::unique_ptr<Child>> owners_;
};

struct EndCase {
  const char* name;
  std::function<void(pid_t)> end;
};

class ProgramEndTable : public ProgramEnd, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProgramEndTable, LeavesTheWholeHistoryInTheFileAlone) {
  start();
  const std::vector<std::string> texts = {std::string("first before ") + GetParam().name,
                                          std::string("second before ") + GetParam().name};
  for (const std::string& text : texts) {
    // A copy made while start-up is still under way counts as seen before it; copy again.
    const bool recorded = wait_until(
        [&] {
          copy_text(text);
          return wait_until([&] { return live_count(text) == 1; }, 3s);
        },
        20s);
    ASSERT_TRUE(recorded) << "\"" << text << "\" was not recorded";
  }
  ASSERT_TRUE(fs::exists(file_.string() + "-wal")) << "a running program writes through its -wal";

  GetParam().end(app_->pid());
  ASSERT_EQ(app_->wait_exit(15s), 0);
  EXPECT_FALSE(fs::exists(file_.string() + "-wal")) << "the last close folds the -wal into the file";

  const fs::path alone = root_ / "backup.sqlite3";
  fs::copy_file(file_, alone);
  auto key = platform::load_database_key(data_dir_);
  ASSERT_TRUE(key) << key.message();
  auto opened = clipboard_store::Store::open(alone.string(), key->bytes());
  ASSERT_TRUE(opened) << opened.message();
  auto stored = opened->connection().texts("SELECT text FROM items WHERE deleted_at IS NULL ORDER BY text");
  ASSERT_TRUE(stored) << stored.message();
  EXPECT_EQ(*stored, texts);
}

void activate_quit(pid_t) {
  // The menu's items are the application's actions; activate "quit" as the menu does.
  ASSERT_TRUE(wait_until([] {
    return run({"gdbus", "call", "--session", "--dest", "com.quillnest.desktop", "--object-path",
                "/com/quillnest/desktop", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"})
               .status == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramEndTable,
                         ::testing::Values(EndCase{"quit", activate_quit},
                                           // A session's logout.
                                           EndCase{"sigterm", [](pid_t pid) { ASSERT_EQ(kill(pid, SIGTERM), 0); }},
                                           EndCase{"sigint", [](pid_t pid) { ASSERT_EQ(kill(pid, SIGINT), 0); }}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The run command's demo reads the panel through WebDriver and photographs it only once it
// shows both sample records, "2 条" and "记录中".
TEST_F(ProgramEnd, TheRunCommandsPictureShowsTheRecordsAndTheRecordingStatus) {
  const fs::path shot = root_ / "shot.png";
  Output demo = run({QN_NODE, QN_HEADLESS_DEMO, kApp, shot.string()});
  ASSERT_EQ(demo.status, 0) << demo.out;
  std::istringstream lines(demo.out);
  std::string line;
  nlohmann::json page;
  while (std::getline(lines, line)) {
    if (line.rfind("Page: ", 0) == 0) page = nlohmann::json::parse(line.substr(6));
  }
  ASSERT_TRUE(page.is_object()) << demo.out;
  EXPECT_EQ(page["count"], "2 条");
  EXPECT_EQ(page["status"], "记录中");
  EXPECT_EQ(page["rows"], (nlohmann::json::array({"Quill Nest sample text two: copied with xclip",
                                                  "Quill Nest 示例文字一：本地剪贴板历史"})))
      << "newest first";
  Output size = run({"identify", "-format", "%w %h", shot.string()});
  EXPECT_EQ(size.out, "420 460") << "the panel window itself";
}

// A second login of the same user: the same home, another D-Bus session, so the single
// instance of the first session does not take the launch over.
TEST_F(ProgramEnd, ASecondProgramOnTheSameDataDirInAnotherSessionIsRefusedAndTheFirstGoesOn) {
  start();
  Output second = run({"sh", "-c", "timeout 60 dbus-run-session -- \"$0\" --background 2>&1", kApp});
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_NE(second.out.find("另一个 Quill Nest 正在使用数据目录 " + data_dir_.string() + "，请先退出它，再启动这一个"),
            std::string::npos)
      << second.out;

  const std::string text = "copied while a second program was refused";
  const bool recorded = wait_until(
      [&] {
        copy_text(text);
        return wait_until([&] { return live_count(text) == 1; }, 3s);
      },
      20s);
  EXPECT_TRUE(recorded) << "the first program no longer records";
  EXPECT_TRUE(app_->running());
}

}  // namespace
}  // namespace shell_desktop
