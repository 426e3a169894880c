// Helpers for the tests on a real X server: the GLib main loop pumped on the test's main
// thread, child processes (xclip), a focused test window and a CLIPBOARD owner of our own.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace x11_harness {

using Bytes = std::vector<std::uint8_t>;

// Runs the main loop until `done` holds; false after `limit`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

// qn_mac_call with a JSON request; the parsed reply.
nlohmann::json call(const nlohmann::json& request);
// The same from another thread while the main thread keeps the loop running.
nlohmann::json call_off_main(const nlohmann::json& request);

// Change counts reported by the monitor (started once per process).
std::uint32_t start_monitor();
std::vector<std::uint32_t> reported();
// Waits for a report after `after` reports; the newest count.
std::optional<std::uint32_t> next_report(std::size_t after);

// The current CLIPBOARD owner as the server sees it.
Window clipboard_owner();
// Waits until the owner is a window other than `previous` (and not None), then until the
// monitor has reported the count that goes with it; that count.
std::optional<std::uint32_t> settle_on_new_owner(Window previous);

// A child process with its standard input fed and its output collected.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Bytes& input);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool finished();  // non-blocking
  int exit_code() const { return code_; }
  const Bytes& output();  // after finished()
  void stop();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int code_ = -1;
  bool done_ = false;
  Bytes output_;
  std::thread reader_;
};

// Runs a command to its end while the main loop keeps serving our selection; its output.
Bytes run_to_end(const std::vector<std::string>& argv, const Bytes& input = {});

// A mapped window with a class, focused by the window manager when there is one.
class TestWindow {
 public:
  TestWindow(const std::string& res_class, const std::string& res_name, bool mark_as_ours);
  ~TestWindow();
  Window id() const { return window_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

// A CLIPBOARD owner on its own connection and thread, offering the given targets; it can play
// the misbehaving owners a reader must survive.
class TestOwner {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Mode {
    answer,
    never_answer,       // not even TARGETS
    vanish_on_request,  // closes its connection at the first request
    silent_on_data,     // answers TARGETS, never a conversion of the data
    drip_incr,          // answers the data incrementally, one small piece every `drip_every`
    answer_late,        // answers TARGETS at once and the data after `answer_after`, as a
                        // toolkit that encodes an image before its first answer
  };
  // Targets offered besides the given ones, so the list is long.
  struct Filler {
    std::size_t new_names = 0;     // fresh names, interned by the owner before it takes over
    std::size_t absent_atoms = 0;  // atom values that name nothing on the server
    bool before = false;           // listed ahead of the given targets instead of after them
  };

  TestOwner(std::map<std::string, Bytes> targets, Mode mode);
  TestOwner(std::map<std::string, Bytes> targets, Mode mode, Filler filler);
  ~TestOwner();
  bool owns() const { return owning_; }

  std::chrono::milliseconds drip_every{200};
  std::chrono::milliseconds drip_for{10'000};
  std::chrono::milliseconds answer_after{3'000};

  // When the first request of each kind came, once one did.
  std::optional<Clock::time_point> first_targets_request() const;
  std::optional<Clock::time_point> first_data_request() const;
  // Any thread: waits until a conversion of the data was asked for; false after `limit`.
  bool wait_for_data_request(std::chrono::milliseconds limit) const;
  // From the first TARGETS answer to the next request: what the reader spent on the list.
  std::optional<Clock::duration> targets_to_next_request() const;

 private:
  struct Drip {
    Window requestor;
    Atom property;
    Atom type;
    Clock::time_point next;
    Clock::time_point end;
    bool waiting_for_delete;
  };
  void run();
  void answer_request(const XSelectionRequestEvent& request);
  void drip(Clock::time_point now);
  void answer_due(Clock::time_point now);
  void reply_to(const XSelectionRequestEvent& request);

  std::map<std::string, Bytes> targets_;
  Mode mode_;
  std::vector<long> list_;  // the TARGETS answer
  Display* display_ = nullptr;
  Window window_ = 0;
  std::optional<Drip> drip_;
  std::vector<std::pair<Clock::time_point, XSelectionRequestEvent>> late_;
  std::atomic<bool> owning_{false};
  std::atomic<bool> stop_{false};
  mutable std::mutex times_mutex_;
  mutable std::condition_variable asked_;
  std::optional<Clock::time_point> targets_asked_, data_asked_, targets_answered_, after_targets_;
  std::thread thread_;
};

// A burst of text copies from one connection, `every` apart at the owner's own pace, as a user
// copying fast; each is served while it is the current one, the last one's text only after
// `last_answer_after`.
class BurstOwner {
 public:
  using Clock = std::chrono::steady_clock;
  BurstOwner(std::vector<std::string> texts, std::chrono::milliseconds every,
             std::chrono::milliseconds last_answer_after);
  ~BurstOwner();
  BurstOwner(const BurstOwner&) = delete;
  BurstOwner& operator=(const BurstOwner&) = delete;

  // Any thread: waits until the last text was copied, or until its text was asked for.
  bool wait_until_copied(std::chrono::milliseconds limit) const;
  bool wait_for_last_request(std::chrono::milliseconds limit) const;

 private:
  void run();
  void reply(const XSelectionRequestEvent& request, bool with_text);

  std::vector<std::string> texts_;
  std::chrono::milliseconds every_, last_answer_after_;
  Display* display_ = nullptr;
  Window windows_[2] = {0, 0};
  std::size_t current_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool copied_ = false, last_asked_ = false;
  std::thread thread_;
};

// A bare X server of the test's own (no window manager), killed when it goes out of scope.
class BareServer {
 public:
  BareServer();
  ~BareServer() { kill_now(); }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  const std::string& display() const { return display_; }
  void kill_now();

 private:
  int pid_ = -1;
  std::string display_;
};

Bytes bytes(std::string_view text);
std::string text(const Bytes& bytes);

}  // namespace x11_harness
