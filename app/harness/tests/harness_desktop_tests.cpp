// The whole back end through the harness inside the private desktop session: real X11
// clipboard (copies made by xclip), real keyring, real encrypted store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "clipboard_store/store.hpp"
#include "harness_process.hpp"
#include "platform/keychain.hpp"
#include "media/png.hpp"
#include "x11_harness.hpp"

namespace {

using harness_test::HarnessProcess;
using harness_test::json;
using namespace std::chrono_literals;

std::string temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-harness-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// An empty target leaves out -t, so xclip offers its default text. A failed ASSERT returns from
// this function only; the caller carries on to its own wait.
void copy(const std::string& data, const std::string& target = {}) {
  std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-i"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  ASSERT_EQ(harness_test::run(argv, data), 0);
}

// Returned as a string because copy() feeds it to xclip's input; building it from the iterators
// keeps the NUL bytes a PNG contains.
std::string one_pixel_png() {
  media::RgbaImage image;
  image.width = 1;
  image.height = 1;
  image.pixels = {0x20, 0x80, 0xf0, 0xff};
  auto png = media::png(image);
  if (!png) throw std::runtime_error(png.message());
  return std::string(png->begin(), png->end());
}

class HarnessDesktop : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { std::filesystem::remove_all(root); }

  void start() {
    // The old process has to go before the new one is constructed, since both use the same data
    // directory.
    harness.reset();
    harness =
        std::make_unique<HarnessProcess>(QN_HARNESS, std::vector<std::string>{"--background", "--data-dir", data_dir});
    auto first = harness->started();
    ASSERT_TRUE(first) << "the harness did not start";
    ASSERT_TRUE(first->value("ready", false)) << first->dump();
  }

  json history() {
    json reply = harness->harness("history");
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply["value"];
  }

  // Copies and waits for the capture thread to have handled the copy.
  void copy_and_wait(const std::string& data, const std::string& target, const char* event = "history_changed") {
    // Taken before the copy, so an event that comes at once is still seen as number before + 1.
    const std::size_t before = harness->event_count(event);
    copy(data, target);
    ASSERT_TRUE(harness->wait_event(event, before + 1)) << "no " << event << " after copying " << target;
  }

  std::string root = temp_dir();
  std::string data_dir = root + "/com.quillnest.desktop";
  std::unique_ptr<HarnessProcess> harness;
};

TEST_F(HarnessDesktop, ACopiedTextIsRecordedAndTheStatusReadsRecording) {
  json status = harness->command("get_runtime_status");
  ASSERT_TRUE(status["ok"]) << status.dump();
  EXPECT_EQ(status["value"]["captureState"], "recording");
  EXPECT_TRUE(status["value"]["lastError"].is_null());
  EXPECT_EQ(status["value"]["storageProtection"], "SQLCipher 4 · Secret Service");

  copy_and_wait("hello", "");
  json items = history();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "hello");
  EXPECT_EQ(items[0]["kind"], "text");
  EXPECT_EQ(harness->finish(), 0);
}

TEST_F(HarnessDesktop, AnHtmlOnlyCopyIsStoredWithItsText) {
  // Only text/html is offered, so the record's text has to come from the markup: the tags go and
  // the words between them stay.
  copy_and_wait("<p>Quill <span>Nest</span> notes</p>", "text/html");
  json items = history();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "Quill Nest notes");
  EXPECT_EQ(items[0]["richFormats"], json::array({"HTML Format"}));
}

// Some office suites end their HTML with a NUL byte; the record must still render as text and
// go back to the clipboard as HTML.
TEST_F(HarnessDesktop, HtmlEndingInANulIsStoredAsTextAndCopiedBackAsHtml) {
  const std::string html = "<p><b>bold-nul</b> text</p>";
  // Appending the literal "\0" would add nothing, as it reads as an empty C string; a
  // one-character string carries the NUL through to xclip.
  copy_and_wait(html + std::string(1, '\0'), "text/html");
  json items = history();
  ASSERT_EQ(items.size(), 1u);
  // Bold markup turns into ** around the words in the stored text, while the HTML is kept beside
  // it as a rich format.
  EXPECT_EQ(items[0]["text"], "**bold-nul** text");
  ASSERT_EQ(items[0]["richFormats"], json::array({"HTML Format"}));

  json copied = harness->command("activate_item", {{"id", items[0]["id"]}, {"action", "copy"}});
  ASSERT_TRUE(copied.value("ok", false)) << copied.dump();
  const std::string back =
      x11_harness::text(x11_harness::run_to_end({"xclip", "-o", "-selection", "clipboard", "-t", "text/html"}));
  // Compared with the HTML as it was before the NUL was added, so the ending byte must not come
  // back with the copy.
  EXPECT_EQ(back, html);
}

