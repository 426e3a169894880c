// The settings and group pages in the real program under the private desktop session, driven
// through WebKitWebDriver: the global shortcut switched over (and refused while another X client
// holds it), the start-at-login file, an excluded application and a group made from a record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop_support.hpp"

namespace shell_desktop {
namespace {

const std::string kApp = QN_APP_BINARY;
const std::string kPasteWindow = QN_PASTE_WINDOW;
const std::string kKeyHolder = QN_KEY_HOLDER;
const std::string kSpace = " ";
// WebDriver sends keys that have no character as private-use code points, written here as UTF-8:
// the bytes EE 80 97 carry the bits 0xE, 0x00 and 0x17, which make U+E017, the Delete key. U+E009
// is Control.
const std::string kDelete = "\xEE\x80\x97";   // U+E017
const std::string kControl = "\xEE\x80\x89";  // U+E009

// Gives each test a program with its own data and configuration under one temporary directory.
// Most helpers poll and return a bool instead of asserting, so that a test can chain them with &&
// and attach its own message to the failure.
class SettingsEndToEnd : public ::testing::Test {
 protected:
  // The environment has to be complete before start(), because the program takes its directories
  // from what it inherits at launch. A failed assertion here also keeps the test body from
  // running.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run inside scripts/desktop-session.sh";
    // A writable array, since mkdtemp replaces the X characters in place; root_ is therefore
    // assigned only after the call.
    char pattern[] = "/tmp/qn-settings-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // A history and a configuration of its own: the program inherits this environment.
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    std::filesystem::create_directories(root_ + "/data");
    std::filesystem::create_directories(root_ + "/config");
    start();
  }
  // The driver session and the clipboard owners go first, so that the program and the xclip
  // processes are let go before the directory they work in is removed.
  void TearDown() override {
    driver_.reset();
    owners_.clear();
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(root_);
  }

  // Also used for a restart within a test: root_ and the environment are unchanged, so the new
  // program finds the earlier data. Until the status element exists its text reads as empty, which
  // simply keeps the wait going.
  void start() {
    driver_ = std::make_unique<WebDriver>();
    ASSERT_TRUE(driver_->start_session(kApp, {"--automation", "--background"})) << "no WebDriver session";
    ASSERT_TRUE(
        wait_until([&] { return page_text("document.querySelector('.status')?.textContent") == "记录中"; }, 30s))
        << "the page did not load its status: " << page_text("document.querySelector('.status')?.textContent");
  }

