// The process-wide recognition worker: started once, woken from anywhere. A binary of its own,
// since the worker lives until the process ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "command_test_support.hpp"
#include "commands/ocr.hpp"

namespace {

std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(StartImageOcr, StartsOneWorkerThatLooksAtTheQueueAndASecondCallFails) {
  commands::wake_image_ocr();  // before the start: nothing happens

  // Lives as long as the worker, that is until the process ends.
  auto* backend = new commands_test::Backend();
  backend->add_image({1, 2, 3});
  auto recognised = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::once_flag>();
  commands::Recognizer recognize = [recognised, first](const auto&,
                                                       const auto&) -> clipboard_core::Result<clipboard_core::OcrText> {
    std::call_once(*first, [&] { recognised->set_value(); });
    return clipboard_core::OcrText{2, "text", "auto", 1};
  };

  // The worker's clock lives as long as the worker too.
  auto* clock = new commands_test::TestWorkerClock();
  ASSERT_TRUE(commands::start_image_ocr(backend->app, *backend->state, recognize, *clock).ok());
  auto second = commands::start_image_ocr(backend->app, *backend->state, recognize);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), commands::kOcrWorkerStarted);
  // The worker looked at the queue on its own, and it is the only one.
  ASSERT_EQ(recognised->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(threads_named(std::string(commands::kOcrThreadName)), 1u);

  // A wake-up brings the worker back to the queue; two merge into one and neither waits.
  ASSERT_TRUE(clock->wait_for_idle(1));
  commands::wake_image_ocr();
  commands::wake_image_ocr();
  ASSERT_TRUE(clock->wait_for_idle(2));
  // The process ends while the worker waits, not while it works.
}

}  // namespace