TEST_F(HarnessDesktop, AOnePixelPngIsStoredWithAThumbnail) {
  copy_and_wait(one_pixel_png(), "image/png");
  json items = history();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "image");
  EXPECT_EQ(items[0]["width"], 1);
  // The thumbnail is 180 by 180 even for a picture of one pixel, while width still gives the
  // picture's own size.
  EXPECT_EQ(items[0]["thumbnailWidth"], 180);
  EXPECT_EQ(items[0]["thumbnailHeight"], 180);
}

TEST_F(HarnessDesktop, ACopyFromAnExcludedApplicationIsNotStored) {
  // The excluded name is in capitals and the window below is QnExcluded, so the match has to
  // ignore case.
  auto settings = json::parse(R"({"autoReceiveClipboard":false,"paused":false,"excludedApps":["QNEXCLUDED"],
                                  "shortcut":"Super+Shift+V","retentionDays":30})");
  ASSERT_TRUE(harness->harness("settings", {{"settings", settings}})["ok"]);
  {
    // The block ends this window before the second one opens, so the later copy is not put down to
    // the excluded application.
    x11_harness::TestWindow front("QnExcluded", "qn-excluded", false);
    // A copy that is left out raises no history_changed, so the status event tells that the
    // capture has dealt with it. Only after that does a count of zero below mean anything.
    copy_and_wait("from the excluded one", "", "capture_status_changed");
  }
  EXPECT_EQ(harness->event_count("history_changed"), 0u);
  EXPECT_TRUE(history().empty());

  x11_harness::TestWindow other("QnEditor", "qn-editor", false);
  copy_and_wait("from another one", "");
  json items = history();
  ASSERT_EQ(items.size(), 1u);
  // The source is recorded in lower case: QnEditor becomes qneditor.
  EXPECT_EQ(items[0]["sourceId"], "qneditor");
}

TEST_F(HarnessDesktop, ARestartFindsTheHistoryAndTheFileNeedsTheKey) {
  copy_and_wait("kept across restarts", "");
  ASSERT_EQ(harness->finish(), 0);
  start();
  json items = history();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "kept across restarts");
  ASSERT_EQ(harness->finish(), 0);

  const std::string file = data_dir + "/history.sqlite3";
  std::ifstream in(file, std::ios::binary);
  // A plain SQLite file begins with these 16 bytes, the last of them a NUL, which is why the
  // expected string below is given its length.
  std::string head(16, '\0');
  in.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16)) << "the file is not plain SQLite";
  std::array<std::uint8_t, 32> wrong{};
  auto opened = clipboard_store::Store::open(file, wrong);
  EXPECT_FALSE(opened) << "another key does not open it";
}

TEST_F(HarnessDesktop, TheEndOfItsInputLeavesTheWholeHistoryInTheFileAlone) {
  // Each copy is waited for before the next; otherwise the second could replace the first on the
  // clipboard before it was read.
  for (const char* text : {"first of two", "second of two"}) copy_and_wait(text, "");
  ASSERT_EQ(history().size(), 2u);
  ASSERT_EQ(harness->finish(), 0);
  const std::string file = data_dir + "/history.sqlite3";
  EXPECT_FALSE(std::filesystem::exists(file + "-wal")) << "the last close folds the -wal into the file";

  // A backup of the main file alone.
  const std::string alone = root + "/backup.sqlite3";
  // Under its new name the copy has no -wal beside it, so whatever is read from it must have been
  // in the main file.
  std::filesystem::copy_file(file, alone);
  // The key is looked up by the original data directory, not by where the backup lies, and the
  // same key opens the copy.
  auto key = platform::load_database_key(data_dir);
  ASSERT_TRUE(key) << key.message();
  auto opened = clipboard_store::Store::open(alone, key->bytes());
  ASSERT_TRUE(opened) << opened.message();
  // Sorted by text, so the expected order is alphabetical and does not depend on when each copy
  // was recorded.
  auto texts = opened->connection().texts("SELECT text FROM items WHERE deleted_at IS NULL ORDER BY text");
  ASSERT_TRUE(texts) << texts.message();
  EXPECT_EQ(*texts, (std::vector<std::string>{"first of two", "second of two"}));
}

TEST_F(HarnessDesktop, TheFreshHistoryFileIsOnlyForTheUser) {
  struct stat info {};
  // SetUp has already started the program and waited until it was ready, so the directory and the
  // file exist without a copy having been made.
  ASSERT_EQ(::stat((data_dir + "/history.sqlite3").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
