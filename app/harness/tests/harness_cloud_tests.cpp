// The harness as the receiving device, inside the private desktop session and against the
// development service (scripts/with-cloud-service.sh around scripts/desktop-session.sh): A is a
// simulated device in this process, B the program's back end with the real X11 clipboard and
// keyring; xclip reads what B wrote.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "clipboard_core/random.hpp"
#include "harness_process.hpp"
#include "harness_service_settings.hpp"
#include "media/normalize.hpp"
#include "sim_device.hpp"
#include "test_images.hpp"

namespace {

using harness_test::HarnessProcess;
using harness_test::json;
using namespace std::chrono_literals;

// The clipboard selection as xclip prints it, in `target` when given (a fixed format name).
std::string clipboard(const std::string& target = {}) {
  std::string command = "xclip -o -selection clipboard";
  if (!target.empty()) command += " -t " + target;
  command += " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

class HarnessCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QN_CLOUD_CONTROL_URL") == nullptr) GTEST_SKIP() << "run inside scripts/with-cloud-service.sh";
    std::string pattern = (std::filesystem::temp_directory_path() / "qn-harness-cloud-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    harness_test::use_service_settings(root_);
    control_ = std::make_unique<cloud::testing::ControlApi>();
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  json answer(HarnessProcess& b, const std::string& command, const json& args = json::object()) {
    json reply = b.command(command, args);
    EXPECT_TRUE(reply.value("ok", false)) << command << ": " << reply.dump();
    return reply.value("value", json());
  }

  // A on a new account, and B, the harness, signed in to it with sync on and automatic receiving.
  void start_both(cloud::testing::SimDevice& a, HarnessProcess& b) {
    const std::string email = "h-" + clipboard_core::new_uuid_v4() + "@quillnest.test";
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(a.sign_in(*control_, email));
    auto key = a.enable();
    ASSERT_TRUE(key) << key.message();
    auto first = b.started();
    ASSERT_TRUE(first && first->value("ready", false)) << (first ? first->dump() : "the harness did not start");
    // Automatic receiving is off by default.
    json settings = answer(b, "get_settings");
    settings["autoReceiveClipboard"] = true;
    json applied = b.harness("settings", {{"settings", settings}});
    ASSERT_TRUE(applied.value("ok", false)) << applied.dump();
    answer(b, "cloud_send_code", {{"email", email}});
    answer(b, "cloud_login", {{"email", email}, {"code", control_->otp(email)}});
    answer(b, "cloud_enable", {{"recoveryKey", *key}});
    ASSERT_TRUE(cloud::testing::eventually([&] { return answer(b, "cloud_status").value("state", "") == "已连接"; }))
        << answer(b, "cloud_status").dump();
  }

  std::filesystem::path root_;
  std::unique_ptr<cloud::testing::ControlApi> control_;
};

TEST_F(HarnessCloud, ATextCopiedOnAIsOnTheX11ClipboardWithItsMarkerAndRecordedOnce) {
  cloud::testing::SimDevice a("A 的电脑");
  HarnessProcess b(QN_HARNESS, {"--background", "--data-dir", (root_ / "data").string()});
  ASSERT_NO_FATAL_FAILURE(start_both(a, b));

  control_->clear_log();
  const std::string text = "从 A 复制到桌面的文字 " + clipboard_core::new_uuid_v4();
  auto copied = a.copy_text(text);
  ASSERT_TRUE(copied) << copied.message();
  ASSERT_TRUE(cloud::testing::eventually([&] { return clipboard() == text; })) << answer(b, "cloud_status").dump();
  std::string event_id;
  for (const auto& entry : control_->log()) {
    if (entry.value("action", "") == "publish") event_id = entry["request"]["p_data"]["id"];
  }
  ASSERT_FALSE(event_id.empty());
  EXPECT_EQ(clipboard("application/x-quillnest-event"), R"({"event":")" + event_id + R"(","v":1})");

  // A later copy on B is recorded; the program's own write before it was not.
  const std::size_t changes = b.event_count("history_changed");
  ASSERT_EQ(harness_test::run({"xclip", "-selection", "clipboard", "-i"}, "B 之后的复制"), 0);
  ASSERT_TRUE(b.wait_event("history_changed", changes + 1));
  json history = b.harness("history");
  ASSERT_TRUE(history.value("ok", false)) << history.dump();
  ASSERT_EQ(history["value"].size(), 2u) << history.dump();
  EXPECT_EQ(history["value"][1]["id"], "cloud-" + event_id);
  EXPECT_EQ(history["value"][1]["text"], text);
}

// The program's own engine wiring wakes the recognition worker for a received image, which
// otherwise waits for the worker's minute timer.
TEST_F(HarnessCloud, AnImageReceivedFromAIsRecognisedWithinFiveSeconds) {
  cloud::testing::SimDevice a("A 的电脑");
  HarnessProcess b(QN_HARNESS, {"--background", "--data-dir", (root_ / "data").string()});
  ASSERT_NO_FATAL_FAILURE(start_both(a, b));

  const auto png = platform_services::testing_images::render_png({"Quill Nest 2026"});
  auto payload = media::normalize(png);
  ASSERT_TRUE(payload) << payload.message();
  const std::size_t recognised = b.event_count("ocr_changed");
  auto copied = a.copy(clipboard_core::ClipboardItem::from_image(std::move(*payload), "画图", "paint", "A 的电脑"));
  ASSERT_TRUE(copied) << copied.message();
  const auto received = [&] {
    json history = b.harness("history");
    return history.value("ok", false) && !history["value"].empty() && history["value"][0]["kind"] == "image";
  };
  ASSERT_TRUE(cloud::testing::eventually(received)) << answer(b, "cloud_status").dump();
  ASSERT_TRUE(b.wait_event("ocr_changed", recognised + 1, std::chrono::seconds(5)));
  // The recognised text replaces the image's title.
  json history = b.harness("history");
  EXPECT_NE(history["value"][0].value("text", "").find("Quill Nest 2026"), std::string::npos) << history.dump();
}

}  // namespace
