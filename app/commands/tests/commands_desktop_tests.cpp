// The commands through the harness inside the private desktop session: the real X11
// clipboard, keyring, store and recogniser.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

#include "harness_process.hpp"
#include "test_images.hpp"

namespace {

using harness_test::HarnessProcess;
using harness_test::json;

// Runs the command through popen's shell and returns what it printed on standard output. The exit
// status is dropped, so a pipe that could not be opened and a command that printed nothing both
// give an empty string.
std::string command_output(const char* command) {
  // The deleter closes the pipe and reaps the shell on each way out; unique_ptr does not call it
  // when popen returned null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  // Appending by the returned count keeps NUL bytes and a short last block; fread gives 0 at the
  // end of the stream and on an error alike.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

std::string clipboard_text() { return command_output("xclip -selection clipboard -o"); }

// A file that is not there yet reads as empty text, which lets the paste test poll it before the
// window has written anything.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The condition is tried before the clock is looked at, so it runs at least once. The limit is
// only checked between tries: a condition that blocks can overrun it.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A GTK window of its own process whose entry's text is written to `output` on every change.
class PasteWindow {
 public:
  explicit PasteWindow(const std::string& output) {
    const std::string binary = QN_PASTE_WINDOW;
    std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("qn-paste-target"),
                            const_cast<char*>(output.c_str()), nullptr};
    // posix_spawn returns its error instead of setting errno, and the pid is not specified after a
    // failure, so it is put back to -1 for the destructor and pid() to test.
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~PasteWindow() {
    // This guard matters: kill() with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaps the child, which would otherwise stay a zombie until the test binary ends.
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Each test gets its own temporary directory and its own harness process, so the history starts
// empty and the record counts in the tests are exact.
class CommandsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/qn-commands-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    harness_ = std::make_unique<HarnessProcess>(
        QN_HARNESS, std::vector<std::string>{"--background", "--data-dir", root_ + "/com.quillnest.desktop"});
    auto first = harness_->started();
    ASSERT_TRUE(first && first->value("ready", false)) << (first ? first->dump() : "no start");
  }
  void TearDown() override {
    // The harness goes first, so its data directory is not deleted while the harness object still
    // exists.
    harness_.reset();
    std::filesystem::remove_all(root_);
  }

  json command(const std::string& name, const json& args) { return harness_->command(name, args); }

  // Copies as another program would, then waits until the harness reports the capture. Tests may
  // therefore read the history straight after it, and two copies in a row become two records in a
  // known order.
  void copy(const std::string& data, const std::string& target = {}) {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-i"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    // Counted before xclip runs: an event that arrives before the wait begins still brings the
    // total to before + 1.
    const std::size_t before = harness_->event_count("history_changed");
    ASSERT_EQ(harness_test::run(argv, data), 0);
    ASSERT_TRUE(harness_->wait_event("history_changed", before + 1)) << "not captured: " << target;
  }

  json history() { return harness_->harness("history")["value"]; }

  std::string root_;
  std::unique_ptr<HarnessProcess> harness_;
};

TEST_F(CommandsDesktop, CopyPutsTheRecordOnTheClipboardWithoutAddingToTheHistory) {
  copy("first copy");
  copy("second copy");
  const json items = history();
  ASSERT_EQ(items.size(), 2u);
  // The history lists the newest record first, so index 1 is the older copy.
  const std::string first_id = items[1]["id"];

  json reply = command("activate_item", {{"id", first_id}, {"action", "copy"}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(reply["value"], "已复制");
  EXPECT_EQ(clipboard_text(), "first copy");

  // A later copy is recorded after our own write was handled: the history holds three records
  // and the activated one did not move to the top.
  copy("third copy");
  const json after = history();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["text"], "third copy");
  EXPECT_EQ(after[1]["text"], "second copy");
  EXPECT_EQ(after[2]["text"], "first copy");
}

TEST_F(CommandsDesktop, PasteTypesTheRecordIntoTheWindowInFrontWhenThePanelOpened) {
  copy("pasted through the panel");
  copy("a later copy");
  const json items = history();
  ASSERT_EQ(items.size(), 2u);

  const std::string output = root_ + "/pasted.txt";
  PasteWindow window(output);
  ASSERT_GT(window.pid(), 0);
  ASSERT_TRUE(wait_until([&] {
    // xdotool ends the pid with a newline, hence the "\n". Its errors are discarded because there
    // may be no active window while the new one is still starting.
    return command_output("xdotool getactivewindow getwindowpid 2>/dev/null") == std::to_string(window.pid()) + "\n";
  })) << "the paste window did not come to the front";
  // Opening the panel records the window in front as the place to paste into.
  json shown = harness_->harness("show_panel");
  ASSERT_TRUE(shown["ok"]) << shown.dump();

  // The older record is chosen on purpose: the clipboard holds "a later copy", so the right text
  // can only arrive if activation writes the record before pasting.
  json reply = command("activate_item", {{"id", items[1]["id"]}, {"action", "paste"}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(reply["value"], "已发送粘贴请求");
  // The reply only says the paste was requested; the window receives the text later, so the file
  // is polled.
  EXPECT_TRUE(wait_until([&] { return file_text(output) == "pasted through the panel"; }))
      << "the window holds \"" << file_text(output) << "\"";
  EXPECT_EQ(clipboard_text(), "pasted through the panel");
}

TEST_F(CommandsDesktop, RecognisesTheTextOfACopiedImage) {
  const auto png = platform_services::testing_images::render_png({"Quill Nest 2026"});
  copy(std::string(png.begin(), png.end()), "image/png");
  const json items = history();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0]["kind"], "image");

  const std::size_t before = harness_->event_count("ocr_changed");
  // With force the image is recognised even if a result is already stored. Reusing a stored result
  // sends no ocr_changed, and the wait below would then fail.
  json reply = command("recognize_image", {{"id", items[0]["id"]}, {"language", nullptr}, {"force", true}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  // A substring search, so extra white space or line ends from the recogniser do not matter.
  EXPECT_NE(reply["value"]["text"].get<std::string>().find("Quill Nest 2026"), std::string::npos)
      << reply["value"]["text"];
  EXPECT_EQ(reply["value"]["engineVersion"], 2);
  EXPECT_TRUE(harness_->wait_event("ocr_changed", before + 1));
}

}  // namespace
