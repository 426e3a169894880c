/*
 * Delivers a paste to a chosen application and describes which application that can be. A request
 * finds the process by id and launch time, then a PasteRun checks the preconditions, asks for
 * activation, polls until the target is in front, checks again and posts the keys. The result
 * travels through one callback, which may run before the starting call returns. The blocking
 * variant starts the same request on the main thread and sleeps until that callback fills a shared
 * slot.
 */
#include "platform_services/paste.hpp"

#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace platform_services {
namespace {

// Process ids are reused, so the launch time tells two processes with the same id apart. A missing
// time on either side never matches, and a difference of exactly kLaunchTolerance is already too
// much.
bool same_launch(const std::optional<double>& a, const std::optional<double>& b) {
  return a && b && std::fabs(*a - *b) < kLaunchTolerance;
}

// Call this only from inside a catch block: the bare throw rethrows the exception being handled
// and would terminate the program if there were none.
Failure unexpected_failure() {
  std::string what = "paste failed";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return system_failure(ServicesCode::displayUnavailable, what);
}

// One paste in flight. It keeps itself alive across its pauses and reports exactly once.
class PasteRun : public std::enable_shared_from_this<PasteRun> {
 public:
  // The desktop and the pauser are held by reference, so both must outlive the run, pauses
  // included.
  PasteRun(PasteDesktop& desktop, Pauser& pauser, PasteTarget target, std::uint32_t expected,
           std::function<void(Done)> done)
      : desktop_(desktop), pauser_(pauser), target_(std::move(target)), expected_(expected), done_(std::move(done)) {}

  void start() {
    guarded([&] { return checks_before_activation(); });
  }

 private:
  // Runs a step; a failure (or anything thrown) ends the paste.
  template <class Step>
  void guarded(Step step) {
    // Stays empty when a step has handed over to the wait; nothing is reported then.
    std::optional<Done> finished;
    try {
      finished = step();
    } catch (...) {
      finished = Done(unexpected_failure());
    }
    if (finished) finish(std::move(*finished));
  }

  void finish(Done result) {
    // The callback is taken out before it is called, because guarded calls nest: if it throws, an
    // outer guarded catches that and calls finish again, which must find nothing left to call. The
    // explicit null is needed since a moved-from std::function has no specified content.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(result));
  }

  // Both sides are compared as 32-bit values, so a count of -1 would match an expected 4294967295.
  bool pasteboard_unchanged() { return static_cast<std::uint32_t>(desktop_.change_count()) == expected_; }

  // Steps up to the activation request; then the wait takes over. Nothing is answered while
  // the wait goes on.
  std::optional<Done> checks_before_activation() {
    if (!desktop_.may_post_keys()) return Done(PasteError::accessibilityPermissionRequired);

    app_ = desktop_.application(target_.process_id);
    // The process may have quit, or its id may have passed to another program, since the target
    // was noted.
    if (!app_ || desktop_.terminated(*app_) || app_->app_id != target_.app_id ||
        !same_launch(target_.launched, app_->launched)) {
      return Done(PasteError::targetUnavailable);
    }
    if (!pasteboard_unchanged()) return Done(PasteError::clipboardChanged);

    // The user has moved on to a third application: leave it in front.
    std::optional<std::int32_t> front = desktop_.frontmost_process();
    // No known front process, the target itself or our own process in front all let the paste go
    // on.
    if (front && *front != target_.process_id && *front != desktop_.own_process_id()) {
      return Done(PasteError::activationFailed);
    }
    if (!desktop_.activate(*app_)) return Done(PasteError::activationFailed);
    // If the target is already in front, this call runs the final checks and reports before it
    // returns; the empty result keeps this step from reporting too.
    wait(0);
    return std::nullopt;
  }

