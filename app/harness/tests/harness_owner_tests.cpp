// The back end through the harness against clipboard owners that misbehave, and against the
// X server going away: the program's own commands never wait behind another application's
// slow answer, long target lists cost little, and a lost display is reported.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "harness_process.hpp"
#include "media/png.hpp"
#include "png_fixture.hpp"
#include "x11_harness.hpp"

namespace {

using harness_test::HarnessProcess;
using harness_test::json;
using x11_harness::BurstOwner;
using x11_harness::TestOwner;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The bounds the program keeps are far tighter (100 ms, 2.1 s); these leave room for a busy
// machine while still failing a command that waits for the read.
constexpr auto kPrompt = 1000ms;
constexpr auto kReadFailsBy = 3000ms;

std::string temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-owner-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A screenshot-sized picture that compresses well, so the owner can answer it in one piece.
x11_harness::Bytes screen_png(std::uint32_t width, std::uint32_t height) {
  media::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0xff);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4 * 997) image.pixels[i] = 0x10;
  auto png = media::png(image);
  if (!png) throw std::runtime_error(png.message());
  return *png;
}

// A valid picture whose stored form is over the 32 MiB limit though the copy itself is small:
// every row is the one above plus a fixed step, which the file's Up filter turns into repeats
// while the store's own filter choice sees noise.
x11_harness::Bytes over_limit_png(std::uint32_t side) {
  const std::size_t row = std::size_t{side} * 4;
  std::mt19937 random(44);
  std::vector<std::uint8_t> step(row), rows(row * side);
  for (auto& b : step) b = static_cast<std::uint8_t>(0x70 + random() % 0x21);
  for (std::size_t i = 0; i < row; ++i) rows[i] = static_cast<std::uint8_t>(random());
  for (std::size_t i = row; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(rows[i - row] + step[i % row]);
  media::testing::PngSpec spec;
  spec.width = spec.height = side;
  spec.rows = std::move(rows);
  spec.filters = 0x20;  // PNG_FILTER_UP
  spec.level = 9;
  return media::testing::write_png(spec);
}

// CPU time the harness's capture thread has used so far.
std::chrono::milliseconds capture_thread_cpu(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "clipboard-captu") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stol(field);  // utime, stime
    }
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
  }
  return std::chrono::milliseconds(0);
}

std::string clipboard_text() {
  return x11_harness::text(x11_harness::run_to_end({"xclip", "-o", "-selection", "clipboard"}));
}

class HarnessOwners : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    owner.reset();
    harness.reset();
    std::filesystem::remove_all(root);
  }

  void start() {
    harness = std::make_unique<HarnessProcess>(QN_HARNESS,
                                               std::vector<std::string>{"--background", "--data-dir", root + "/data"});
    auto first = harness->started();
    ASSERT_TRUE(first) << "the harness did not start";
    ASSERT_TRUE(first->value("ready", false)) << first->dump();
  }

  json history() {
    json reply = harness->harness("history");
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply["value"];
  }

  bool history_holds(const std::string& text) {
    for (const json& item : history()) {
      if (item["text"] == text) return true;
    }
    return false;
  }

  // Runs `copy` and waits until the history has changed once more.
  template <class Copy>
  void recorded_after(Copy copy) {
    const std::size_t before = harness->event_count("history_changed");
    copy();
    ASSERT_TRUE(harness->wait_event("history_changed", before + 1)) << "the copy was not recorded";
  }

  void copy_with_xclip(const std::string& text) {
    recorded_after([&] { ASSERT_EQ(harness_test::run({"xclip", "-selection", "clipboard", "-i"}, text), 0); });
  }

  // Times one command or harness request.
  template <class Request>
  Clock::duration timed(Request request) {
    const auto started = Clock::now();
    const json reply = request();
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return Clock::now() - started;
  }

  std::string root = temp_dir();
  std::unique_ptr<HarnessProcess> harness;
  std::unique_ptr<TestOwner> owner;
};

// An owner that never sends its text, or takes its time over an image: the read of it waits, a
// copy of a record meanwhile does not, and a later copy elsewhere is neither overwritten nor
// missed.
TEST_F(HarnessOwners, ACopyCommandDoesNotWaitForASilentOwner) {
  copy_with_xclip("record A");
  const std::string id = history()[0]["id"];

  struct Case {
    const char* target;
    x11_harness::Bytes data;
    TestOwner::Mode mode;
  };
  const Case cases[] = {
      {"UTF8_STRING", x11_harness::bytes("slow"), TestOwner::Mode::silent_on_data},
      {"image/png", screen_png(640, 480), TestOwner::Mode::answer_late},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    owner.reset();
    owner = std::make_unique<TestOwner>(std::map<std::string, x11_harness::Bytes>{{c.target, c.data}}, c.mode);
    ASSERT_TRUE(owner->wait_for_data_request(10s)) << "the capture never asked the owner for its data";
    const auto took = timed([&] { return harness->command("activate_item", {{"id", id}, {"action", "copy"}}); });
    EXPECT_LT(took, kPrompt) << "the copy waited for the read of the slow owner";
    EXPECT_EQ(clipboard_text(), "record A");
  }

  copy_with_xclip("newer");
  EXPECT_EQ(clipboard_text(), "newer");
  EXPECT_TRUE(history_holds("newer"));
}

