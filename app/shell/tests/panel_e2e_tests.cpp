// The panel as a user meets it: the real program under the private desktop session, driven
// through WebKitWebDriver with real key presses and clicks. Copies come from xclip; the paste
// lands in a GTK window of its own process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_support.hpp"

namespace shell_desktop {
namespace {

const std::string kApp = QN_APP_BINARY;
const std::string kPasteWindow = QN_PASTE_WINDOW;
// WebDriver's key codes.
const std::string kEnter = "\xEE\x80\x87";      // U+E007
const std::string kDelete = "\xEE\x80\x97";     // U+E017
const std::string kControl = "\xEE\x80\x89";    // U+E009
const std::string kEscape = "\xEE\x80\x8C";     // U+E00C
const std::string kArrowDown = "\xEE\x80\x95";  // U+E015
// The page's development server (its `npm run dev`).
const std::string kDevelopmentUrl = "http://127.0.0.1:1420/";

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PanelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run inside scripts/desktop-session.sh";
    char pattern[] = "/tmp/qn-panel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // A history of its own: the program (started by the driver) inherits this environment.
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    std::filesystem::create_directories(root_ + "/data");
    driver_ = std::make_unique<WebDriver>();
    ASSERT_TRUE(driver_->start_session(kApp, arguments())) << "no WebDriver session";
  }
  virtual std::vector<std::string> arguments() const { return {"--automation", "--background"}; }
  void TearDown() override {
    driver_.reset();
    owners_.clear();
    unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(root_);
  }

  // The titles of the rows on screen, top to bottom.
  nlohmann::json rows() {
    return driver_->execute("return Array.from(document.querySelectorAll('.row .title'), (e) => e.textContent);");
  }
  bool wait_rows(const nlohmann::json& wanted) {
    return wait_until([&] { return rows() == wanted; }, 15s);
  }
  // The record id of the row showing `title`.
  std::string row_id(const std::string& title) {
    auto id = driver_->execute("const t = " + nlohmann::json(title).dump() +
                               "; const row = Array.from(document.querySelectorAll('.row'))"
                               ".find((r) => r.querySelector('.title').textContent === t);"
                               "return row ? row.dataset.id : null;");
    return id.is_string() ? id.get<std::string>() : std::string();
  }
  // Another application copies `text`; xclip keeps it until the next copy takes over.
  void copy(const std::string& text) {
    const std::string file = root_ + "/copy-" + std::to_string(owners_.size()) + ".txt";
    std::ofstream(file) << text;
    owners_.push_back(
        std::make_unique<Child>(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", file}));
  }
  // Another application copies `text` as the given type (text/html, for one).
  void copy_as(const std::string& type, const std::string& text) {
    const std::string file = root_ + "/copy-" + std::to_string(owners_.size()) + ".data";
    std::ofstream(file) << text;
    owners_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file}));
  }
  // A page value read through a script expression.
  std::string page_text(const std::string& expression) {
    auto value = driver_->execute("const v = " + expression + "; return v == null ? null : String(v);");
    return value.is_string() ? value.get<std::string>() : std::string();
  }
  // The dialog has finished opening (the motion layer animates its opacity and transform).
  bool dialog_settled() {
    return page_text(
               "(() => { const d = document.querySelector('.modal'); if (!d) return null;"
               " const s = getComputedStyle(d); return s.opacity === '1' && s.transform === 'none'; })()") == "true";
  }
  // Opens the dialog of the settings menu's entry `label` and waits until it stands still.
  bool open_from_menu(const std::string& label) {
    if (!driver_->click(driver_->find("#settings"))) return false;
    const std::string entry = driver_->find_xpath("//button[@role='menuitem' and normalize-space()='" + label + "']");
    return !entry.empty() && driver_->click(entry) && wait_until([&] { return dialog_settled(); });
  }
  // Rests the pointer on the row until its card shows `shown`. A reload of the history closes
  // an open card, and a busy machine may miss the first rest, so the pointer moves off and back.
  bool rest_on_row(const std::string& id, const std::function<bool()>& shown, std::chrono::milliseconds limit = 30s) {
    int nudge = 0;
    return wait_until(
        [&] {
          if (shown()) return true;
          (void)driver_->pointer_move(driver_->find("#search"));
          (void)driver_->pointer_move(driver_->find("#item-" + id), 1 + nudge % 3, 1);
          ++nudge;
          return wait_until(shown, 3s);
        },
        limit);
  }
  std::string button(const std::string& label) {
    return driver_->find_xpath("//button[normalize-space()='" + label + "']");
  }
  bool in_front(Child& window) {
    return wait_until([&] {
      return run({"sh", "-c", "xdotool getactivewindow getwindowpid 2>/dev/null"}).out ==
             std::to_string(window.pid()) + "\n";
    });
  }
  bool open_with_shortcut() {
    return wait_until(
        [&] {
          run({"xdotool", "key", "--clearmodifiers", "super+shift+v"});
          return wait_until([&] { return panel_viewable(); }, 3s);
        },
        20s);
  }
  bool panel_viewable() { return !run({"xdotool", "search", "--onlyvisible", "--name", "^Quill Nest$"}).out.empty(); }

  std::string root_;
  std::unique_ptr<WebDriver> driver_;
  std::vector<std::unique_ptr<Child>> owners_;
};

