/*
 * Reads, writes and watches the X11 CLIPBOARD selection over one connection, which a GLib source
 * feeds into the main loop. Events pass through process_pending to handle, which counts owner
 * changes, answers other clients from owned_ and fills incoming_ for the read under way. A read
 * sends its request in convert and runs the main loop until the answer is complete, the owner
 * changes or time runs out. A write prepares its contents, obtains a server timestamp and then
 * takes the selection. Xlib calls can lose the connection, which clears display_, so it is tested
 * again along the way.
 */
#include "clipboard.hpp"
#include "clipboard_core/utf8.hpp"
#include "errors.hpp"
#include "text_encoding.hpp"
#include "x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace linux_platform {

using bridge::Bytes;
using clipboard_core::Result;
using Clock = std::chrono::steady_clock;
using clipboard_core::Error;

namespace {

// In order of preference: the UTF-8 forms come before STRING, which can hold only Latin-1
// characters.
constexpr std::string_view kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"};
// Matches the _QN_SELECTION_0 to _QN_SELECTION_3 names in kProtocolAtoms, which are interned in
// advance. A higher number would still work, but atom() would then fetch the new names one by one.
constexpr std::size_t kSelectionProperties = 4;

// Every format a read looks for, as bits of one mask: the conventions' marks and the flavors.
const std::vector<std::string_view>& known_formats() {
  // A format's position here is its bit in the masks of offered(), so the list must stay within 64
  // entries. types() also reports another owner's formats in this order.
  static const std::vector<std::string_view> formats = [] {
    std::vector<std::string_view> all = {bridge::kOwnerType, bridge::kMarkerType, bridge::kRemoteType};
    all.insert(all.end(), std::begin(bridge::kPrivateTypes), std::end(bridge::kPrivateTypes));
    all.insert(all.end(), std::begin(bridge::kFileListTypes), std::end(bridge::kFileListTypes));
    all.insert(all.end(), std::begin(kTextTargets), std::end(kTextTargets));
    for (std::string_view f :
         {"text/html", "text/rtf", "application/rtf", "image/png", "image/tiff", "image/bmp", "image/jpeg"}) {
      all.push_back(f);
    }
    return all;
  }();
  return formats;
}

// The protocol's own atoms and the targets we only offer, interned with the formats at once.
constexpr std::string_view kProtocolAtoms[] = {
    "CLIPBOARD",       "TARGETS",         "TIMESTAMP",       "INCR", "_NET_WM_PID", "_QN_TIMESTAMP", "_QN_SELECTION_0",
    "_QN_SELECTION_1", "_QN_SELECTION_2", "_QN_SELECTION_3", "TEXT", "text/plain"};

// Answers the position in known_formats(), or none for a name a read does not look for.
std::optional<unsigned> format_bit(std::string_view name) {
  const auto& formats = known_formats();
  auto it = std::find(formats.begin(), formats.end(), name);
  if (it == formats.end()) return std::nullopt;
  return static_cast<unsigned>(it - formats.begin());
}

// Xlib's handlers are process-wide; ours answer for our connection and pass the rest on, so a
// toolkit's own connection keeps its own handling.
Display* our_display = nullptr;
X11Clipboard* our_clipboard = nullptr;
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_error_handler = nullptr;

// Xlib's default handler ends the process. Returning 0 lets the program go on, and the failed call
// shows in its status or in an answer that does not come.
int on_error(Display* display, XErrorEvent* event) {
  if (display == our_display) return 0;  // a vanished window or a refused request: an answer
  return previous_error_handler != nullptr ? previous_error_handler(display, event) : 0;
}

// After this returns, Xlib calls the exit handler that open() set for our display, and
// lose_display does the cleanup there.
int on_io_error(Display* display) {
  if (display == our_display) return 0;
  return previous_io_error_handler != nullptr ? previous_io_error_handler(display) : 0;
}

// GLib allocates the whole struct but hands back a GSource pointer, so base must stay the first
// member for the casts to hold.
struct XSource {
  GSource base;
  X11Clipboard* self;
  gpointer fd_tag;
};

struct PropertyValue {
  Atom type = None;
  int format = 8;
  Bytes bytes;  // items at their protocol width (8, 16 or 32 bits)
  bool cut = false;
};

// Reads a whole property (in pieces), optionally deleting it; false when it does not exist.
// Stops once more than `cap` bytes have come, asking for no more than that at a time.
bool read_property(Display* display, Window window, Atom property, bool remove, std::size_t cap, PropertyValue& out) {
  // One long more than the cap needs, so that a single request can already show the excess: a cap
  // of 100 asks for 26 longs, or 104 bytes.
  const long kPieceLongs = static_cast<long>(std::min<std::size_t>(1 << 18, cap / 4 + 1));  // at most 1 MiB a request
  out = PropertyValue{};
  long offset = 0;
  bool exists = false;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, offset, kPieceLongs, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
      break;
    }
    // The server reports type None for a property that does not exist; that is not an error
    // status.
    if (type == None) {
      if (data != nullptr) XFree(data);
      break;
    }
    exists = true;
    out.type = type;
    out.format = format;
    const std::size_t width = format == 32 ? 4 : format == 16 ? 2 : 1;
    if (format == 8 && data != nullptr) {
      out.bytes.insert(out.bytes.end(), data, data + items);
    }
    for (unsigned long i = 0; format != 8 && i < items && data != nullptr; ++i) {
      if (format == 32) {
        // Xlib stores each 32-bit item in an unsigned long, which may be 8 bytes wide. The low 32
        // bits are written lowest byte first, so 0x123 becomes 23 01 00 00; offered() and the INCR
        // size are decoded in the same order.
        const auto v = static_cast<std::uint32_t>(reinterpret_cast<unsigned long*>(data)[i]);
        for (int b = 0; b < 4; ++b) out.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
      } else if (format == 16) {
        const auto v = static_cast<std::uint16_t>(reinterpret_cast<unsigned short*>(data)[i]);
        out.bytes.push_back(static_cast<std::uint8_t>(v));
        out.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    }
    if (data != nullptr) XFree(data);
    // The server counts offsets in units of four bytes. A piece with more data behind it is full,
    // so the division loses nothing before the last piece.
    offset += static_cast<long>(items * width / 4);
    if (after == 0) break;
    if (out.bytes.size() > cap) {
      out.cut = true;
      break;
    }
  }
  // Deleted only after the last piece is read, because during an INCR transfer the deletion tells
  // the owner to send the next chunk.
  if (remove) XDeleteProperty(display, window, property);
  return exists;
}