  // Evaluates a JavaScript expression and returns it as text, so a boolean arrives as "true" or
  // "false" and a length as "1". Null and undefined become an empty string, which makes a missing
  // element look the same as an empty one.
  std::string page_text(const std::string& expression) {
    auto value = driver_->execute("const v = " + expression + "; return v == null ? null : String(v);");
    return value.is_string() ? value.get<std::string>() : std::string();
  }
  bool page_says(const std::string& expression, const std::string& wanted, std::chrono::milliseconds limit = 15s) {
    return wait_until([&] { return page_text(expression) == wanted; }, limit);
  }
  // Matches the toast only while it carries the class `show`, so the text of a hidden one is not
  // taken for a current message.
  std::string toast() { return page_text("document.querySelector('.toast.show .toast-message')?.textContent"); }
  bool toast_says(const std::string& wanted) {
    return wait_until([&] { return toast() == wanted; }, 15s);
  }
  // Titles in page order, which lets a test check the order of the records as well as their
  // presence.
  nlohmann::json rows() {
    return driver_->execute("return Array.from(document.querySelectorAll('.list .row .title'), (e) => e.textContent);");
  }
  // Compares the complete list: one extra, missing or misplaced row keeps it waiting until the
  // limit.
  bool wait_rows(const nlohmann::json& wanted) {
    return wait_until([&] { return rows() == wanted; }, 20s);
  }
  // Looks the element up anew on each attempt, so it copes with one that is not there yet or that
  // the page has replaced since the last try.
  bool click(const std::string& css) {
    return wait_until([&] { return driver_->click(driver_->find(css)); }, 15s);
  }
  bool click_xpath(const std::string& xpath) {
    return wait_until([&] { return driver_->click(driver_->find_xpath(xpath)); }, 15s);
  }
  // With -quiet xclip stays in the foreground and serves the selection, so the process has to be
  // kept for as long as the text should be on the clipboard. The size of owners_ gives each call
  // its own file name. The temporary stream is closed at the end of its statement, before xclip
  // reads the file.
  void copy(const std::string& text) {
    const std::string file = root_ + "/copy-" + std::to_string(owners_.size()) + ".txt";
    std::ofstream(file) << text;
    owners_.push_back(
        std::make_unique<Child>(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", file}));
  }

  // xdotool prints one window id per match, so empty output means that no visible window has
  // exactly this title.
  bool panel_viewable() { return !run({"xdotool", "search", "--onlyvisible", "--name", "^Quill Nest$"}).out.empty(); }
  // Presses the chord until the panel shows (a key press can land before the grab is in place).
  bool show_with(const std::string& chord) {
    // Each press gets three seconds to take effect before the chord is sent again, so about ten
    // presses at most fit into the limit.
    return wait_until(
        [&] {
          run({"xdotool", "key", "--clearmodifiers", chord});
          return wait_until([&] { return panel_viewable(); }, 3s);
        },
        30s);
  }
  bool hide_panel() {
    return click(".window-close") && wait_until([&] { return !panel_viewable(); }, 15s);
  }
  // The expected text includes the newline that xdotool prints after the process id. With no
  // active window the output does not match, and the wait goes on.
  bool in_front(pid_t pid) {
    return wait_until([&] {
      return run({"sh", "-c", "xdotool getactivewindow getwindowpid 2>/dev/null"}).out == std::to_string(pid) + "\n";
    });
  }

  // The page's log of the panel being shown, heard through the host like the page's own events.
  void log_panel_shown() {
    // WebDriver passes its completion callback as the last argument, and the call returns only
    // once `done` runs. The listener is therefore in place before the test goes on. A failure
    // comes back as a string, which fails the comparison with true and is printed.
    auto listened = driver_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const host = window.__QUILL_NEST__;
      window.__shownLog = [];
      const handler = host.transformCallback((e) => window.__shownLog.push(e.event));
      host.invoke("plugin:event|listen", { event: "panel_shown", target: { kind: "Any" }, handler }).then(() => done(true), (e) => done(String(e)));
    )JS");
    ASSERT_EQ(listened, true) << listened.dump();
  }
  // Gives -1 when the page returns no number, a value that can match neither the 0 nor the 1 the
  // test expects.
  int shown_count() {
    auto count = driver_->execute("return window.__shownLog.length;");
    return count.is_number() ? count.get<int>() : -1;
  }

  // The final wait is for the shortcut field to exist and be enabled: a missing field reads as ""
  // and a disabled one as "true", and neither ends the wait.
  bool open_settings() {
    return click("#settings") && click_xpath("//button[@role='menuitem' and normalize-space()='设置']") &&
           page_says("document.getElementById('shortcut')?.disabled", "false");
  }
  // Changes only the field in the page; the tests save it separately through the save bar.
  bool choose_shortcut(const std::string& value) {
    return click("#shortcut option[value='" + value + "']") &&
           page_says("document.getElementById('shortcut').value", value);
  }
  // True once the transition elements are gone and the dialog is fully opaque, so that a picture
  // does not catch it halfway through an animation.
  bool settled() {
    return page_text(
               "document.querySelector('.detail-morph, body > .motion-ghost') === null && "
               "getComputedStyle(document.querySelector('dialog.modal')).opacity === '1'") == "true";
  }
  // A PNG starts with an eight-byte signature whose second to fourth bytes are "PNG", hence the
  // size and letter checks. The name is relative, so the picture lands in the working directory
  // and outlives the removal of root_.
  void save_screenshot(const std::string& name) {
    ASSERT_TRUE(wait_until([&] { return settled(); })) << "the dialog did not settle";
    const auto png = driver_->screenshot();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }

  std::string root_;
  std::unique_ptr<WebDriver> driver_;
  // Processes that have to live on while a test runs: the xclip owners and, in one test, the key
  // holder.
  std::vector<std::unique_ptr<Child>> owners_;
};

// Checks the change three ways: the old chord causes no showing, the new one does, and the new one
// still works in a second program started on the same data.
TEST_F(SettingsEndToEnd, ASavedShortcutOpensThePanelAndTheOldOneNoLongerDoesAlsoAfterARestart) {
  ASSERT_TRUE(show_with("super+shift+v")) << "the default shortcut did not show the panel";
  ASSERT_TRUE(open_settings()) << "the settings page did not load its options";
  save_screenshot("settings-page-webkit.png");
  ASSERT_TRUE(choose_shortcut("Super+Alt+V"));
  ASSERT_TRUE(click(".settings-savebar .primary"));
  ASSERT_TRUE(toast_says("设置已保存")) << toast();
  ASSERT_TRUE(page_says("document.querySelector('.settings-body .note')?.textContent",
                        "当前生效：Super+Alt+V。组合被占用时保留原快捷键。"));
  ASSERT_TRUE(click("dialog .modal-head .icon-button"));
  ASSERT_TRUE(hide_panel()) << "the panel did not hide";

  // The old chord reaches the program no more: after two round trips through its main loop
  // (which has read the key by then) the page has heard of no showing.
  log_panel_shown();
  ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "super+shift+v"}).status, 0);
  ASSERT_EQ(shown_count(), 0);
  ASSERT_EQ(shown_count(), 0) << "super+shift+v still shows the panel";
  EXPECT_FALSE(panel_viewable());
  ASSERT_TRUE(show_with("super+alt+v")) << "the new shortcut did not show the panel";
  // This also shows that the listener works, so the zeros above mean that the panel was not shown
  // rather than that nothing was heard.
  EXPECT_TRUE(wait_until([&] { return shown_count() == 1; }));

  // The program ends with the session and starts again on the same data.
  driver_.reset();
  start();
  ASSERT_TRUE(show_with("super+alt+v")) << "after a restart the saved shortcut did not show the panel";
  ASSERT_TRUE(open_settings());
  EXPECT_EQ(page_text("document.getElementById('shortcut').value"), "Super+Alt+V");
}