TEST_F(PanelEndToEnd, CopiesAppearSearchNarrowsEnterPastesAndUndoRestoresADeletedRow) {
  // The user works in a window of another application, then opens the panel with the shortcut.
  const std::string pasted = root_ + "/pasted.txt";
  Child target({kPasteWindow, "qn-e2e-target", pasted});
  ASSERT_TRUE(in_front(target)) << "the target window did not come to the front";
  ASSERT_TRUE(open_with_shortcut()) << "the shortcut did not show the panel";

  copy("quill alpha one");
  ASSERT_TRUE(wait_rows({"quill alpha one"})) << rows().dump();
  // Each copy is seen before the next: a clipboard that changes twice between two looks of the
  // monitor shows only its last content.
  copy("quill beta two");
  ASSERT_TRUE(wait_rows({"quill beta two", "quill alpha one"})) << rows().dump();
  copy("quill gamma three");
  ASSERT_TRUE(wait_rows({"quill gamma three", "quill beta two", "quill alpha one"})) << rows().dump();

  // Delete on a row reveals its delete button; pressing it removes the row, and the toast's
  // "撤销" brings it back.
  const std::string alpha = row_id("quill alpha one");
  ASSERT_FALSE(alpha.empty());
  ASSERT_TRUE(driver_->send_keys(driver_->find("#item-" + alpha), kDelete));
  ASSERT_TRUE(wait_until([&] { return !driver_->find(".swipe-wrap.revealed").empty(); })) << "nothing revealed";
  // The button can be pressed once the row has slid aside (a short animation).
  ASSERT_TRUE(wait_until([&] { return driver_->click(driver_->find("#delete-" + alpha)); })) << "not pressable";
  ASSERT_TRUE(wait_rows({"quill gamma three", "quill beta two"})) << rows().dump();
  const std::string undo = driver_->find_xpath("//button[contains(@class,'toast-undo') and normalize-space()='撤销']");
  ASSERT_FALSE(undo.empty()) << "no undo offer";
  ASSERT_TRUE(driver_->click(undo));
  ASSERT_TRUE(wait_rows({"quill gamma three", "quill beta two", "quill alpha one"})) << rows().dump();

  // Typing narrows the list; Enter pastes the selected row into the window that was in front.
  const std::string search = driver_->find("#search");
  ASSERT_FALSE(search.empty());
  ASSERT_TRUE(driver_->send_keys(search, "beta"));
  ASSERT_TRUE(wait_rows({"quill beta two"})) << rows().dump();
  ASSERT_TRUE(driver_->send_keys(search, kEnter));
  EXPECT_TRUE(wait_until([&] { return file_text(pasted) == "quill beta two"; }))
      << "the target window holds \"" << file_text(pasted) << "\"";
}

