// The record views on the real program, measured in the page (performance.now) through
// WebKitWebDriver with real input, 20 runs each (p50 and p95 as counters):
//   card_drawn     the pointer arriving on a short text's row (its pointer-enter) to the frame
//                  after the one that first holds the hover card with the record's text
//                  (card_drawn_mebibyte: the same for the 1 MiB text)
//   detail_text    Space on the row of a 1 MiB text to the frame after the one whose detail view
//                  first holds the whole text in its text box
//   detail_image   Space on the row of a 1920 × 1080 image to the detail view's full image decoded
// The records are copied with xclip, so they travel the real capture path first.
//
// Needs an X display and a keyring:
//   scripts/desktop-session.sh build/release/bench/record_views_bench
// CI smoke (QN_BENCH_SMOKE=1): 3 runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_support.hpp"
#include "page_figures.hpp"

namespace {

using page_figures::report;
using page_figures::runs;
using shell_desktop::Child;
using shell_desktop::wait_until;
using shell_desktop::WebDriver;
using namespace std::chrono_literals;

// WebDriver's key codes.
const std::string kEscape = "\xEE\x80\x8C";  // U+E00C

constexpr std::size_t kMebibyte = 1'048'576;

// A 1 MiB text of short lines, its first line the row's title.
std::string mebibyte_text() {
  std::string text = "quill bench mebibyte\n";
  const std::string line =
      "Meeting notes and follow-ups for the week, with names, dates and a few numbers 0123456789.\n";
  while (text.size() + line.size() <= kMebibyte) text += line;
  text.append(kMebibyte - text.size(), 'x');
  return text;
}

// A screenshot-like picture's text: 56 lines of words, as an editor full of code would show.
std::string screen_lines() {
  const std::vector<std::string> words = {"const",  "record", "view",  "panel", "image", "detail",  "card",
                                          "hover",  "store",  "query", "page",  "text",  "history", "device",
                                          "source", "copy",   "paste", "group", "link",  "time"};
  std::string text;
  unsigned seed = 7;
  for (int line = 0; line < 56; ++line) {
    for (int word = 0; word < 24; ++word) {
      seed = seed * 1103515245u + 12345u;
      text += words[(seed >> 16) % words.size()];
      text += word == 23 ? "\n" : " ";
    }
  }
  return text;
}

// One program for the whole run, with a data directory of its own and three records copied by
// another application: a 1920 × 1080 screenshot-like image (about 290 KB of PNG), the 1 MiB text and a short text.
class Program {
 public:
  Program() {
    char pattern[] = "/tmp/qn-record-views-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    std::filesystem::create_directories(root_ + "/data");
    std::filesystem::create_directories(root_ + "/config");
    driver_ = std::make_unique<WebDriver>();
    if (!driver_->start_session(QN_APP_BINARY, {"--automation", "--background"}) ||
        !wait_until(
            [&] { return driver_->execute("return document.querySelector('.status')?.textContent;") == "记录中"; },
            30s)) {
      error_ = "no WebDriver session";
      return;
    }
    // Real pointer input needs the panel on screen: opened by its shortcut, as a user does.
    if (!show_panel()) {
      error_ = "the shortcut did not show the panel";
      return;
    }
    const std::string png = root_ + "/screen.png";
    if (shell_desktop::run({"convert", "-size", "1920x1080", "gradient:#f4f7fb-#dfe8f3", "-depth", "8", "-fill",
                            "#263448", "-pointsize", "17", "-annotate", "+24+28", screen_lines(), png})
            .status != 0) {
      error_ = "ImageMagick could not draw the image";
      return;
    }
    if (!copy({"-t", "image/png", "-i", png}, 1) || !copy_text(mebibyte_text(), 2) ||
        !copy_text("quill bench short text", 3))
      return;
    const auto ids = driver_->execute("return Array.from(document.querySelectorAll('.row'), (r) => r.dataset.id);");
    short_id_ = ids[0].get<std::string>();
    text_id_ = ids[1].get<std::string>();
    image_id_ = ids[2].get<std::string>();
    // The image's background recognition ends with a history reload, which closes an open card:
    // the figures are taken after it (its recognised text becomes the row's title). The smoke run
    // does not wait; a card closed under it is measured again.
    const std::string title = "return document.querySelector('#item-" + image_id_ + " .title')?.textContent;";
    const auto before = driver_->execute(title);
    if (std::getenv("QN_BENCH_SMOKE") == nullptr) wait_until([&] { return driver_->execute(title) != before; }, 120s);
    ok_ = true;
  }
  ~Program() {
    driver_.reset();
    owners_.clear();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  bool ok() const { return ok_; }
  bool show_panel() {
    const auto viewable = [] {
      return !shell_desktop::run({"xdotool", "search", "--onlyvisible", "--name", "^Quill Nest$"}).out.empty();
    };
    if (viewable()) return true;
    return wait_until(
        [&] {
          shell_desktop::run({"xdotool", "key", "--clearmodifiers", "super+shift+v"});
          return wait_until(viewable, 3s);
        },
        20s);
  }
  const std::string& error() const { return error_; }
  WebDriver& driver() { return *driver_; }
  const std::string& short_id() const { return short_id_; }
  const std::string& text_id() const { return text_id_; }
  const std::string& image_id() const { return image_id_; }

 private:
  bool copy_text(const std::string& text, std::size_t rows) {
    const std::string file = root_ + "/copy-" + std::to_string(rows) + ".txt";
    std::ofstream(file, std::ios::binary) << text;
    return copy({"-i", file}, rows);
  }
  // Another application owns the clipboard (xclip stays until the next copy) until `rows` show.
  bool copy(const std::vector<std::string>& args, std::size_t rows) {
    std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    owners_.push_back(std::make_unique<Child>(argv));
    if (wait_until([&] { return driver_->execute("return document.querySelectorAll('.row').length;") == rows; }, 30s))
      return true;
    error_ = "copy " + std::to_string(rows) + " did not reach the history";
    return false;
  }

  std::string root_;
  std::unique_ptr<WebDriver> driver_;
  std::vector<std::unique_ptr<Child>> owners_;
  std::string short_id_, text_id_, image_id_;
  std::string error_ = "not started";
  bool ok_ = false;
};

Program& program() {
  static Program instance;
  return instance;
}

// Arms the page: `start` on the first `event` of the row, then the frame loop until `ready`
// holds, answered as window.__qnMeasure (milliseconds) by the frame after, or once `settle`
// (a promise-returning expression over the element found) resolves.
std::string arm(const std::string& row_id, const std::string& event, const std::string& ready,
                const std::string& settle = "") {
  return "const row = document.getElementById(" + nlohmann::json("item-" + row_id).dump() +
         ");"
         "window.__qnMeasure = null; let start = null;"
         "row.addEventListener(" +
         nlohmann::json(event).dump() +
         ", () => { if (start === null) start = performance.now(); }, {capture: true, once: true});"
         "const found = () => { " +
         ready +
         " };"
         "const frame = () => {"
         "  const el = start === null ? null : found();"
         "  if (!el) return requestAnimationFrame(frame);" +
         (settle.empty()
              ? "  requestAnimationFrame(() => { window.__qnMeasure = performance.now() - start; });"
              : "  Promise.resolve(" + settle +
                    ").then(() => { window.__qnMeasure = performance.now() - start; }, () => { window.__qnMeasure = -1; });") +
         "};"
         "requestAnimationFrame(frame); return true;";
}

// The figure once the page has it; none after `limit` (a run the page never finished).
std::optional<double> measured(WebDriver& driver, std::chrono::milliseconds limit) {
  std::optional<double> value;
  wait_until(
      [&] {
        auto v = driver.execute("return window.__qnMeasure;");
        if (v.is_number()) value = v.get<double>();
        return value.has_value();
      },
      limit);
  if (value && *value < 0) return std::nullopt;
  return value;
}

bool calm(WebDriver& driver) {
  return wait_until(
      [&] {
        return driver.execute("return !document.querySelector('.quicklook, dialog, .detail-morph, .motion-ghost');") ==
               true;
      },
      10s);
}

void RecordViews(benchmark::State& state) {
  Program& app = program();
  if (!app.ok()) {
    state.SkipWithError(app.error().c_str());
    return;
  }
  WebDriver& driver = app.driver();
  const std::string search = driver.find("#search");
  std::vector<double> card, card_mebibyte, text, image;
  for (auto _ : state) {
    // Pointer rest → card drawn, alternating the short text and the 1 MiB one, so every run
    // fetches its record anew.
    for (int i = 0;
         i < 6 * runs() && (static_cast<int>(card.size()) < runs() || static_cast<int>(card_mebibyte.size()) < runs());
         ++i) {
      const bool big = i % 2 == 1;
      std::vector<double>& out = big ? card_mebibyte : card;
      if (static_cast<int>(out.size()) >= runs()) continue;
      const std::string& id = big ? app.text_id() : app.short_id();
      app.show_panel();
      driver.pointer_move(search);
      if (!calm(driver)) continue;
      const std::string expected =
          big ? "el.value.length === " + std::to_string(kMebibyte) : "el.value === 'quill bench short text'";
      driver.execute(arm(id, "pointerenter",
                         "const el = document.querySelector('.quicklook:not(.motion-ghost) textarea'); return el && " +
                             expected + " ? el : null;"));
      driver.pointer_move(driver.find("#item-" + id));
      if (auto ms = measured(driver, 5s)) out.push_back(*ms);
      else std::fprintf(stderr, "card run %d on %s measured nothing\n", i, big ? "the 1 MiB text" : "the short text");
    }
    driver.pointer_move(search);

    // Space → the detail view of the 1 MiB text filled; Space → the full image decoded.
    const auto detail = [&](const std::string& id, const std::string& ready, const std::string& settle,
                            std::vector<double>& out) {
      for (int tries = 0; static_cast<int>(out.size()) < runs() && tries < 3 * runs(); ++tries) {
        if (!calm(driver)) {
          driver.send_keys(driver.find("dialog"), kEscape);
          continue;
        }
        app.show_panel();
        driver.execute(arm(id, "keydown", ready, settle));
        driver.send_keys(driver.find("#item-" + id), " ");
        if (auto ms = measured(driver, 10s)) out.push_back(*ms);
        else std::fprintf(stderr, "detail run %d measured nothing\n", tries);
        driver.send_keys(driver.find("dialog"), kEscape);
      }
    };
    detail(app.text_id(),
           "const el = document.querySelector('dialog .modal-body textarea'); return el && el.value.length === " +
               std::to_string(kMebibyte) + " ? el : null;",
           "", text);
    detail(
        app.image_id(),
        "const el = document.querySelector('dialog .modal-body img'); return el && el.naturalWidth === 1920 ? el : null;",
        "el.decode()", image);
    state.SetIterationTime(0.001);
  }
  report(state, "card_drawn", card);
  report(state, "card_drawn_mebibyte", card_mebibyte);
  report(state, "detail_text", text);
  report(state, "detail_image", image);
}

}  // namespace

BENCHMARK(RecordViews)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
