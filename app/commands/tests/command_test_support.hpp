// A back end for the command tests: a real store in a temporary directory under a manual
// clock, the in-memory application shell, the core's dispatcher with our bodies installed, and
// a platform layer in memory that records what the commands ask of it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_core/clock.hpp"
#include "clipboard_core/records.hpp"
#include "commands/commands.hpp"
#include "commands/ocr.hpp"
#include "core_test_support.hpp"
#include "fake_application.hpp"
#include "quill_nest_app/blocking_pool.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace commands_test {

struct WriteCall {
  std::string text;
  clipboard_core::FormatMap formats;
  std::optional<std::vector<std::uint8_t>> png;
};

struct PasteCall {
  quill_nest_app::PasteTarget target;
  std::optional<std::uint32_t> expected;
};

// The platform layer in memory. Every call is recorded; failures are scripted.
class FakePlatform {
 public:
  commands::CommandPlatform platform();

  std::vector<WriteCall> writes() const;
  std::vector<PasteCall> pastes() const;
  std::vector<std::optional<std::string>> recognitions() const;
  std::uint32_t sequence() const;

  void fail_write(bool fail);
  void set_sequence(std::uint32_t sequence);
  void fail_refresh(std::optional<std::string> message);
  void fail_paste(std::optional<std::string> message);
  void set_autostart_result(bool stays_off, std::optional<std::string> set_error = {},
                            std::optional<std::string> get_error = {});
  bool autostart() const;
  // The next recognitions answer these texts in order (then "识别文字"); a none fails.
  void script_recognitions(std::deque<std::optional<std::string>> answers);
  void set_languages(std::vector<commands::OcrLanguage> languages, std::optional<std::string> error = {});

 private:
  mutable std::mutex mutex_;
  std::vector<WriteCall> writes_;
  std::vector<PasteCall> pastes_;
  std::vector<std::optional<std::string>> recognitions_;
  std::deque<std::optional<std::string>> recognition_answers_;
  std::uint32_t sequence_ = 100;
  bool fail_write_ = false;
  std::optional<std::string> refresh_error_;
  std::optional<std::string> paste_error_;
  bool autostart_ = false;
  bool autostart_stays_off_ = false;
  std::optional<std::string> set_autostart_error_;
  std::optional<std::string> get_autostart_error_;
  std::vector<commands::OcrLanguage> languages_;
  std::optional<std::string> languages_error_;
  std::int64_t recognized_at_ = 5'000'000;
};

// The worker's time, moved by the test. Pauses return at once and are logged.
class TestWorkerClock final : public commands::WorkerClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& channel_lock,
                  time_point deadline) override {
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back({&cv, channel_lock.mutex()});
      ++waits_;
      changed_.notify_all();
      if (now_ >= deadline) {
        waiters_.pop_back();
        return;
      }
    }
    cv.wait(channel_lock);
    std::lock_guard lock(mutex_);
    waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; }));
  }

  void advance(std::chrono::milliseconds by) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      waiters = waiters_;
    }
    for (const Waiter& w : waiters) {
      std::lock_guard channel(*w.mutex);
      w.cv->notify_all();
    }
  }
  // Waits until the worker has started its `n`th idle wait.
  bool wait_for_idle(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waits_ >= n; });
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{};
  std::vector<Waiter> waiters_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::size_t waits_ = 0;
};

// One back end per test.
class Backend {
 public:
  Backend();
  ~Backend();

  // Dispatches and waits for the answer.
  quill_nest_app::Answer call(std::string_view command, const nlohmann::json& args = nlohmann::json::object());
  // The answer's JSON value; fails the test for an error or bytes.
  nlohmann::json value(std::string_view command, const nlohmann::json& args = nlohmann::json::object());

  // Runs `body` with the data mutex held.
  template <class F>
  auto locked(F&& body) {
    auto inner = state->inner->lock();
    return body(**inner);
  }

  // Stores a text record (captured now, then the clock moves 1 ms); answers its id.
  std::string add_text(const std::string& text, clipboard_core::FormatMap formats = {});
  // Stores an image record with PNG bytes `png` and thumbnail `thumbnail`; answers its id.
  std::string add_image(std::vector<std::uint8_t> png, std::vector<std::uint8_t> thumbnail = {1, 2, 3});
  // Captures `item`, then moves the clock 1 ms; answers the stored record's id.
  std::string store_item(const clipboard_core::ClipboardItem& item);

  clipboard_core::ManualClock clock{1'700'000'000'000};
  core_test::TempDir dir;
  std::shared_ptr<quill_nest_app::AppState> state;
  quill_nest_app::fakes::FakeApplication app;
  FakePlatform platform;
  quill_nest_app::BlockingPool pool;
  quill_nest_app::Dispatcher dispatcher{app, pool};
};

}  // namespace commands_test