// The revealed delete button goes with its row under the pointer that pressed it; the keys go on
// working without a click into the panel: the arrow moves the selection, Escape hides the panel.
TEST_F(PanelEndToEnd, TheKeysWorkAfterTheDeleteButtonThatHadTheFocusIsGone) {
  ASSERT_TRUE(open_with_shortcut()) << "the shortcut did not show the panel";
  copy("quill key one");
  ASSERT_TRUE(wait_rows({"quill key one"})) << rows().dump();
  copy("quill key two");
  ASSERT_TRUE(wait_rows({"quill key two", "quill key one"})) << rows().dump();
  const std::string two = row_id("quill key two");
  ASSERT_TRUE(driver_->send_keys(driver_->find("#item-" + two), kDelete));
  ASSERT_TRUE(wait_until([&] { return driver_->click(driver_->find("#delete-" + two)); })) << "not pressable";
  ASSERT_TRUE(wait_rows({"quill key one"})) << rows().dump();
  copy("quill key three");
  ASSERT_TRUE(wait_rows({"quill key three", "quill key one"})) << rows().dump();
  const std::string before = page_text("document.querySelector('.row.selected')?.id");
  ASSERT_TRUE(driver_->key_chord({kArrowDown}));
  EXPECT_TRUE(wait_until([&] { return page_text("document.querySelector('.row.selected')?.id") != before; }))
      << "the arrow did nothing";
  ASSERT_TRUE(driver_->key_chord({kEscape}));
  EXPECT_TRUE(wait_until([&] { return !panel_viewable(); })) << "Escape did not hide the panel";
}

// The detail view closes with a fade that starts in the first frame that shows it, however long
// closing a long record takes.
TEST_F(PanelEndToEnd, TheClosedDetailViewFadesOutFromFullOpacity) {
  ASSERT_TRUE(open_with_shortcut()) << "the shortcut did not show the panel";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "quill fade line " + std::to_string(i) + "\n";
  copy(text);
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }, 15s)) << rows().dump();
  ASSERT_TRUE(driver_->send_keys(driver_->find(".row"), " "));
  ASSERT_TRUE(wait_until([&] {
    return dialog_settled() && page_text("document.querySelector('body > .detail-morph')") == "";
  })) << "the detail view did not open";
  // The copy's opacity in every frame that shows it, found among the added nodes.
  driver_->execute(R"JS(
    const fade = (window.__fade = { done: false, opacities: [] });
    let ghost = null;
    let waited = 0;
    new MutationObserver((batch) => {
      for (const m of batch) for (const n of m.addedNodes) if (!ghost && n instanceof HTMLElement && n.matches("dialog.motion-ghost")) ghost = n;
    }).observe(document.body, { childList: true });
    const frame = () => {
      if (ghost && !ghost.isConnected) return (fade.done = true);
      if (ghost) fade.opacities.push(Number(getComputedStyle(ghost).opacity));
      else if (!document.querySelector(".panel > dialog") && ++waited > 30) return (fade.done = true);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  )JS");
  ASSERT_TRUE(driver_->key_chord({kEscape}));
  ASSERT_TRUE(wait_until([&] { return page_text("window.__fade.done") == "true"; })) << "the fade did not end";
  const nlohmann::json opacities = driver_->execute("return window.__fade.opacities;");
  ASSERT_FALSE(opacities.empty()) << "no frame showed the closing copy";
  EXPECT_GT(opacities[0].get<double>(), 0.9) << opacities.dump();
  EXPECT_GT(opacities.size(), 1u) << opacities.dump();
}

