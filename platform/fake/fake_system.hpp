// An in-memory system for unit tests: a pasteboard with a change counter, scripted contents
// and failures and a log of calls; applications; a main loop that the test pumps, with a
// virtual clock for its timers; and the services' fakes (desktop, pauser, recogniser, login
// item, keychain, host names).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "fake_services.hpp"
#include "system.hpp"

namespace fake {

using bridge::Bytes;

// The thread that creates the loop is its main thread.
class FakeMainLoop : public bridge::MainLoop {
 public:
  FakeMainLoop();

  bool is_main_thread() const override;
  void run_on_main(const std::function<void()>& task, HandOff when = HandOff::prompt) override;
  TimerId add_timer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire) override;
  void cancel_timer(TimerId id) override;

  // Main thread: moves the virtual clock, firing due timers in time order.
  void advance(std::chrono::milliseconds by);
  // Main thread: runs hand-offs until `done` holds (waiting for other threads to queue them).
  void pump_until(const std::function<bool()>& done);
  std::size_t timer_count() const;

 private:
  struct Timer {
    std::chrono::milliseconds due;
    std::chrono::milliseconds interval;
    bool repeating;
    std::function<void()> fire;
  };

  std::thread::id main_;
  std::chrono::milliseconds now_{0};
  TimerId next_id_ = 1;
  std::map<TimerId, Timer> timers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>*> queue_;
};

class FakePasteboard : public bridge::Pasteboard {
 public:
  // The type names under which the standard flavors are kept.
  static std::string flavor_type(bridge::Flavor flavor);

  // Another application copies: the contents are replaced and the count moves on.
  void copy(std::vector<std::pair<std::string, Bytes>> contents);
  // A flavor or type read fails with this error; write fails with it for the type "write".
  void fail(const std::string& type, clipboard_core::Error error);
  // Runs before every data or flavor read, with the type read (to change things mid-read).
  void on_read(std::function<void(const std::string&)> hook) { on_read_ = std::move(hook); }
  void set_change_count(std::uint64_t count) { count_ = count; }
  void notify_change();  // what the system's change report does

  const std::vector<std::string>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  const std::optional<bridge::PasteboardItem>& written() const { return written_; }
  std::vector<std::string> current_types() const;
  bool has_hint() const { return static_cast<bool>(hint_); }

  std::uint64_t change_count() override;
  clipboard_core::Result<std::vector<std::string>> types() override;
  clipboard_core::Result<std::optional<Bytes>> data(const std::string& type, std::size_t limit) override;
  clipboard_core::Result<std::optional<Bytes>> flavor(bridge::Flavor flavor, std::size_t limit) override;
  clipboard_core::Result<std::uint64_t> write(const bridge::PasteboardItem& item) override;
  clipboard_core::Result<bool> clear_own(std::uint64_t count) override;
  void set_change_hint(std::function<void()> hint) override { hint_ = std::move(hint); }
  // Plays a system whose reports never miss a change (the tests still send them).
  void set_hints_every_change(bool every) { hints_every_change_ = every; }
  bool hints_every_change() override { return hints_every_change_; }

 private:
  std::uint64_t count_ = 0;
  bool hints_every_change_ = false;
  std::vector<std::pair<std::string, Bytes>> contents_;
  std::map<std::string, clipboard_core::Error> failures_;
  std::function<void(const std::string&)> on_read_;
  std::function<void()> hint_;
  std::vector<std::string> log_;
  std::optional<bridge::PasteboardItem> written_;
};

class FakeApplications : public bridge::Applications {
 public:
  std::optional<bridge::FrontApplication> front;
  int queries = 0;
  std::optional<bridge::FrontApplication> frontmost() override {
    ++queries;
    return front;
  }
};

// The paste's desktop whose change count is the fake pasteboard's.
class PasteboardDesktop : public platform_services::fake::FakeDesktop {
 public:
  explicit PasteboardDesktop(bridge::Pasteboard& pasteboard) : pasteboard_(pasteboard) {}
  std::uint64_t change_count() override { return pasteboard_.change_count(); }

 private:
  bridge::Pasteboard& pasteboard_;
};

class FakeSystem;

// The bridge's services over the fakes of one FakeSystem.
class FakeServices : public bridge::Services {
 public:
  explicit FakeServices(FakeSystem& system) : system_(system) {}

  platform_services::PasteDesktop* desktop() override;
  platform_services::Pauser& pauser() override;
  platform_services::TextRecognizer& recognizer() override;
  platform_services::LoginItem& login_item() override;
  platform_services::KeyStore& key_store() override;
  std::string device_name() override;
  std::optional<std::string> system_version() override;

 private:
  FakeSystem& system_;
};

// One fake system with its bridge; while it lives it is the host of the five entry points.
class FakeSystem {
 public:
  FakeSystem();
  ~FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  FakeMainLoop loop;
  FakePasteboard pasteboard;
  FakeApplications applications;
  PasteboardDesktop desktop{pasteboard};
  bool has_desktop = true;  // false: as without a display
  platform_services::fake::FakePauser pauser;
  platform_services::fake::FakeRecognizer recognizer;
  platform_services::fake::FakeLoginItem login_item;
  platform_services::fake::FakeKeyStore key_store;
  std::string device_name = "测试电脑";
  std::optional<std::string> system_version = std::string("Linux 6.1.0");

  FakeServices services{*this};
  bridge::System system{loop, pasteboard, applications, services};
  bridge::Bridge bridge{system};
};

Bytes bytes(std::string_view text);

}  // namespace fake