  void wait(int tries_done) {
    // At most kActivationTries pauses are made. Running out of tries still leads to the final
    // checks, which turn a target that is not in front into activationFailed.
    if (tries_done == kActivationTries || desktop_.frontmost_process() == target_.process_id) {
      guarded([&] { return checks_after_activation(); });
      return;
    }
    // The captured pointer keeps the run alive until the pauser calls back. The callback needs its
    // own guarded, as the one in start has returned by then.
    auto self = shared_from_this();
    pauser_.pause(kActivationPause, [self, tries_done] {
      self->guarded([&] {
        self->wait(tries_done + 1);
        return std::optional<Done>();
      });
    });
  }

  // Runs in one main-loop turn with the posting, so nothing can take the front in between.
  Done checks_after_activation() {
    // The checks are repeated because the application, the front and the pasteboard may all have
    // changed during the pauses.
    if (desktop_.terminated(*app_)) return PasteError::activationFailed;
    if (desktop_.frontmost_process() != target_.process_id) return PasteError::activationFailed;
    if (!pasteboard_unchanged()) return PasteError::clipboardChanged;
    return desktop_.post_paste_keys(*app_);
  }

  PasteDesktop& desktop_;
  Pauser& pauser_;
  PasteTarget target_;
  std::uint32_t expected_;
  std::function<void(Done)> done_;
  // Set by checks_before_activation; the later steps dereference it without a test and must not
  // run earlier.
  std::optional<RunningApplication> app_;
};

}  // namespace

std::optional<RunningApplication> current_target(PasteDesktop& desktop) {
  std::optional<RunningApplication> front = desktop.frontmost_application();
  if (!front || front->process_id == desktop.own_process_id()) return std::nullopt;
  return front;
}

// Gives JSON null when the launch time is unknown, since paste_request could never match such a
// target.
nlohmann::json target_value(PasteDesktop& desktop) {
  std::optional<RunningApplication> target = current_target(desktop);
  if (!target || !target->launched) return nullptr;
  return nlohmann::json{{"pid", target->process_id}, {"launched", *target->launched}};
}

bool owns_foreground(PasteDesktop& desktop) {
  std::optional<std::int32_t> front = desktop.frontmost_process();
  return front && *front == desktop.own_process_id();
}

void paste(PasteDesktop& desktop, Pauser& pauser, PasteTarget target, std::uint32_t expected,
           std::function<void(Done)> done) {
  std::make_shared<PasteRun>(desktop, pauser, std::move(target), expected, std::move(done))->start();
}

void paste_request(PasteDesktop& desktop, Pauser& pauser, std::int32_t pid, double launched, std::uint32_t expected,
                   std::function<void(Done)> done) {
  std::optional<RunningApplication> app;
  try {
    // This lookup runs before any PasteRun exists, so an exception has to be turned into a result
    // here.
    app = desktop.application(pid);
  } catch (...) {
    done(Done(unexpected_failure()));
    return;
  }
  if (!app || !same_launch(app->launched, launched)) {
    done(Done(PasteError::targetUnavailable));
    return;
  }
  paste(desktop, pauser, std::move(*app), expected, std::move(done));
}

// Blocks without a timeout, so it must not run on the thread that resumes the pauses: the result
// could then never arrive.
Done paste_and_wait(const RunOnMain& run_on_main, PasteDesktop& desktop, Pauser& pauser, std::int32_t pid,
                    double launched, std::uint32_t expected) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Done> result;
  };
  // Shared ownership lets the reporting thread finish with the mutex and the condition even if the
  // waiter has already woken and returned.
  auto slot = std::make_shared<Slot>();
  auto report = [slot](Done result) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->result = std::move(result);
    slot->ready.notify_all();
  };
  run_on_main([&] { paste_request(desktop, pauser, pid, launched, expected, report); });
  std::unique_lock<std::mutex> lock(slot->mutex);
  // The predicate also covers a result stored before the wait begins, as when the paste ends
  // without a pause.
  slot->ready.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

}  // namespace platform_services