// The dialog that confirms a destructive action shows its whole explanation at the panel's size.
TEST_F(PanelEndToEnd, TheClearHistoryDialogShowsItsNotesWhole) {
  ASSERT_TRUE(open_with_shortcut()) << "the shortcut did not show the panel";
  ASSERT_TRUE(open_from_menu("清理普通历史")) << "the dialog did not open";
  // Nothing of the body is scrolled away, and each note is as tall as its lines.
  EXPECT_EQ(
      page_text(
          "(() => { const b = document.querySelector('dialog[open] .modal-body'); return b.scrollHeight - b.clientHeight; })()"),
      "0");
  EXPECT_EQ(
      page_text(
          "Array.from(document.querySelectorAll('dialog[open] .group-note'), (p) => p.getBoundingClientRect().height >= 19).join()"),
      "true,true");
}

// A scrolling page keeps its scroll bar beside its content: the web view's overlay bar runs along
// the right edge of the page's box, and every control (the switch, the group manager's "›") ends
// 12 px before that edge.
TEST_F(PanelEndToEnd, TheSettingsScrollBarRunsBesideTheControls) {
  ASSERT_TRUE(open_with_shortcut()) << "the shortcut did not show the panel";
  ASSERT_TRUE(open_from_menu("设置")) << "the dialog did not open";
  const std::string body = "document.querySelector('dialog[open] .modal-body')";
  ASSERT_EQ(page_text("(() => { const b = " + body + "; return b.scrollHeight > b.clientHeight; })()"), "true")
      << "the page does not scroll";
  EXPECT_EQ(
      page_text(
          "(() => { const b = " + body +
          "; const r = b.getBoundingClientRect(); const lane = r.left + b.clientLeft + b.clientWidth - 12;"
          " return Array.from(b.querySelectorAll('button, input, select, textarea, [role=switch], [aria-hidden=true]'))"
          ".filter((e) => e.getClientRects().length > 0 && e.getBoundingClientRect().right > lane + 0.5)"
          ".map((e) => e.textContent.trim() || e.tagName).join('|'); })()"),
      "")
      << "controls under the scroll bar";
}

