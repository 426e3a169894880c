// Recording the application to paste into, and pasting into it: a sequence of checks, the
// switch back to the target, a short wait for it to come to the front and the paste keys.
// The checks make sure the keys reach the application the user meant, that it is still the
// same running instance, and that the pasteboard still holds what was written.
//
// Everything here runs on the main thread except paste_and_wait, which a worker calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform_services/outcome.hpp"

namespace platform_services {

// A running application: its process, its identifier (the window class) and launch time.
struct RunningApplication {
  std::int32_t process_id = 0;
  std::optional<std::string> app_id;
  std::optional<double> launched;  // seconds since 1970

  bool operator==(const RunningApplication&) const = default;
};

// The application a paste goes to; the same facts, taken when the paste starts.
using PasteTarget = RunningApplication;

// Launch times match when they differ by less than this many seconds.
inline constexpr double kLaunchTolerance = 0.000001;
inline constexpr int kActivationTries = 10;
inline constexpr std::chrono::nanoseconds kActivationPause{50'000'000};

// The desktop as the paste sees it. Main thread only.
class PasteDesktop {
 public:
  virtual ~PasteDesktop() = default;

  virtual std::int32_t own_process_id() = 0;
  // The process of the frontmost application; none when nothing is in front.
  virtual std::optional<std::int32_t> frontmost_process() = 0;
  // The frontmost application with its identity; none when nothing is in front.
  virtual std::optional<RunningApplication> frontmost_application() = 0;
  // The application running under `pid`; none when no such process runs.
  virtual std::optional<RunningApplication> application(std::int32_t pid) = 0;
  // True when `app` has quit since it was looked up.
  virtual bool terminated(const RunningApplication& app) = 0;
  // Whether this process may post key events at all.
  virtual bool may_post_keys() = 0;
  // Asks for `app` to come to the front; false when the request was refused.
  virtual bool activate(const RunningApplication& app) = 0;
  // Posts the paste key chord to `app` (key down before key up).
  virtual Done post_paste_keys(const RunningApplication& app) = 0;
  // The pasteboard's current change count.
  virtual std::uint64_t change_count() = 0;
};

// Suspends a main-thread task without blocking the main thread.
class Pauser {
 public:
  virtual ~Pauser() = default;
  // Calls `resume` on the main thread once `duration` has passed.
  virtual void pause(std::chrono::nanoseconds duration, std::function<void()> resume) = 0;
};

// The frontmost application other than this process; none when it is this process or nothing.
std::optional<RunningApplication> current_target(PasteDesktop& desktop);
// The "target" operation's value: {"pid", "launched"}, or null when there is no target or it
// has no launch time.
nlohmann::json target_value(PasteDesktop& desktop);
// True exactly when this process is the frontmost application.
bool owns_foreground(PasteDesktop& desktop);

// Pastes into `target` when the pasteboard still has change count `expected` (low 32 bits).
// Calls `done` exactly once, on the main thread, after at most kActivationTries pauses; on
// failure no key was posted.
void paste(PasteDesktop& desktop, Pauser& pauser, PasteTarget target, std::uint32_t expected,
           std::function<void(Done)> done);

// The "paste" operation's main-thread task: finds the application running under `pid` whose
// launch time is within kLaunchTolerance of `launched`, then pastes into it.
void paste_request(PasteDesktop& desktop, Pauser& pauser, std::int32_t pid, double launched, std::uint32_t expected,
                   std::function<void(Done)> done);

// A worker thread's "paste": starts paste_request through `run_on_main` (which hands a task to
// the main thread) and blocks until the paste has finished. Never call it on the main thread.
using RunOnMain = std::function<void(const std::function<void()>&)>;
Done paste_and_wait(const RunOnMain& run_on_main, PasteDesktop& desktop, Pauser& pauser, std::int32_t pid,
                    double launched, std::uint32_t expected);

}  // namespace platform_services