// An owner that keeps sending small pieces: the read gives up at its overall limit, and the
// panel and the history answer meanwhile.
TEST_F(HarnessOwners, ADrippingOwnerFailsTheReadByItsLimitWhileThePanelAnswers) {
  const std::size_t before = harness->event_count("capture_status_changed");
  owner = std::make_unique<TestOwner>(
      std::map<std::string, x11_harness::Bytes>{{"UTF8_STRING", x11_harness::bytes("drip")}},
      TestOwner::Mode::drip_incr);
  ASSERT_TRUE(owner->wait_for_data_request(10s));
  const auto read_began = owner->first_targets_request();
  ASSERT_TRUE(read_began);

  EXPECT_LT(timed([&] { return harness->harness("show_panel"); }), kPrompt) << "show_panel waited for the read";
  const json query = {{"text", ""}, {"filter", "all"}, {"limit", 10}};
  EXPECT_LT(timed([&] {
              return harness->command("query_history", {{"query", query}});
            }),
            kPrompt)
      << "query_history waited for the read";

  ASSERT_TRUE(harness->wait_event("capture_status_changed", before + 1, 15s)) << "the read never ended";
  const auto ended = harness->event_time("capture_status_changed", before + 1);
  EXPECT_LT(*ended - *read_began, kReadFailsBy) << "the read outlived its limit";
  const json status = harness->command("get_runtime_status");
  EXPECT_EQ(status["value"]["captureState"], "error") << status.dump();
  const json last_error = status["value"]["lastError"];
  EXPECT_TRUE(last_error.is_string() &&
              last_error.get<std::string>().find("剪贴板所属应用在 2 秒内没有响应") != std::string::npos)
      << status.dump();
}