TEST_F(PanelEndToEnd, TheCardsEditTravelsThroughTheDetailViewToOnePlainPaste) {
  const std::string pasted = root_ + "/pasted.txt";
  Child target({kPasteWindow, "qn-e2e-target", pasted});
  ASSERT_TRUE(in_front(target)) << "the target window did not come to the front";
  ASSERT_TRUE(open_with_shortcut()) << "the shortcut did not show the panel";
  copy("quill draft base");
  ASSERT_TRUE(wait_rows({"quill draft base"})) << rows().dump();

  // Resting the pointer on the row opens its card with the whole text.
  const std::string id = row_id("quill draft base");
  ASSERT_TRUE(rest_on_row(id, [&] {
    return page_text("document.querySelector('.quicklook textarea')?.value") == "quill draft base";
  })) << "no card";
  // The card as drawn, once it has finished entering, kept for review beside the test's run.
  ASSERT_TRUE(wait_until([&] {
    return page_text(
               "(() => { const c = document.querySelector('.quicklook'); return c && c.style.transform === '' && "
               "getComputedStyle(c).opacity === '1'; })()") == "true";
  })) << "the card did not settle";
  const auto card = driver_->screenshot();
  ASSERT_GT(card.size(), 8u);
  std::ofstream("panel-card.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(card.data()), static_cast<std::streamsize>(card.size()));
  // Element Clear fires no input event, so the text is selected and typed over.
  const std::string box = driver_->find(".quicklook textarea");
  ASSERT_TRUE(driver_->click(box));
  ASSERT_TRUE(driver_->key_chord({kControl, "a"}));
  ASSERT_TRUE(driver_->send_keys(box, "quill draft edited"));
  ASSERT_TRUE(wait_until(
      [&] { return page_text("document.querySelector('.quicklook textarea')?.value") == "quill draft edited"; }));

  ASSERT_TRUE(driver_->click(button("展开详情")));
  ASSERT_TRUE(wait_until([&] {
    return page_text("document.querySelector('.modal-body textarea')?.value") == "quill draft edited";
  })) << "the detail view did not start from the edit";
  // Kept beside the test binary's run for review, once the dialog has finished opening.
  ASSERT_TRUE(wait_until([&] { return dialog_settled(); })) << "the dialog did not settle";
  const auto detail = driver_->screenshot();
  ASSERT_GT(detail.size(), 8u);
  EXPECT_EQ(detail[1], 'P');
  std::ofstream("panel-detail-text.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(detail.data()), static_cast<std::streamsize>(detail.size()));

  ASSERT_TRUE(driver_->click(button("粘贴纯文本")));
  EXPECT_TRUE(wait_until([&] { return file_text(pasted) == "quill draft edited"; }))
      << "the target window holds \"" << file_text(pasted) << "\"";
  // The edit never reached the history.
  EXPECT_TRUE(wait_rows({"quill draft base"})) << rows().dump();
}

TEST_F(PanelEndToEnd, SmartCopyOfALongTextKeepsAllOfItAndAnHtmlCopyIsLabelled) {
  ASSERT_TRUE(open_with_shortcut()) << "the shortcut did not show the panel";
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "quill text";
  copy(long_text);
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }, 15s)) << rows().dump();
  const std::string id = page_text("document.querySelector('.row')?.dataset.id");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(driver_->send_keys(driver_->find("#item-" + id), kControl + kEnter));
  EXPECT_TRUE(wait_until([&] {
    return run({"xclip", "-o", "-selection", "clipboard"}).out == long_text;
  })) << "the clipboard holds "
      << run({"xclip", "-o", "-selection", "clipboard"}).out.size() << " bytes";

  copy_as("text/html", "<b>quill html</b>");
  ASSERT_TRUE(wait_until([&] { return rows().size() == 2; }, 15s)) << rows().dump();
  const std::string html = page_text("document.querySelector('.row')?.dataset.id");
  ASSERT_TRUE(driver_->send_keys(driver_->find("#item-" + html), " "));
  EXPECT_TRUE(wait_until([&] {
    return page_text("document.querySelector('.modal-body .caption')?.textContent").starts_with("富文本 / HTML");
  })) << page_text("document.querySelector('.modal-body .caption')?.textContent");
}