TEST_F(SettingsEndToEnd, AShortcutHeldByAnotherClientIsRefusedAndTheOldOneKeepsWorking) {
  const std::string ready = root_ + "/held";
  owners_.push_back(std::make_unique<Child>(std::vector<std::string>{kKeyHolder, "v", "super+alt", ready}));
  // The grab must exist before the shortcut is saved; otherwise the program could take the chord
  // first and nothing would be refused.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); })) << "the key holder did not take its grab";

  ASSERT_TRUE(show_with("super+shift+v"));
  ASSERT_TRUE(open_settings());
  ASSERT_TRUE(choose_shortcut("Super+Alt+V"));
  ASSERT_TRUE(click(".settings-savebar .primary"));
  ASSERT_TRUE(page_says("document.querySelector('.settings-body .group-error')?.textContent",
                        "这个快捷键已被占用，原设置已保留，请选择其他组合"))
      << page_text("document.querySelector('.settings-body .group-error')?.textContent");
  // The edit is kept for another try.
  EXPECT_EQ(page_text("document.getElementById('shortcut').value"), "Super+Alt+V");
  ASSERT_TRUE(click("dialog .modal-head .icon-button"));
  ASSERT_TRUE(hide_panel());
  EXPECT_TRUE(show_with("super+shift+v")) << "the old shortcut stopped working";
}

TEST_F(SettingsEndToEnd, TheStartAtLoginSwitchWritesAndRemovesTheAutostartFile) {
  const std::filesystem::path entry = root_ + "/config/autostart/com.quillnest.desktop.desktop";
  ASSERT_TRUE(show_with("super+shift+v"));
  ASSERT_TRUE(open_settings());
  ASSERT_TRUE(page_says("document.querySelector('[role=switch]').getAttribute('aria-checked')", "false"));
  // The selector leaves out a disabled switch, so the click waits until the switch can be used;
  // the second click below relies on the same.
  ASSERT_TRUE(click("[role=switch]:not(:disabled)"));
  ASSERT_TRUE(toast_says("已开启开机启动")) << toast();
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(page_text("document.querySelector('[role=switch]').getAttribute('aria-checked')"), "true");
  ASSERT_TRUE(click("[role=switch]:not(:disabled)"));
  ASSERT_TRUE(toast_says("已关闭开机启动")) << toast();
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(SettingsEndToEnd, ACopyWhileAnExcludedApplicationIsInFrontIsNotRecorded) {
  const std::string pasted = root_ + "/pasted.txt";
  Child target({kPasteWindow, "qn-excluded-target", pasted});
  ASSERT_TRUE(in_front(target.pid())) << "the target window did not come to the front";
  std::string window = run({"xdotool", "getactivewindow"}).out;
  // Drops the newline, since the id is put into a shell command and passed as an argument below.
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());
  // WM_CLASS(STRING) = "instance", "Class": the class is the application's id.
  std::string app_id = run({"sh", "-c", "xprop -id " + window + " WM_CLASS | sed 's/.*, \"\\(.*\\)\"/\\1/'"}).out;
  app_id = app_id.substr(0, app_id.find('\n'));
  ASSERT_FALSE(app_id.empty());
  std::string folded = app_id;  // saved as the capture compares it: ASCII letters folded
  // For example, "Qn-App" becomes "qn-app"; bytes outside A to Z stay as they are.
  for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;

  // Saves the excluded text, then copies `text` with the target window in front again.
  const auto save_then_copy = [&](const std::string& excluded, const std::string& text) {
    ASSERT_TRUE(show_with("super+shift+v"));
    ASSERT_TRUE(open_settings());
    // Clear of the sticky save bar, which would take a click at the bottom of the page.
    driver_->execute("document.getElementById('excluded').scrollIntoView({ block: 'center' }); return true;");
    ASSERT_TRUE(click("#excluded"));
    ASSERT_TRUE(driver_->key_chord({kControl, "a"}));
    // Control+A has selected the old content, so typed text replaces it. For an empty list there
    // is nothing to type, and Delete clears the selection instead.
    ASSERT_TRUE(driver_->send_keys(driver_->find("#excluded"), excluded.empty() ? kDelete : excluded));
    ASSERT_TRUE(page_says("document.getElementById('excluded').value", excluded));
    ASSERT_TRUE(click(".settings-savebar .primary"));
    ASSERT_TRUE(toast_says("设置已保存")) << toast();
    // The field now shows the saved form, so the expected text is the folded id and no longer the
    // one typed.
    ASSERT_TRUE(page_says("document.getElementById('excluded').value", excluded.empty() ? "" : folded));
    ASSERT_TRUE(click("dialog .modal-head .icon-button"));
    ASSERT_TRUE(hide_panel());
    // Showing the panel may have taken the focus, so the target is brought to the front again
    // before the copy.
    ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", window}).status, 0);
    ASSERT_TRUE(in_front(target.pid()));
    copy(text);
    // Waits until the clipboard really serves the new text, so that the next round does not begin
    // before this copy has happened.
    ASSERT_TRUE(wait_until([&] { return run({"xclip", "-o", "-selection", "clipboard"}).out == text; }));
  };
  save_then_copy(app_id, "quill excluded copy");
  // Removed from the list again, the next copy in front of the same window is recorded; being
  // later, it would stand below the first one had that been recorded.
  save_then_copy("", "quill recorded copy");
  EXPECT_TRUE(wait_rows({"quill recorded copy"})) << rows().dump();
}