Result<std::optional<Bytes>> cut_to(std::optional<Bytes> data, std::size_t limit) {
  // One byte above the limit is kept, so the caller can tell data that is too long from data that
  // just fits: with a limit of 10, 50 bytes become 11 and 10 stay 10.
  if (data && data->size() > limit + 1) data->resize(limit + 1);
  return data;
}

}  // namespace

// What we offer while we own the selection. The bytes are shared, so several names can point at
// one copy and a transfer under way keeps its data after owned_ is replaced.
struct X11Clipboard::Owned {
  // The server time of our takeover; serve refuses requests stamped earlier.
  Time time = CurrentTime;
  struct Entry {
    Atom target;
    Atom type;  // of the answer: TEXT is answered as UTF8_STRING
    std::string name;
    std::shared_ptr<const Bytes> bytes;
  };
  std::vector<Entry> entries;

  const Entry* find(Atom target) const {
    for (const Entry& e : entries) {
      if (e.target == target) return &e;
    }
    return nullptr;
  }
  const Entry* find(const std::string& name) const {
    for (const Entry& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
};

// The one read under way. convert creates it and waits on it, while handle and read_incoming_chunk
// fill it in as events arrive. A refusal also sets done, so that the wait ends at once.
struct X11Clipboard::Incoming {
  Atom target = None;
  Atom property = None;
  // The size limit in bytes; a transfer stops once it has received more than this.
  std::size_t cap = 0;
  // Set by the first accepted SelectionNotify, so that a second one cannot overwrite the result.
  bool notified = false;
  bool incr = false;
  bool done = false;
  bool refused = false;
  bool owner_changed = false;
  PropertyValue value;
  Clock::time_point deadline;
};

// One transfer in pieces to another client, found by its window and property together. offset is
// the first byte not yet written, and the deadline moves with each piece.
struct X11Clipboard::Outgoing {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const Bytes> bytes;
  std::size_t offset = 0;
  Clock::time_point deadline;
};

// Does not connect; the first call to display() does.
X11Clipboard::X11Clipboard(GlibMainLoop& loop) : loop_(loop) {}

X11Clipboard::~X11Clipboard() {
  // The source goes first, since its callbacks use the display and watch its file descriptor.
  // After a lost connection both pointers are already null.
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  if (display_ != nullptr) {
    XCloseDisplay(display_);
  }
  if (our_clipboard == this) our_clipboard = nullptr;
  our_display = nullptr;
}

// Opens the connection on the first call only. A failed attempt or a later loss is final, and
// every further call answers null.
Display* X11Clipboard::display() {
  if (!tried_open_) {
    tried_open_ = true;
    if (!open()) display_ = nullptr;
  }
  return display_;
}

bool X11Clipboard::open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  if (our_clipboard == nullptr) {
    previous_error_handler = XSetErrorHandler(on_error);
    previous_io_error_handler = XSetIOErrorHandler(on_io_error);
  }
  our_display = display;
  our_clipboard = this;
  // Without this, Xlib would end the process when the connection breaks. With it, the interrupted
  // Xlib call returns to its caller and display_ is null from then on.
  XSetIOErrorExitHandler(
      display, [](Display*, void* self) { static_cast<X11Clipboard*>(self)->lose_display(); }, this);

  int error_base = 0;
  // Owner changes are learned through XFixes alone, so without the extension the connection is of
  // no use and is given up.
  if (!XFixesQueryExtension(display, &xfixes_event_base_, &error_base)) {
    XCloseDisplay(display);
    our_display = nullptr;
    return false;
  }
  int major = 5, minor = 0;
  XFixesQueryVersion(display, &major, &minor);
  // Must come before the atoms are interned, because intern_known_atoms and atom() work on
  // display_.
  display_ = display;
  intern_known_atoms();

  const Window root = DefaultRootWindow(display);
  // Never mapped, so it stays invisible. It serves as selection owner, as requestor and as the
  // place where answers are stored.
  window_ = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  // Both the pieces of an INCR read and the timestamp of server_time arrive as property events on
  // this window.
  XSelectInput(display, window_, PropertyChangeMask);
  XStoreName(display, window_, "Quill Nest clipboard");
  // A long, because Xlib reads format 32 data from longs even though the property holds 32-bit
  // items.
  const long pid = getpid();
  XChangeProperty(display, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XFixesSelectSelectionInput(display, root, atom("CLIPBOARD"),
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  const long max_request =
      XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
  // Request sizes count units of four bytes, and 1024 bytes are left for the request itself. A
  // maximum of 65535 units gives 262140 - 1024 = 261116 bytes; larger maxima stop at 262144.
  max_chunk_ = std::min<std::size_t>(262'144, static_cast<std::size_t>(max_request) * 4 - 1024);

  static GSourceFuncs funcs = {&X11Clipboard::source_prepare,
                               &X11Clipboard::source_check,
                               &X11Clipboard::source_dispatch,
                               nullptr,
                               nullptr,
                               nullptr};
  source_ = g_source_new(&funcs, sizeof(XSource));
  auto* source = reinterpret_cast<XSource*>(source_);
  // Set before the source is attached, since the callbacks reach the clipboard through it.
  source->self = this;
  source->fd_tag = g_source_add_unix_fd(source_, ConnectionNumber(display),
                                        static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // Waits for a transfer run the main loop from inside operations; events must still flow.
  g_source_set_can_recurse(source_, TRUE);
  g_source_attach(source_, g_main_context_default());
  XSync(display, False);
  return true;
}

// Runs inside whichever Xlib call met the broken connection, so display_ can turn null in the
// middle of a method.
void X11Clipboard::lose_display() {
  // Xlib must not be called on a broken connection again; the Display is left as it is.
  display_ = nullptr;
  // Tells a lost connection from one that never opened: reads then report displayLost instead of
  // an empty clipboard.
  lost_ = true;
  owned_.reset();
  offered_.reset();
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  // The contents are out of reach: one last change, whose read says that capture stopped.
  ++changes_;
  if (hint_) hint_();
}

gboolean X11Clipboard::source_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  X11Clipboard* self = reinterpret_cast<XSource*>(source)->self;
  if (self->display_ == nullptr) return FALSE;
  // Requests still in Xlib's buffer must go out before the loop sleeps, or the answers it sleeps
  // for would not come. The flush can itself lose the display, hence the second test.
  XFlush(self->display_);
  return self->display_ != nullptr && XEventsQueued(self->display_, QueuedAlready) > 0;
}

gboolean X11Clipboard::source_check(GSource* source) {
  auto* x = reinterpret_cast<XSource*>(source);
  if (x->self->display_ == nullptr) return FALSE;
  // Events that Xlib has already read no longer make the descriptor readable, so the queue is
  // asked before the descriptor.
  if (XEventsQueued(x->self->display_, QueuedAlready) > 0) return TRUE;
  return g_source_query_unix_fd(source, x->fd_tag) != 0;
}

gboolean X11Clipboard::source_dispatch(GSource* source, GSourceFunc, gpointer) {
  X11Clipboard* self = reinterpret_cast<XSource*>(source)->self;
  // An exception must not unwind through GLib's C frames.
  try {
    self->process_pending();
  } catch (...) {
  }
  return G_SOURCE_CONTINUE;
}

void X11Clipboard::process_pending() {
  // display_ is tested on each round because handling an event can lose the connection.
  while (display_ != nullptr && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handle(event);
  }
  // Comes after the events, so a client whose deletion was just read has had its deadline moved
  // before the check.
  expire_outgoing();
}

void X11Clipboard::handle(XEvent& event) {
  // The extension's event numbers start at a base known only at run time, so this cannot be a case
  // of the switch.
  if (event.type == xfixes_event_base_ + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
    if (notify.selection != atom("CLIPBOARD")) return;
    ++changes_;
    // Ends the wait in convert: what has been read so far belongs to an owner that is gone.
    if (incoming_) incoming_->owner_changed = true;
    if (hint_) hint_();
    return;
  }
  switch (event.type) {
    case SelectionRequest: serve(event.xselectionrequest); break;
    case SelectionClear:
      // Another client took the selection, so the contents are released. Transfers in pieces hold
      // their own reference and carry on.
      if (event.xselectionclear.window == window_ && event.xselectionclear.selection == atom("CLIPBOARD")) {
        owned_.reset();
      }
      break;
    case SelectionNotify: {
      const XSelectionEvent& e = event.xselection;
      Incoming* in = incoming_.get();
      // Drops answers that come when no read is waiting, a second answer to the same read, and
      // answers for another window, selection or target.
      if (in == nullptr || in->notified || e.requestor != window_ || e.selection != atom("CLIPBOARD") ||
          e.target != in->target) {
        break;
      }
      in->notified = true;
      // Moving the deadline also wakes convert, which then waits anew with the new limit.
      in->deadline = Clock::now() + kStepTimeout;
      // With None as the property, the owner says it cannot supply this target.
      if (e.property == None) {
        in->refused = in->done = true;
        break;
      }
      PropertyValue value;
      if (!read_property(display_, window_, e.property, true, in->cap, value)) {
        in->refused = in->done = true;
      } else if (value.type == atom("INCR")) {
        in->incr = true;  // deleting the property asked for the first piece
        in->value.type = None;
        // The INCR value is a lower bound of the whole size: room for it at once.
        if (value.bytes.size() >= 4) {
          const std::size_t estimate = value.bytes[0] | (value.bytes[1] << 8) | (value.bytes[2] << 16) |
                                       (static_cast<std::size_t>(value.bytes[3]) << 24);
          // The size is only the owner's word, so the cap bounds it: an announced 50,000,000 bytes
          // with a cap of 1000 reserves 1001.
          in->value.bytes.reserve(std::min(estimate, in->cap + 1));
        }
      } else {
        in->value = std::move(value);
        in->done = true;
      }
      break;
    }
    case PropertyNotify: {
      const XPropertyEvent& e = event.xproperty;
      // Events on our own window concern reads and timestamps; those on other windows concern
      // clients we are sending to.
      if (e.window == window_) {
        if (stamp_wanted_ && e.atom == atom("_QN_TIMESTAMP") && e.state == PropertyNewValue) stamp_ = e.time;
        // The event for the INCR property itself arrives before the SelectionNotify, while incr is
        // still false, so it is not taken for a piece. Our own deletions are left out by the
        // PropertyNewValue test.
        if (incoming_ && incoming_->incr && !incoming_->done && e.atom == incoming_->property &&
            e.state == PropertyNewValue) {
          read_incoming_chunk();
        }
      } else if (e.state == PropertyDelete) {
        // The client deleted the last piece, which means it is ready for the next.
        continue_outgoing(e.window, e.atom);
      }
      break;
    }
    default: break;
  }
}

// Takes one piece of an INCR transfer. Reading it with deletion asks the owner for the next one.
void X11Clipboard::read_incoming_chunk() {
  Incoming& in = *incoming_;
  PropertyValue piece;
  if (!read_property(display_, window_, in.property, true, in.cap, piece)) return;
  in.deadline = Clock::now() + kStepTimeout;
  // A piece of zero length is the protocol's end mark.
  if (piece.bytes.empty()) {
    in.done = true;
    return;
  }
  // The first piece carries the real type; until then the value has none, since the property's own
  // type was INCR.
  if (in.value.type == None) {
    in.value.type = piece.type;
    in.value.format = piece.format;
  }
  in.value.bytes.insert(in.value.bytes.end(), piece.bytes.begin(), piece.bytes.end());
  if (in.value.bytes.size() > in.cap) {
    in.value.cut = true;
    in.done = true;  // enough to know it is too large; the owner's wait times out
  }
}

// Answers another client's request for our contents. The reply starts as a refusal, with property
// None, and becomes a success only where data has been stored on the client's window.
void X11Clipboard::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  const Atom property = request.property != None ? request.property : request.target;  // obsolete clients

  // A reference of its own, because a connection lost during the calls below resets owned_.
  std::shared_ptr<Owned> owned = owned_;
  // A request stamped before our takeover was meant for the previous owner and is refused;
  // CurrentTime carries no such information and is accepted.
  const bool current = owned && request.selection == atom("CLIPBOARD") && request.owner == window_ &&
                       (request.time == CurrentTime || request.time >= owned->time);
  if (current) {
    if (request.target == atom("TARGETS")) {
      std::vector<long> list = {static_cast<long>(atom("TARGETS")), static_cast<long>(atom("TIMESTAMP"))};
      for (const auto& entry : owned->entries) list.push_back(static_cast<long>(entry.target));
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else if (request.target == atom("TIMESTAMP")) {
      const long time = static_cast<long>(owned->time);
      XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      reply.property = property;
    } else if (const Owned::Entry* entry = owned->find(request.target)) {
      const Bytes& bytes = *entry->bytes;
      // Data above max_chunk_ goes in pieces: 600000 bytes with chunks of 262144 are sent as
      // 262144, 262144, 75712 and a final empty piece.
      if (bytes.size() > max_chunk_) {
        // Needed to hear of the client's deletions, which drive continue_outgoing. It is selected
        // before the INCR property is written, so the first deletion cannot be missed.
        XSelectInput(display_, request.requestor, PropertyChangeMask);
        const long size = static_cast<long>(bytes.size());
        XChangeProperty(display_, request.requestor, property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        outgoing_.push_back(
            Outgoing{request.requestor, property, entry->type, entry->bytes, 0, Clock::now() + kStepTimeout});
      } else {
        XChangeProperty(display_, request.requestor, property, entry->type, 8, PropModeReplace, bytes.data(),
                        static_cast<int>(bytes.size()));
      }
      reply.property = property;
    }
  }
  // Sent for refusals too, or the client would wait for its own timeout.
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display_);
}

void X11Clipboard::continue_outgoing(Window requestor, Atom property) {
  auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                         [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
  // Deletions also arrive for properties that belong to no transfer, such as the small answers
  // written in one go.
  if (it == outgoing_.end()) return;
  const Bytes& bytes = *it->bytes;
  const std::size_t piece = std::min(max_chunk_, bytes.size() - it->offset);
  // The last, empty piece ends the transfer.
  XChangeProperty(display_, requestor, property, it->type, 8, PropModeReplace, bytes.data() + it->offset,
                  static_cast<int>(piece));
  XFlush(display_);
  // Only the empty piece removes the record. After the last bytes it must stay, since one more
  // deletion has to be answered with the end mark.
  if (piece == 0) {
    outgoing_.erase(it);
    return;
  }
  it->offset += piece;
  it->deadline = Clock::now() + kStepTimeout;
}

// Drops transfers whose client stopped taking pieces, and with them their hold on the bytes.
void X11Clipboard::expire_outgoing() {
  const auto now = Clock::now();
  std::erase_if(outgoing_, [&](const Outgoing& o) { return o.deadline < now; });
}

void X11Clipboard::intern_known_atoms() {
  // One round trip for every name we compare against or offer.
  std::vector<std::string> names;
  // The formats come first, so that the index of an atom in the answer is also its bit in
  // known_formats().
  for (std::string_view n : known_formats()) names.emplace_back(n);
  for (std::string_view n : kProtocolAtoms) names.emplace_back(n);
  std::vector<char*> pointers;
  // Pointers are taken only when names is complete, since a growing vector would move the strings.
  for (std::string& n : names) pointers.push_back(n.data());
  std::vector<Atom> atoms(names.size(), None);
  if (!XInternAtoms(display_, pointers.data(), static_cast<int>(pointers.size()), False, atoms.data())) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (atoms[i] != None) atoms_.emplace(names[i], atoms[i]);
  }
  for (std::size_t bit = 0; bit < known_formats().size(); ++bit) {
    if (atoms[bit] != None) format_bits_.emplace(atoms[bit], static_cast<unsigned>(bit));
  }
}

// Answers from the cache where it can. A name not seen before costs a round trip and is then kept;
// without a display the answer is None and nothing is stored.
Atom X11Clipboard::atom(std::string_view name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  if (display_ == nullptr) return None;
  const std::string text(name);
  const Atom value = XInternAtom(display_, text.c_str(), False);
  atoms_.emplace(text, value);
  return value;
}

// Asks the server as well, because another client may have taken over while its SelectionClear is
// still unread.
bool X11Clipboard::owned_by_us() {
  return owned_ && display_ != nullptr && XGetSelectionOwner(display_, atom("CLIPBOARD")) == window_;
}

std::optional<Time> X11Clipboard::server_time() {
  // A zero-length append makes the server report its time in a PropertyNotify.
  stamp_.reset();
  stamp_wanted_ = true;
  XChangeProperty(display_, window_, atom("_QN_TIMESTAMP"), XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  // After the sync the event is normally in the queue already, so the wait below is only a
  // fallback. That wait admits no hand-offs, so none can come between the steps of a write.
  XSync(display_, False);
  process_pending();
  if (!stamp_ && display_ != nullptr) {
    loop_.wait_until([&] { return stamp_.has_value() || display_ == nullptr; }, Clock::now() + kStepTimeout);
  }
  stamp_wanted_ = false;
  return stamp_;
}

std::uint64_t X11Clipboard::change_count() {
  if (display() != nullptr) {
    // The round trip brings in the owner changes the server sent before its reply, so the count is
    // current as of this call.
    XSync(display_, False);
    process_pending();
  }
  return changes_;
}

// No round trip: the owner changes the server has sent are read from the connection as they are.
std::uint64_t X11Clipboard::received_change_count() {
  if (display() != nullptr) process_pending();
  return changes_;
}

// Until end_snapshot, reads are valid only for this change count and share these fixed deadlines,
// however many targets they ask for.
void X11Clipboard::begin_snapshot(std::uint64_t sequence, Deadlines deadlines) {
  snapshot_ = Snapshot{sequence, deadlines};
}

void X11Clipboard::end_snapshot() { snapshot_.reset(); }

// Outside a snapshot this is false, whatever has changed.
bool X11Clipboard::moved_on() const { return snapshot_ && changes_ != snapshot_->sequence; }

namespace {

// The limits are written out in the texts, so changing a timeout means changing them here as well.
Error timed_out(bool image) {
  return bridge::system_error(bridge::SystemCode::transferTimedOut,
                              image ? "剪贴板所属应用在 10 秒内没有送出图片" : "剪贴板所属应用在 2 秒内没有响应");
}

}  // namespace

// Asks the owner for one target and runs the main loop until the data is there. An empty answer
// means no display, a refusal or a changed owner; an error means a lost display, a timeout or
// another read under way. The data can be longer than cap, as the transfer stops only after going
// over it.
Result<std::optional<Bytes>> X11Clipboard::convert(Atom target, std::size_t cap, Patience patience) {
  using Answer = std::optional<Bytes>;
  if (lost_) return bridge::error(bridge::ClipboardError::displayLost);
  if (display() == nullptr) return Answer{};
  // The wait below admits prompt hand-offs, so one of them may try to read in the middle of this
  // read. There is room for one transfer only.
  if (incoming_) {
    return bridge::system_error(bridge::SystemCode::transferFailed, "另一次剪贴板读取尚未结束");
  }
  // Within a snapshot: nothing more to read once the owner changed, and no step past its end.
  const bool image = patience == Patience::image;
  std::optional<Clock::time_point> whole;
  if (moved_on()) return Answer{};
  if (snapshot_) {
    whole = image ? snapshot_->deadlines.image : snapshot_->deadlines.text;
    // With the shared time used up, no further request is sent.
    if (Clock::now() >= *whole) return timed_out(image);
  } else if (image) {
    whole = Clock::now() + kImageTimeout;
  }
  static std::size_t rotation = 0;
  // A fresh property each time, so a late answer to an abandoned request cannot pass for this one.
  const Atom property = atom("_QN_SELECTION_" + std::to_string(rotation++ % kSelectionProperties));
  // Clears what an earlier, abandoned read may have left under this name.
  XDeleteProperty(display_, window_, property);
  XConvertSelection(display_, atom("CLIPBOARD"), target, property, window_, CurrentTime);
  XFlush(display_);

  // Created after the request is sent, which is soon enough: events are handled only once the wait
  // below runs the loop.
  incoming_ = std::make_unique<Incoming>();
  incoming_->target = target;
  incoming_->property = property;
  incoming_->cap = cap;
  // Until the first answer an image's owner may still be encoding; the pieces that follow keep
  // the step limit.
  incoming_->deadline = image ? *whole : Clock::now() + kStepTimeout;
  bool expired = false;
  for (;;) {
    Incoming& in = *incoming_;
    if (display_ == nullptr || in.done || in.owner_changed) break;
    const auto step = in.deadline;
    // A slow owner may renew the step limit with every piece, but cannot go past the limit for the
    // whole read.
    const auto until = whole ? std::min(step, *whole) : step;
    // Every piece moves the step's deadline; the snapshot's stays. A write, paste or show
    // handed over meanwhile runs between the pieces instead of after the whole read.
    if (!loop_.wait_until([&] { return display_ == nullptr || in.done || in.owner_changed || in.deadline != step; },
                          until, GlibMainLoop::Admit::prompt_hand_offs)) {
      expired = true;
      break;
    }
  }
  // Frees the slot before any of the returns below, so a failed read does not block the next.
  std::unique_ptr<Incoming> in = std::move(incoming_);
  if (lost_) return bridge::error(bridge::ClipboardError::displayLost);
  if (display_ == nullptr) return Answer{};
  // An unfinished transfer may have left a piece in the property.
  if (!in->done) XDeleteProperty(display_, window_, property);
  if (expired) return timed_out(image);
  if (!in->done || in->refused) return Answer{};  // the owner changed: the read starts over
  return Answer{std::move(in->value.bytes)};
}

// Asks the owner which formats it has and answers them as a mask over known_formats(). The mask is
// kept until the change count moves; errors are not kept.
Result<std::uint64_t> X11Clipboard::offered() {
  if (offered_ && offered_at_ == changes_) return *offered_;
  // Taken before the wait in convert, during which the count can move. The mask is then stored
  // under the old count and is not used again.
  const std::uint64_t at = changes_;
  auto raw = convert(atom("TARGETS"), kMaxTargets * 4);
  if (!raw) return raw.error();
  // One pass over the first targets, by atom: an owner's other names are never asked for.
  std::uint64_t mask = 0;
  if (*raw) {
    const Bytes& b = **raw;
    // Four bytes make one atom. The answer can run past the requested cap, so the count is limited
    // again here.
    const std::size_t count = std::min(b.size() / 4, kMaxTargets);
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<Atom>(b[4 * i] | (b[4 * i + 1] << 8) | (b[4 * i + 2] << 16) |
                                           (static_cast<std::uint32_t>(b[4 * i + 3]) << 24));
      if (auto it = format_bits_.find(value); it != format_bits_.end()) mask |= std::uint64_t{1} << it->second;
    }
  }
  offered_ = mask;
  offered_at_ = at;
  return mask;
}

Result<std::vector<std::string>> X11Clipboard::types() {
  std::vector<std::string> names;
  if (lost_) return bridge::error(bridge::ClipboardError::displayLost);
  if (display() == nullptr) return names;
  if (owned_by_us()) {
    // Our own list also has names outside known_formats(), such as TEXT, that a mask could not
    // show.
    for (const auto& entry : owned_->entries) names.push_back(entry.name);
    return names;
  }
  if (moved_on()) return names;
  auto mask = offered();
  if (!mask) return mask.error();
  const auto& formats = known_formats();
  for (std::size_t bit = 0; bit < formats.size(); ++bit) {
    if ((*mask >> bit) & 1) names.emplace_back(formats[bit]);
  }
  return names;
}

Result<std::optional<Bytes>> X11Clipboard::data(const std::string& type, std::size_t limit) {
  return read_target(type, limit, Patience::text);
}

Result<std::optional<Bytes>> X11Clipboard::read_target(const std::string& type, std::size_t limit, Patience patience) {
  if (lost_) return bridge::error(bridge::ClipboardError::displayLost);
  if (display() == nullptr || moved_on()) return std::optional<Bytes>{};
  // Our own contents come straight from memory, with no request to ourselves through the server.
  if (owned_by_us()) {
    const Owned::Entry* entry = owned_->find(type);
    if (entry == nullptr) return std::optional<Bytes>{};
    return cut_to(*entry->bytes, limit);
  }
  return convert(atom(type), limit, patience);
}

// Tries the names in order and returns the first that gives data or an error. A name that is
// offered but comes back empty lets the next one have its turn.
Result<std::optional<Bytes>> X11Clipboard::first_offered(std::initializer_list<std::string_view> names,
                                                         std::size_t limit, std::string_view* chosen,
                                                         Patience patience) {
  if (lost_) return bridge::error(bridge::ClipboardError::displayLost);
  if (display() == nullptr || moved_on()) return std::optional<Bytes>{};
  const bool ours = owned_by_us();
  std::uint64_t mask = 0;
  if (!ours) {
    auto offered_now = offered();
    if (!offered_now) return offered_now.error();
    mask = *offered_now;
  }
  for (std::string_view name : names) {
    const std::optional<unsigned> bit = format_bit(name);
    // Our own entries are looked up by name, since they may have no bit; another owner's are
    // tested in the mask.
    const bool offered_here = ours ? owned_->find(std::string(name)) != nullptr : bit && ((mask >> *bit) & 1);
    if (!offered_here) continue;
    auto bytes = read_target(std::string(name), limit, patience);
    if (!bytes || *bytes) {
      if (chosen != nullptr) *chosen = name;
      return bytes;
    }
  }
  return std::optional<Bytes>{};
}

Result<std::optional<Bytes>> X11Clipboard::flavor(bridge::Flavor flavor, std::size_t limit) {
  using bridge::Flavor;
  switch (flavor) {
    case Flavor::text: {
      std::string_view chosen;
      auto raw = first_offered({kTextTargets[0], kTextTargets[1], kTextTargets[2]}, limit, &chosen);
      if (!raw || !*raw) return raw;
      const std::string_view view(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size());
      // STRING is Latin-1 and needs converting. The other two names promise UTF-8, which is
      // repaired in case the owner sent broken sequences.
      std::string text = chosen == "STRING" ? latin1_to_utf8(view) : clipboard_core::repair_utf8(view);
      return std::optional<Bytes>{Bytes(text.begin(), text.end())};
    }
    // With a limit of 100, up to 204 bytes are accepted: the two-byte mark and 101 units. If those
    // are ASCII they become 101 bytes, which still shows that the limit was passed.
    case Flavor::html: {
      // UTF-16 can take up to twice the bytes of the same text in UTF-8.
      auto raw = first_offered({"text/html"}, 2 * limit + 4, nullptr);
      if (!raw || !*raw) return raw;
      if (auto converted = utf16_with_bom_to_utf8(**raw))
        return cut_to(Bytes(converted->begin(), converted->end()), limit);
      return cut_to(std::move(*raw), limit);
    }
    case Flavor::rtf: return first_offered({"text/rtf", "application/rtf"}, limit, nullptr);
    // Images get the longer patience, as their owner may encode them only when asked.
    case Flavor::png: return first_offered({"image/png"}, limit, nullptr, Patience::image);
    case Flavor::other_image:
      return first_offered({"image/tiff", "image/bmp", "image/jpeg"}, limit, nullptr, Patience::image);
  }
  return std::optional<Bytes>{};
}

// Takes the selection with a new set of contents and answers the change count after the takeover.
// owned_ is left alone until the server confirms, so a failed takeover does not install the new
// contents.
Result<std::uint64_t> X11Clipboard::write(const bridge::PasteboardItem& item) {
  if (display() == nullptr) {
    return bridge::system_error(bridge::SystemCode::displayUnavailable, "无法连接 X11 显示，剪贴板不可用");
  }
  auto owned = std::make_shared<Owned>();
  // Adds one name for bytes that may be shared with others. Without an explicit type, the answer's
  // type is the name itself.
  auto share = [&](const std::string& name, std::shared_ptr<const Bytes> bytes, std::string_view type = {}) {
    owned->entries.push_back({atom(name), atom(type.empty() ? std::string_view(name) : type), name, std::move(bytes)});
  };
  auto add = [&](const std::string& name, Bytes bytes) {
    share(name, std::make_shared<const Bytes>(std::move(bytes)));
  };
  add(std::string(bridge::kOwnerType), Bytes(item.owner_token.begin(), item.owner_token.end()));
  if (item.text) {
    // The UTF-8 text under every name ordinary clients ask for; TEXT is answered as UTF8_STRING
    // and text/plain with the UTF-8 bytes, as the common toolkits do.
    auto utf8 = std::make_shared<const Bytes>(item.text->begin(), item.text->end());
    share("UTF8_STRING", utf8);
    share("text/plain;charset=utf-8", utf8);
    share("TEXT", utf8, "UTF8_STRING");
    share("text/plain", utf8);
    // STRING is offered only if the whole text fits in Latin-1: "é" does, "€" does not.
    if (auto latin1 = utf8_to_latin1(*item.text)) add("STRING", Bytes(latin1->begin(), latin1->end()));
  }
  if (item.html) add("text/html", *item.html);
  if (item.rtf) {
    add("text/rtf", *item.rtf);
    add("application/rtf", *item.rtf);
  }
  if (item.png) add("image/png", *item.png);
  if (item.marker) add(std::string(bridge::kMarkerType), *item.marker);
  if (item.password_hint) add(std::string(bridge::kPasswordHintType), *item.password_hint);

  // A real server time, not CurrentTime, because serve compares the time of each request with it.
  std::optional<Time> time = server_time();
  if (!time || display_ == nullptr) return bridge::error(bridge::ClipboardError::writeFailed);
  owned->time = *time;
  XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, *time);
  // XSetSelectionOwner reports no result, and the server ignores it if the selection changed hands
  // at a later time. Asking for the owner is the only way to know.
  if (display_ == nullptr || XGetSelectionOwner(display_, atom("CLIPBOARD")) != window_) {
    return bridge::error(bridge::ClipboardError::writeFailed);
  }
  owned_ = std::move(owned);
  // Our own takeover is a change like any other: count it before answering.
  return change_count();
}

// Gives the selection up only if it is still ours and nothing changed since count. A newer copy,
// ours or another application's, stays, and the answer is then false, not an error.
clipboard_core::Result<bool> X11Clipboard::clear_own(std::uint64_t count) {
  if (display() == nullptr || !owned_by_us() || change_count() != count) return false;
  std::optional<Time> time = server_time();
  if (!time || display_ == nullptr) return bridge::error(bridge::ClipboardError::writeFailed);
  // If another client takes the selection after this time, the server ignores the request, so its
  // contents are not cleared.
  XSetSelectionOwner(display_, atom("CLIPBOARD"), None, *time);
  owned_.reset();
  return true;
}

}  // namespace linux_platform