TEST_F(PanelEndToEnd, AnImagesCardShowsItsThumbnailAndItsTextIsRecognisedAndCopied) {
  ASSERT_TRUE(open_with_shortcut()) << "the shortcut did not show the panel";
  const std::string png = root_ + "/words.png";
  ASSERT_EQ(run({"convert", "-size", "520x120", "xc:white", "-fill", "black", "-pointsize", "48", "-gravity", "center",
                 "-annotate", "+0+0", "Quill Nest 2026", png})
                .status,
            0);
  owners_.push_back(std::make_unique<Child>(
      std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png}));
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }, 15s)) << rows().dump();
  const std::string id = page_text("document.querySelector('.row')?.dataset.id");

  ASSERT_TRUE(rest_on_row(id, [&] {
    return page_text("document.querySelector('.quicklook img')?.naturalWidth") != "" &&
           page_text("document.querySelector('.quicklook img')?.naturalWidth") != "0";
  })) << "the card shows no decoded thumbnail";
  // The button waits for the card's recognition; a card closed meanwhile (a history reload) is
  // opened again by resting on the row.
  int nudge = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string button = driver_->find_xpath("//aside//button[normalize-space()='复制文字']");
        // A pointer already on the row makes no new entry: it moves off and back.
        if (button.empty()) {
          (void)driver_->pointer_move(driver_->find("#search"));
          (void)driver_->pointer_move(driver_->find("#item-" + id), 1 + nudge++ % 3, 1);
        }
        return !button.empty() &&
               page_text("document.querySelector('.quick-foot button[aria-busy=\"false\"]:last-child')?.textContent") ==
                   "复制文字" &&
               driver_->click(button);
      },
      60s))
      << "the recognised-text button never became usable";
  EXPECT_TRUE(wait_until(
      [&] { return page_text("document.querySelector('.toast .toast-message')?.textContent") == "已复制文字"; }, 15s))
      << "the toast reads \"" << page_text("document.querySelector('.toast .toast-message')?.textContent") << "\"";
  EXPECT_TRUE(wait_until(
      [&] {
        return run({"xclip", "-o", "-selection", "clipboard"}).out == "Quill Nest 2026";
      },
      15s))
      << "the clipboard holds \"" << run({"xclip", "-o", "-selection", "clipboard"}).out << "\"";
  EXPECT_TRUE(wait_until([&] { return rows().size() >= 1 && rows()[0] == "Quill Nest 2026"; }, 15s)) << rows().dump();

  // The detail view of the image opens its viewer on a double click.
  ASSERT_TRUE(driver_->send_keys(driver_->find("#item-" + id), " "));
  const auto viewer_shown = [&] {
    const std::string width = page_text("document.querySelector('.image-viewer img')?.naturalWidth");
    return !width.empty() && width != "0";
  };
  // The image box is drawn again while the dialog opens, so a press can meet a stale element.
  ASSERT_TRUE(wait_until(
      [&] {
        if (viewer_shown()) return true;
        const std::string opener = driver_->find(".image-zoomable");
        return !opener.empty() && driver_->double_click(opener) && wait_until(viewer_shown, 5s);
      },
      30s))
      << "no viewer with the decoded image";
  ASSERT_TRUE(wait_until([&] { return dialog_settled() && driver_->find(".motion-ghost").empty(); }))
      << "the dialog did not settle";
  const auto viewer = driver_->element_screenshot(driver_->find(".image-viewer"));
  EXPECT_GT(viewer.size(), 8u);
  std::ofstream("panel-image-viewer.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(viewer.data()), static_cast<std::streamsize>(viewer.size()));
}

// The development switch: a development build loads the page from the page's development server
// (started here) with the same host script and bridge; a release build ignores the switch and
// loads the embedded page.
class DevelopmentSwitch : public PanelEndToEnd {
 protected:
  void SetUp() override {
#ifndef NDEBUG
    const std::string web = QN_WEB_DIR;
    server_ = std::make_unique<Child>(std::vector<std::string>{QN_NODE, web + "/node_modules/vite/bin/vite.js", web});
    const std::string probe =
        "fetch('" + kDevelopmentUrl + "').then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))";
    ASSERT_TRUE(wait_until(
        [&] {
          return run({QN_NODE, "-e", probe}).status == 0;
        },
        60s))
        << "the development server did not start";
#endif
    PanelEndToEnd::SetUp();
  }
  void TearDown() override {
    PanelEndToEnd::TearDown();
    server_.reset();
  }
  std::vector<std::string> arguments() const override { return {"--automation", "--background", "--dev-page"}; }

  std::unique_ptr<Child> server_;
};

TEST_F(DevelopmentSwitch, ADevelopmentBuildLoadsTheServersPageAndAReleaseBuildTheEmbeddedOne) {
  ASSERT_TRUE(open_with_shortcut()) << "the shortcut did not show the panel";
#ifdef NDEBUG
  EXPECT_EQ(page_text("location.href"), "app://localhost/index.html");
#else
  EXPECT_EQ(page_text("location.href"), kDevelopmentUrl);
#endif
  // The bridge answers the page: a copy reaches the list.
  copy("quill development page");
  EXPECT_TRUE(wait_rows({"quill development page"})) << rows().dump();
}

}  // namespace
}  // namespace shell_desktop