TEST_F(SettingsEndToEnd, AGroupMadeFromOneRecordShowsItUntilItsMembershipIsUnchecked) {
  ASSERT_TRUE(show_with("super+shift+v"));
  copy("quill group member");
  // Waiting for the first row before copying again fixes the order of the two records.
  ASSERT_TRUE(wait_rows({"quill group member"})) << rows().dump();
  copy("quill not a member");
  ASSERT_TRUE(wait_rows({"quill not a member", "quill group member"})) << rows().dump();

  ASSERT_TRUE(click(".add-group"));
  ASSERT_TRUE(
      click_xpath("//label[contains(@class,'group-pick')][.//span[normalize-space()='quill group member']]/input"));
  // Exactly one box is checked, so the group is created with this record alone.
  ASSERT_TRUE(page_says("document.querySelectorAll('.group-pick input:checked').length", "1"));
  ASSERT_TRUE(driver_->send_keys(driver_->find("#groupName"), "工作"));
  ASSERT_TRUE(click(".create-group-submit"));
  ASSERT_TRUE(toast_says("已创建「工作」分组")) << toast();
  // The new group becomes the active filter, which is why the list below shrinks to its single
  // member.
  ASSERT_TRUE(page_says("document.querySelector('.filter.active')?.textContent", "工作"));
  ASSERT_TRUE(wait_rows({"quill group member"})) << rows().dump();

  // The group manager lists it (and is kept for review).
  ASSERT_TRUE(open_settings());
  ASSERT_TRUE(click(".setting-link"));
  ASSERT_TRUE(page_says("document.querySelector('.group-manager-name')?.textContent", "工作"));
  save_screenshot("group-manager-webkit.png");
  ASSERT_TRUE(click("dialog .modal-head .icon-button"));  // back to the settings page
  ASSERT_TRUE(page_says("document.getElementById('modal-title')?.textContent", "设置"));
  ASSERT_TRUE(click("dialog .modal-head .icon-button"));
  ASSERT_TRUE(page_says("document.querySelector('dialog') === null", "true"));

  const std::string id = page_text("document.querySelector('.list .row')?.dataset.id");
  ASSERT_FALSE(id.empty());
  // The space key on the focused row opens the record's details, where its group memberships are.
  ASSERT_TRUE(driver_->send_keys(driver_->find("#item-" + id), kSpace));
  ASSERT_TRUE(page_says("document.querySelector('.group-membership input')?.checked", "true"));
  ASSERT_TRUE(click(".group-membership input:not(:disabled)"));
  ASSERT_TRUE(page_says("document.querySelector('.group-membership input')?.checked", "false"));
  // The group is still the active filter, so taking out its only member leaves an empty list.
  EXPECT_TRUE(wait_rows(nlohmann::json::array())) << rows().dump();
}

}  // namespace
}  // namespace shell_desktop
