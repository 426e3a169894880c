// The CLIPBOARD selection over our own X connection, as the bridge's pasteboard.
//
// X has no change count: ours counts every change of the CLIPBOARD owner that XFixes reports
// (including our own takeovers) and is brought up to date (sync and drain) whenever it is read.
// Conversions wait in the main loop (other sources and prompt hand-offs keep running) with a
// 2-second limit on every transfer step and, within a snapshot, on the whole snapshot; an image
// conversion may wait for its first answer, and lasts, up to the snapshot's image deadline
// (10 s outside a snapshot). Formats
// are told apart by atom: only the first 1,024 targets an owner offers are looked at, once per
// change, and no target's name is ever fetched. X errors on this connection are recorded, never
// fatal. A missing display leaves the pasteboard empty and unwritable; a lost one counts as one
// last change whose reads fail with the sentence that says capture has stopped. Main thread only.
#pragma once

// Project headers before Xlib's: Xlib defines Status as a macro.
#include "glib_main_loop.hpp"
#include "system.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glib.h>

namespace linux_platform {

class X11Clipboard : public bridge::Pasteboard {
 public:
  static constexpr std::chrono::milliseconds kStepTimeout{2000};
  static constexpr std::chrono::milliseconds kImageTimeout{10000};
  static constexpr std::size_t kMaxTargets = 1024;

  explicit X11Clipboard(GlibMainLoop& loop);
  ~X11Clipboard() override;

  std::uint64_t change_count() override;
  std::uint64_t received_change_count() override;
  clipboard_core::Result<std::vector<std::string>> types() override;
  clipboard_core::Result<std::optional<bridge::Bytes>> data(const std::string& type, std::size_t limit) override;
  clipboard_core::Result<std::optional<bridge::Bytes>> flavor(bridge::Flavor flavor, std::size_t limit) override;
  clipboard_core::Result<std::uint64_t> write(const bridge::PasteboardItem& item) override;
  clipboard_core::Result<bool> clear_own(std::uint64_t count) override;
  void set_change_hint(std::function<void()> hint) override { hint_ = std::move(hint); }
  // The count moves only on an owner change's event or the connection's loss, and both hint;
  // without XFixes there is no display at all, so the count never moves.
  bool hints_every_change() override { return true; }
  void begin_snapshot(std::uint64_t sequence, Deadlines deadlines) override;
  void end_snapshot() override;

  // The connection, opened on first use; null when there is no usable display.
  Display* display();
  Window own_window() const { return window_; }
  bool connected() { return display() != nullptr; }

 private:
  struct Owned;
  struct Incoming;
  struct Outgoing;

  bool open();
  void lose_display();
  static gboolean source_prepare(GSource* source, gint* timeout);
  static gboolean source_check(GSource* source);
  static gboolean source_dispatch(GSource* source, GSourceFunc, gpointer);
  void process_pending();
  void handle(XEvent& event);
  void serve(const XSelectionRequestEvent& request);
  void continue_outgoing(Window requestor, Atom property);
  void expire_outgoing();
  void read_incoming_chunk();

  void intern_known_atoms();
  Atom atom(std::string_view name);
  bool owned_by_us();
  // Inside a snapshot whose owner has been replaced since: every further read answers nothing.
  bool moved_on() const;
  std::optional<Time> server_time();
  // What a conversion waits for: a text's owner answers at once or not at all, an image's may
  // encode first.
  enum class Patience { text, image };
  clipboard_core::Result<std::optional<bridge::Bytes>> convert(Atom target, std::size_t limit,
                                                               Patience patience = Patience::text);
  clipboard_core::Result<std::optional<bridge::Bytes>> read_target(const std::string& type, std::size_t limit,
                                                                   Patience patience);
  // The known formats the current owner offers, as bits of the formats table.
  clipboard_core::Result<std::uint64_t> offered();
  clipboard_core::Result<std::optional<bridge::Bytes>> first_offered(std::initializer_list<std::string_view> names,
                                                                     std::size_t limit, std::string_view* chosen,
                                                                     Patience patience = Patience::text);

  GlibMainLoop& loop_;
  Display* display_ = nullptr;
  bool tried_open_ = false;
  Window window_ = 0;
  int xfixes_event_base_ = 0;
  GSource* source_ = nullptr;
  std::size_t max_chunk_ = 0;

  std::uint64_t changes_ = 0;
  bool lost_ = false;
  std::function<void()> hint_;
  // Only names of our own code: the formats table and the protocol's atoms.
  std::map<std::string, Atom, std::less<>> atoms_;
  std::unordered_map<Atom, unsigned> format_bits_;

  // What the owner at change `offered_at_` offers; one entry, replaced on every change.
  std::uint64_t offered_at_ = 0;
  std::optional<std::uint64_t> offered_;

  struct Snapshot {
    std::uint64_t sequence;
    Deadlines deadlines;
  };
  std::optional<Snapshot> snapshot_;

  std::shared_ptr<Owned> owned_;
  std::unique_ptr<Incoming> incoming_;
  std::vector<Outgoing> outgoing_;
  std::optional<Time> stamp_;
  bool stamp_wanted_ = false;
};

}  // namespace linux_platform
