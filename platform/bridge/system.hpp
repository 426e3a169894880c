// The small system interface the bridge's operations are written against.
// One implementation per system (linux/) plus an in-memory one for tests (fake/).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_core/result.hpp"

namespace platform_services {
class KeyStore;
class LoginItem;
class PasteDesktop;
class Pauser;
class TextRecognizer;
}  // namespace platform_services

namespace bridge {

using clipboard_core::Result;
using clipboard_core::Status;
using Bytes = std::vector<std::uint8_t>;

// The thread that owns the UI and the pasteboard connection, and its timers.
class MainLoop {
 public:
  using TimerId = std::uint64_t;
  virtual ~MainLoop() = default;

  // How a hand-off meets an operation that is waiting on the main thread.
  enum class HandOff {
    // Runs at once, also between the steps of a snapshot read that waits for its owner: a
    // write, a paste or a show never queues behind another application's slow answer.
    prompt,
    // Waits until no operation is under way, so one snapshot read never runs inside another.
    alone,
  };

  virtual bool is_main_thread() const = 0;
  // Runs `task` on the main thread and returns once it has run: at once on the main thread,
  // otherwise handed over while the caller blocks.
  virtual void run_on_main(const std::function<void()>& task, HandOff when = HandOff::prompt) = 0;
  // Main thread only. A repeating timer keeps firing until cancelled.
  virtual TimerId add_timer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire) = 0;
  virtual void cancel_timer(TimerId id) = 0;
};

// The standard contents a pasteboard can hold, whatever a system calls them.
enum class Flavor {
  text,         // plain text, always answered as UTF-8
  html,         // HTML bytes as UTF-8
  rtf,          // RTF bytes
  png,          // PNG bytes
  other_image,  // an encoded image in another format (TIFF, BMP, JPEG)
};

// One item as the bridge writes it; absent members are not offered.
struct PasteboardItem {
  std::string owner_token;
  std::optional<std::string> text;
  std::optional<Bytes> html;
  std::optional<Bytes> rtf;
  std::optional<Bytes> png;
  std::optional<Bytes> marker;         // event marker data, offered under its own type name
  std::optional<Bytes> password_hint;  // offered as kPasswordHintType: not to be recorded
  bool host_only = false;              // the contents must not leave this computer
};

// The general pasteboard. Main thread only. Reads answer the current contents; data larger
// than `limit` is answered with more than `limit` bytes (possibly cut short) so the caller can
// refuse it without the whole transfer.
class Pasteboard {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~Pasteboard() = default;

  virtual std::uint64_t change_count() = 0;
  // The count as far as the system's reports already received tell, without asking the system
  // again; for a periodic poll, where a change's own report wakes the loop anyway.
  virtual std::uint64_t received_change_count() { return change_count(); }
  // The offered types. A system may leave out types that neither the conventions of
  // clipboard.hpp nor the flavors name: owners can offer thousands.
  virtual Result<std::vector<std::string>> types() = 0;
  // Brackets the reads of one snapshot taken at change count `sequence`: they fail as timed
  // out once their deadline has passed, and answer nothing once the count has moved on. An
  // image flavor has the later deadline: owners often encode the image before answering.
  struct Deadlines {
    Deadline text;
    Deadline image;
  };
  virtual void begin_snapshot(std::uint64_t /*sequence*/, Deadlines /*deadlines*/) {}
  virtual void end_snapshot() {}
  virtual Result<std::optional<Bytes>> data(const std::string& type, std::size_t limit) = 0;
  virtual Result<std::optional<Bytes>> flavor(Flavor flavor, std::size_t limit) = 0;
  // Replaces the contents with the one item; answers the change count after the write.
  virtual Result<std::uint64_t> write(const PasteboardItem& item) = 0;
  // Drops the contents when this program wrote them and the count is still `count`; answers
  // whether it did.
  virtual Result<bool> clear_own(std::uint64_t count) = 0;
  // Called (main thread) whenever the system reports that the contents may have changed,
  // so a change can be noticed before the next poll.
  virtual void set_change_hint(std::function<void()> hint) = 0;
  // Whether every move of the change count is followed by the hint, so that nothing a poll
  // could find is missed without one and a watcher need not wake up on a timer.
  virtual bool hints_every_change() { return false; }
};

struct FrontApplication {
  bool is_self = false;
  std::optional<std::string> name;  // display name
  std::optional<std::string> id;    // application identifier as the system gives it
};

class Applications {
 public:
  virtual ~Applications() = default;
  virtual std::optional<FrontApplication> frontmost() = 0;
};

// The keychain, the paste's desktop, text recognition, the login item and the host's names,
// each behind the narrow interface its operations are written against.
class Services {
 public:
  virtual ~Services() = default;

  // Main thread. The desktop the paste operations look at (its change count is the
  // pasteboard's); null when there is none, as without a display.
  virtual platform_services::PasteDesktop* desktop() = 0;
  // Main thread: pauses on the main loop.
  virtual platform_services::Pauser& pauser() = 0;
  // Any thread; recognitions may take long and serialise themselves.
  virtual platform_services::TextRecognizer& recognizer() = 0;
  // Main thread.
  virtual platform_services::LoginItem& login_item() = 0;
  // Any thread; its calls may block for a bounded time.
  virtual platform_services::KeyStore& key_store() = 0;
  // Main thread. Never empty: the system's fallback name when it has none.
  virtual std::string device_name() = 0;
  // Main thread. "Linux x.y.z"; none when the system does not say.
  virtual std::optional<std::string> system_version() = 0;
};

struct System {
  MainLoop& main_loop;
  Pasteboard& pasteboard;
  Applications& applications;
  Services& services;
};

}  // namespace bridge