// Owners offering thousands of targets: each read decides quickly, nothing piles up from one
// owner to the next, and atoms that name nothing cost no more than names.
TEST_F(HarnessOwners, LongTargetListsCostLittle) {
  struct Case {
    TestOwner::Filler filler;
    const char* text;
  };
  const Case cases[] = {
      {{16'000, 0, false}, "names 1"}, {{16'000, 0, false}, "names 2"}, {{16'000, 0, false}, "names 3"},
      {{16'000, 0, false}, "names 4"}, {{16'000, 0, false}, "names 5"}, {{0, 16'000, false}, "absent atoms"},
  };
  for (const Case& c : cases) {
    recorded_after([&] {
      owner.reset();
      owner = std::make_unique<TestOwner>(
          std::map<std::string, x11_harness::Bytes>{{"UTF8_STRING", x11_harness::bytes(c.text)}},
          TestOwner::Mode::answer, c.filler);
    });
    const auto spent = owner->targets_to_next_request();
    ASSERT_TRUE(spent) << c.text;
    EXPECT_LT(*spent, 500ms) << c.text << ": the list took long to look at";
    EXPECT_TRUE(history_holds(c.text)) << c.text;
  }
  copy_with_xclip("right after");
  EXPECT_TRUE(history_holds("right after"));
}

// Owners that take their time before the first answer: an image is waited for (toolkits encode
// a large one before answering), a text is not.
TEST_F(HarnessOwners, AnImageIsWaitedForWhereATextIsGivenUp) {
  struct Case {
    const char* target;
    x11_harness::Bytes data;
    TestOwner::Mode mode;
    const char* stored_kind;  // none: refused
  };
  const Case cases[] = {
      {"image/png", screen_png(3840, 2160), TestOwner::Mode::answer_late, "image"},
      {"UTF8_STRING", x11_harness::bytes("never sent"), TestOwner::Mode::silent_on_data, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t stored_before = harness->event_count("history_changed");
    const std::size_t status_before = harness->event_count("capture_status_changed");
    owner.reset();
    owner = std::make_unique<TestOwner>(std::map<std::string, x11_harness::Bytes>{{c.target, c.data}}, c.mode);
    ASSERT_TRUE(owner->wait_for_data_request(10s)) << "the capture never asked for the data";
    const auto asked = *owner->first_data_request();
    // The outcome is waited for, not the next status: the previous owner's going has a status
    // of its own, and a read begun for it can meet this owner and be given up for the newer copy.
    if (c.stored_kind != nullptr) {
      ASSERT_TRUE(harness->wait_event("history_changed", stored_before + 1, 30s)) << "the image was never stored";
      EXPECT_EQ(harness->event_count("history_changed"), stored_before + 1);
      EXPECT_EQ(history()[0]["kind"], c.stored_kind);
      const json status = harness->command("get_runtime_status")["value"];
      EXPECT_EQ(status["captureState"], "recording") << status.dump();
    } else {
      json status;
      std::optional<Clock::time_point> ended;
      for (std::size_t seen = status_before + 1; !ended; ++seen) {
        ASSERT_TRUE(harness->wait_event("capture_status_changed", seen, 30s)) << "the read never ended";
        status = harness->command("get_runtime_status")["value"];
        if (status["captureState"] == "error") ended = harness->event_time("capture_status_changed", seen);
      }
      EXPECT_LT(*ended - asked, kReadFailsBy) << "the text's read outlived its limit";
      EXPECT_EQ(harness->event_count("history_changed"), stored_before);
      EXPECT_TRUE(status["lastError"].is_string() &&
                  status["lastError"].get<std::string>().find("剪贴板所属应用在 2 秒内没有响应") != std::string::npos)
          << status.dump();
    }
  }
}

// An image that takes the capture a second to refuse, then a burst of copies behind it: the
// refusal is readable until a copy is stored, and the burst's newest copy is kept even when the
// monitor had to drop notifications.
TEST_F(HarnessOwners, ABurstBehindARefusedImageKeepsItsNewestCopy) {
  const std::size_t stored_before = harness->event_count("history_changed");
  const std::size_t status_before = harness->event_count("capture_status_changed");
  const auto idle = capture_thread_cpu(harness->pid());
  owner = std::make_unique<TestOwner>(std::map<std::string, x11_harness::Bytes>{{"image/png", over_limit_png(4000)}},
                                      TestOwner::Mode::answer);
  // A copy during the image's read would give the read up; the burst starts once the capture
  // is well into preparing the image.
  bool preparing = false;
  for (auto give_up = Clock::now() + 30s; !preparing && Clock::now() < give_up;) {
    preparing = capture_thread_cpu(harness->pid()) - idle >= 150ms;
    if (harness->wait_event("capture_status_changed", status_before + 1, 10ms)) break;
  }
  ASSERT_TRUE(preparing) << "the capture never prepared the image";

  std::vector<std::string> texts;
  for (int i = 0; i < 90; ++i) texts.push_back("burst " + std::to_string(i));
  BurstOwner burst(texts, 10ms, 1000ms);
  ASSERT_TRUE(burst.wait_until_copied(30s));
  ASSERT_TRUE(burst.wait_for_last_request(30s)) << "the newest copy was never read";
  const json while_reading = harness->command("get_runtime_status")["value"];
  if (harness->event_count("history_changed") == stored_before) {
    EXPECT_EQ(while_reading["lastError"], "图片超过 32 MiB 限制，未保存这次复制") << while_reading.dump();
  }

  bool kept = false;
  std::size_t stored = harness->event_count("history_changed");
  for (; !kept; ++stored) {
    if (!harness->wait_event("history_changed", stored + 1, 15s)) break;
    kept = history_holds(texts.back());
  }
  ASSERT_TRUE(kept) << "the burst's newest copy was not stored";
  // The status as the capture left it after that store.
  const auto stored_at = *harness->event_time("history_changed", stored);
  std::size_t announced = status_before + 1;
  while (harness->event_count("capture_status_changed") >= announced &&
         *harness->event_time("capture_status_changed", announced) < stored_at) {
    ++announced;
  }
  ASSERT_TRUE(harness->wait_event("capture_status_changed", announced, 15s));
  const json status = harness->command("get_runtime_status")["value"];
  if (status["captureState"] == "error") {
    EXPECT_EQ(status["lastError"], "复制速度过快，部分通知未处理，请重新复制需要保留的内容") << status.dump();
  } else {
    EXPECT_EQ(status["captureState"], "recording") << status.dump();
  }
}

// The X server going away: capture reports that it stopped, and the process goes on answering.
TEST(HarnessLostDisplay, TheCaptureStatusSaysCaptureStoppedAndTheProcessLives) {
  x11_harness::BareServer server;
  ASSERT_FALSE(server.display().empty()) << "the bare X server did not start";
  const std::string root = temp_dir();
  const char* session_display = std::getenv("DISPLAY");
  const std::string restore = session_display != nullptr ? session_display : "";
  setenv("DISPLAY", server.display().c_str(), 1);
  HarnessProcess harness(QN_HARNESS, {"--background", "--data-dir", root + "/data"});
  setenv("DISPLAY", restore.c_str(), 1);
  auto first = harness.started();
  ASSERT_TRUE(first && first->value("ready", false)) << (first ? first->dump() : "no first line");
  ASSERT_EQ(harness.command("get_runtime_status")["value"]["captureState"], "recording");

  const std::size_t before = harness.event_count("capture_status_changed");
  server.kill_now();
  ASSERT_TRUE(harness.wait_event("capture_status_changed", before + 1)) << "the loss was not noticed";
  const json status = harness.command("get_runtime_status");
  EXPECT_EQ(status["value"]["captureState"], "error") << status.dump();
  EXPECT_EQ(status["value"]["lastError"], "无法启动剪贴板监听，请退出后重试") << status.dump();
  EXPECT_EQ(harness.finish(), 0) << "the process did not live on";
  std::filesystem::remove_all(root);
}

}  // namespace
