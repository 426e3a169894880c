/*
 * Recognises the text of stored images, on request from a command and in the background. Both ways
 * go through recognize_stored_image and recognition_step, which OCR_SERIAL limits to one image at
 * a time. The background worker drains the store's pending list, then sleeps on a WakeChannel
 * until it is woken, its idle wait ends or the channel closes. start_image_ocr must run first,
 * since wake_image_ocr reaches the worker through the channel it sets.
 */
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "commands/ocr.hpp"
#include "commands/rules.hpp"
#include "quill_nest_app/dispatcher.hpp"
#include "quill_nest_app/events.hpp"

namespace commands {

using clipboard_core::fail;
using clipboard_core::OcrText;
using clipboard_core::Result;
using clipboard_core::Status;
using quill_nest_app::AppState;

// Taken before the data mutex in recognition_step; code that needs both must keep that order or
// risk a deadlock. It is allocated and not deleted, so the detached worker can still lock it
// during program exit.
quill_nest_app::PoisonLock& OCR_SERIAL = *new quill_nest_app::PoisonLock();

namespace {

// The sending end of the worker's wake channel, set once by start_image_ocr; like OCR_SERIAL
// it outlives every thread.
struct WakeCell {
  std::mutex mutex;
  std::shared_ptr<WakeChannel> sender;
};
WakeCell& OCR_WAKE = *new WakeCell();

// The real clock behind the worker's waits. It is steady, so setting the system time neither
// shortens nor stretches a wait.
class SteadyWorkerClock final : public WorkerClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// A request without a language, or with an empty one, accepts any stored language. With "en"
// stored, nullopt, "" and "en" reuse the result, while "de" leads to a new recognition.
bool reusable(const OcrText& stored, const std::optional<std::string>& language) {
  return stored.engine_version == clipboard_store::kOcrEngineVersion &&
         (!language || language->empty() || *language == stored.language);
}

}  // namespace

WorkerClock& steady_worker_clock() {
  static SteadyWorkerClock clock;
  return clock;
}

// ---- the recognition step ----

Result<RecognitionOutcome> recognition_step(const AppState& state, const std::string& id,
                                            const std::optional<std::string>& language, bool force,
                                            const Recognizer& recognize) {
  // Held to the end of the step, so a second request for the same image waits and then finds the
  // saved result, unless it sets force.
  auto serial = OCR_SERIAL.lock();
  if (!serial) return fail(std::string(kOcrLockUnavailable));
  std::vector<std::uint8_t> png;
  {
    auto inner = state.inner->lock();
    if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
    if (!force) {
      auto stored = (*inner)->store.ocr(id);
      if (!stored) return fail(std::string(kOcrResultUnreadable));
      // The false marks an unchanged result, for which recognize_stored_image sends no event.
      if (*stored && reusable(**stored, language)) return RecognitionOutcome{**stored, false};
    }
    auto image = (*inner)->store.image_bytes(id, false);
    if (!image) return fail(std::string(kOcrImageGone));
    png = std::move(*image);
  }
  // Slow work, so the data mutex is released and other commands can use the store meanwhile. The
  // picture was moved out above and is owned here.
  auto result = recognize(png, language);
  if (!result) return result.error();
  auto inner = state.inner->lock();
  if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
  // Saved before it is returned: a result that cannot be stored counts as a failure, and the page
  // is not told of text that a later read would not find.
  if (!(*inner)->store.save_ocr(id, *result)) return fail(std::string(kOcrSaveFailed));
  return RecognitionOutcome{std::move(*result), true};
}

Result<OcrText> recognize_stored_image(quill_nest_app::Application& app, const AppState& state, const std::string& id,
                                       const std::optional<std::string>& language, bool force,
                                       const Recognizer& recognize) {
  // Checked before any lock is taken; the limit counts bytes, not characters.
  if (language && language->size() > kMaxOcrLanguageBytes) return fail(std::string(kOcrLanguageInvalid));
  std::optional<Result<RecognitionOutcome>> outcome;
  try {
    outcome.emplace(recognition_step(state, id, language, force, recognize));
  } catch (...) {
    // An exception from the recogniser or the store becomes an ordinary error, so the worker can
    // defer the image and go on with its batch.
    return fail(std::string(quill_nest_app::kTaskFailed));
  }
  if (!*outcome) return outcome->error();
  RecognitionOutcome& done = **outcome;
  if (done.changed) {
    (void)app.emit(quill_nest_app::events::kOcrChanged,
                   quill_nest_app::events::ocr_changed(id, clipboard_store::ocr_title(done.result.text),
                                                       done.result.recognized_at));
  }
  return std::move(done.result);
}

// ---- the wake channel ----

bool WakeChannel::try_send() {
  std::lock_guard lock(mutex_);
  // Wakes are merged: of three sends before the worker receives, the first returns true, the other
  // two false, and the worker wakes once.
  if (pending_ || closed_) return false;
  pending_ = true;
  cv_.notify_all();
  return true;
}

WakeChannel::Wait WakeChannel::receive_for(std::chrono::milliseconds timeout, WorkerClock& clock) {
  std::unique_lock lock(mutex_);
  // Fixed once, so a spurious wakeup does not restart the wait: with a timeout of 500 ms, one
  // after 200 ms leaves 300 ms.
  const auto deadline = clock.now() + timeout;
  while (true) {
    // Checked before closed_ and before the deadline, so a wake that was already sent is still
    // delivered after close or a late return. Clearing the flag lets the next try_send succeed.
    if (pending_) {
      pending_ = false;
      return Wait::woken;
    }
    if (closed_) return Wait::closed;
    if (clock.now() >= deadline) return Wait::timed_out;
    clock.wait_until(cv_, lock, deadline);
  }
}

void WakeChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

// ---- the worker ----

OcrWorker::OcrWorker(quill_nest_app::Application& app, AppState state, Recognizer recognize, WorkerClock& clock)
    : app_(app), state_(std::move(state)), recognize_(std::move(recognize)), clock_(clock) {}

// Returns how many ids were listed, not how many were recognised. An unavailable lock or a failed
// query gives 0, which makes run wait instead of trying again at once.
std::size_t OcrWorker::drain_batch() {
  std::vector<std::string> ids;
  {
    auto inner = state_.inner->lock();
    if (!inner) return 0;
    auto pending = (*inner)->store.pending_ocr();
    if (pending) ids = std::move(*pending);
  }
  for (const std::string& id : ids) {
    auto recognized = recognize_stored_image(app_, state_, id, std::nullopt, false, recognize_);
    if (!recognized) {
      // Remains true if the lock is unavailable, so the longer pause follows only when defer_ocr
      // itself fails. That pause keeps an image that is still pending from being retried in a
      // tight loop.
      bool deferred = true;
      if (auto inner = state_.inner->lock()) deferred = (*inner)->store.defer_ocr(id).ok();
      if (!deferred) clock_.sleep_for(kOcrPauseAfterDeferFailure);
    }
    // Taken after successes and failures alike, which leaves room between images for a command
    // waiting on OCR_SERIAL.
    clock_.sleep_for(kOcrPauseBetweenImages);
  }
  return ids.size();
}

void OcrWorker::run(const std::shared_ptr<WakeChannel>& wake) {
  while (true) {
    try {
      // Repeats until the list is empty, which relies on save_ocr or defer_ocr taking each id off
      // the pending list.
      while (drain_batch() > 0) {
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "image-ocr-queue: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "image-ocr-queue: unknown failure\n");
    }
    // Also reached after an exception, so a lasting failure is retried once per wake or idle wait.
    // Closing the channel is the only way out of the loop.
    if (wake->receive_for(kOcrIdleWait, clock_) == WakeChannel::Wait::closed) return;
  }
}

Status start_image_ocr(quill_nest_app::Application& app, const AppState& state, Recognizer recognize,
                       WorkerClock& clock) {
  auto channel = std::make_shared<WakeChannel>();
  {
    std::lock_guard lock(OCR_WAKE.mutex);
    // A second start is refused, so there is one worker for the whole process.
    if (OCR_WAKE.sender) return fail(std::string(kOcrWorkerStarted));
    OCR_WAKE.sender = channel;
  }
  try {
    // The thread is detached and keeps references to app and clock, so both must outlive it.
    // State, recogniser and channel are held by value.
    std::thread([&app, state, recognize = std::move(recognize), channel, &clock] {
      // Linux allows 15 characters and the terminating null; a longer name is rejected and the
      // thread keeps its old one.
      pthread_setname_np(pthread_self(), std::string(kOcrThreadName).c_str());
      OcrWorker(app, state, recognize, clock).run(channel);
    }).detach();
  } catch (const std::exception& error) {
    return fail(std::string("Unable to start ") + std::string(kOcrThreadName) + ": " + error.what());
  }
  return {};
}

void wake_image_ocr() {
  std::shared_ptr<WakeChannel> channel;
  {
    std::lock_guard lock(OCR_WAKE.mutex);
    // Copied out so that try_send runs without this mutex: the two locks are not nested, and the
    // copy keeps the channel alive during the call.
    channel = OCR_WAKE.sender;
  }
  if (channel) (void)channel->try_send();
}

}  // namespace commands
