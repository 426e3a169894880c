// Text recognition of stored images: the one recognition step that the page's commands and
// the background worker "image-ocr-queue" share, the worker with its wake channel, and the
// process-wide lock that lets only one recognition run at a time.
//
// Lock order: OCR_SERIAL, then the data mutex. The data mutex is released while the
// recogniser runs and taken again only to store the result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"

namespace commands {

inline constexpr std::string_view kOcrThreadName = "image-ocr-queue";
inline constexpr std::string_view kOcrLanguageInvalid = "识别语言无效";
inline constexpr std::string_view kOcrLockUnavailable = "OCR 任务锁不可用";
inline constexpr std::string_view kOcrResultUnreadable = "无法读取识别结果";
inline constexpr std::string_view kOcrImageGone = "图片已不存在";
inline constexpr std::string_view kOcrSaveFailed = "图片已不存在或识别结果保存失败";
inline constexpr std::string_view kOcrWorkerStarted = "OCR worker already started";
inline constexpr std::size_t kMaxOcrLanguageBytes = 64;

inline constexpr std::chrono::milliseconds kOcrPauseBetweenImages{100};
inline constexpr std::chrono::milliseconds kOcrPauseAfterDeferFailure{1000};
inline constexpr std::chrono::milliseconds kOcrIdleWait{60'000};

// Held for the whole of one recognition step, whoever asked for it. Never destroyed, so a
// recognition still running while the process exits finds it intact.
extern quill_nest_app::PoisonLock& OCR_SERIAL;

// The platform's recogniser: PNG bytes and a language tag (none or empty: automatic) to a
// result stamped with the current engine version, or the platform's sentence.
using Recognizer = std::function<clipboard_core::Result<clipboard_core::OcrText>(
    const std::vector<std::uint8_t>& png, const std::optional<std::string>& language)>;

struct RecognitionOutcome {
  clipboard_core::OcrText result;
  bool changed = false;  // a new result was stored (false: a stored one was reused)
};

// The blocking step: reuse a stored result of the current engine version in the requested
// language (unless `force`), else read the full PNG, recognise without the data mutex and store
// the result. Runs on the calling thread.
clipboard_core::Result<RecognitionOutcome> recognition_step(const quill_nest_app::AppState& state,
                                                            const std::string& id,
                                                            const std::optional<std::string>& language, bool force,
                                                            const Recognizer& recognize);

// Checks the language, runs the step on the calling thread (an escaping exception answers
// "后台任务失败，请重试") and emits "ocr_changed" when a new result was stored.
clipboard_core::Result<clipboard_core::OcrText> recognize_stored_image(quill_nest_app::Application& app,
                                                                       const quill_nest_app::AppState& state,
                                                                       const std::string& id,
                                                                       const std::optional<std::string>& language,
                                                                       bool force, const Recognizer& recognize);

// ---- the wake channel: no data, capacity 1 ----

// The worker's time: its pauses and the bounded idle wait. Tests drive it by hand.
class WorkerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WorkerClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until notified or `deadline` passes on
  // this clock; may return early, the caller checks again.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) = 0;
};

WorkerClock& steady_worker_clock();

class WakeChannel {
 public:
  // Puts one wake-up in without waiting; false when one is already pending or no receiver is left.
  bool try_send();
  // Waits until a wake-up is pending (taking it) or `timeout` passes on `clock`. Woken, timed
  // out, or closed (the sender is gone and nothing is pending).
  enum class Wait { woken, timed_out, closed };
  Wait receive_for(std::chrono::milliseconds timeout, WorkerClock& clock);
  // The sending end is gone.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// ---- the worker ----

// The worker's body, callable on any thread (the tests run it on one of their own).
class OcrWorker {
 public:
  OcrWorker(quill_nest_app::Application& app, quill_nest_app::AppState state, Recognizer recognize,
            WorkerClock& clock = steady_worker_clock());

  // One turn: reads up to 8 ids from the queue and recognises them one by one, deferring the
  // failures. Answers how many ids the queue gave (0: the worker should wait).
  std::size_t drain_batch();
  // Batches until the queue is empty, then waits for a wake-up or 60 s; until the channel closes.
  void run(const std::shared_ptr<WakeChannel>& wake);

 private:
  quill_nest_app::Application& app_;
  quill_nest_app::AppState state_;
  Recognizer recognize_;
  WorkerClock& clock_;
};

// Creates the wake channel, keeps its sending end for the rest of the process and starts the
// thread "image-ocr-queue" (never joined). A second call fails with "OCR worker already started".
clipboard_core::Status start_image_ocr(quill_nest_app::Application& app, const quill_nest_app::AppState& state,
                                       Recognizer recognize, WorkerClock& clock = steady_worker_clock());

// Wakes the worker without waiting; nothing when it is already woken or not started.
void wake_image_ocr();

}  // namespace commands
