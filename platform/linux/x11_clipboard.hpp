// The CLIPBOARD selection over our own X connection, as the bridge's pasteboard.
//
// X has no change count: ours counts every change of the CLIPBOARD owner that XFixes reports
// (including our own takeovers) and is brought up to date (sync and drain) whenever it is read.
// Conversions wait in the main loop (other sources keep running) with a 2-second limit on every
// transfer step. X errors on this connection are recorded, never fatal; a lost or missing
// display leaves the pasteboard empty and unwritable while the count stays where it was.
// Main thread only.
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
#include <vector>

#include <glib.h>

namespace linux_platform {

class X11Clipboard : public bridge::Pasteboard {
 public:
  static constexpr std::chrono::milliseconds kStepTimeout{2000};

  explicit X11Clipboard(GlibMainLoop& loop);
  ~X11Clipboard() override;

  std::uint64_t change_count() override;
  clipboard_core::Result<std::vector<std::string>> types() override;
  clipboard_core::Result<std::optional<bridge::Bytes>> data(const std::string& type, std::size_t limit) override;
  clipboard_core::Result<std::optional<bridge::Bytes>> flavor(bridge::Flavor flavor, std::size_t limit) override;
  clipboard_core::Result<std::uint64_t> write(const bridge::PasteboardItem& item) override;
  clipboard_core::Result<bool> clear_own(std::uint64_t count) override;
  void set_change_hint(std::function<void()> hint) override { hint_ = std::move(hint); }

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

  Atom atom(const std::string& name);
  std::string atom_name(Atom atom);
  bool owned_by_us();
  std::optional<Time> server_time();
  clipboard_core::Result<std::optional<bridge::Bytes>> convert(Atom target, std::size_t limit);
  clipboard_core::Result<std::vector<Atom>> fetch_targets();
  clipboard_core::Result<std::optional<bridge::Bytes>> first_offered(const std::vector<const char*>& names,
                                                                     std::size_t limit, const char** chosen);

  GlibMainLoop& loop_;
  Display* display_ = nullptr;
  bool tried_open_ = false;
  Window window_ = 0;
  int xfixes_event_base_ = 0;
  GSource* source_ = nullptr;
  std::size_t max_chunk_ = 0;

  std::uint64_t changes_ = 0;
  std::function<void()> hint_;
  std::map<std::string, Atom> atoms_;

  std::uint64_t targets_at_ = 0;
  std::optional<std::vector<Atom>> targets_;

  std::shared_ptr<Owned> owned_;
  std::unique_ptr<Incoming> incoming_;
  std::vector<Outgoing> outgoing_;
  std::optional<Time> stamp_;
  bool stamp_wanted_ = false;
};

}  // namespace linux_platform
