/*
 * Drives a real X server from several sides: a GLib main loop pumped on the calling thread, child
 * processes, and clipboard owners that run on their own threads and Xlib connections. Requests
 * enter through qn_mac_call as JSON, while change counts come back through a callback into one
 * mutex-guarded list that the waiting helpers read as they pump. The owners take CLIPBOARD, write
 * each answer as a property on the requestor's window and then send SelectionNotify, delaying or
 * refusing as configured. Their destructors set a stop flag and join the thread before closing the
 * connection, because the thread uses that connection until its last pass.
 */
#include "x11_harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <stdexcept>

#include "qn_platform/qn_mac.h"

namespace x11_harness {
namespace {

using nlohmann::json;

// Guards reports, so the callback may append from a different thread than the one that waits.
std::mutex reports_mutex;
std::vector<std::uint32_t> reports;

// The answer to `request`, as a refusal until a property is filled in.
XSelectionEvent notify_for(const XSelectionRequestEvent& request) {
  // The echoed fields let the requestor match the answer to its request. A property of None means
  // refusal in the selection protocol, so this can be sent unchanged when there is no data.
  XSelectionEvent notify{};
  notify.type = SelectionNotify;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.time = request.time;
  notify.property = None;
  return notify;
}

// Keeps arrival order and duplicates: the size counts the reports and the last element is the
// newest.
void on_change(std::uint32_t sequence) {
  std::lock_guard lock(reports_mutex);
  reports.push_back(sequence);
}

// Keeps the loop from sleeping for long, so conditions set by other threads are seen.
void ensure_wakeups() {
  // One timer serves the whole process. The flag has no lock, so pumping belongs on one thread.
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
}

}  // namespace

Bytes bytes(std::string_view t) { return Bytes(t.begin(), t.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// limit. A slow callback can carry the wait past the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  ensure_wakeups();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // TRUE blocks until some source is ready; the 5 ms timer bounds that sleep, so both the
    // condition and the deadline are looked at again.
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

nlohmann::json call(const nlohmann::json& request) {
  const std::string bytes = request.dump();
  char* reply =
      qn_mac_call(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::ptrdiff_t>(bytes.size()));
  if (reply == nullptr) throw std::runtime_error("null reply");
  nlohmann::json parsed = nlohmann::json::parse(reply);
  // The parsed value holds its own copy of the text, so the reply can go back to the library that
  // allocated it.
  qn_mac_free(reply);
  return parsed;
}

nlohmann::json call_off_main(const nlohmann::json& request) {
  auto reply = std::async(std::launch::async, [&] {
    json answer = call(request);
    // Ends a blocking iteration on the main thread at once, instead of at the next timer tick.
    g_main_context_wakeup(nullptr);
    return answer;
  });
  pump_until([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::seconds(60));
  // Joins the outcome to this thread: an exception thrown by call() is rethrown here. The request
  // captured by reference stays alive because this waits for the task.
  return reply.get();
}

std::uint32_t start_monitor() { return qn_mac_start(&on_change); }

std::vector<std::uint32_t> reported() {
  // Returns a copy, so callers can walk it while more reports arrive.
  std::lock_guard lock(reports_mutex);
  return reports;
}

// `after` is a number of reports, not a change count; take reported().size() before causing the
// change. With after = 2 and reports 5, 6, 7, 8 the result is 8, not 7.
std::optional<std::uint32_t> next_report(std::size_t after) {
  if (!pump_until([&] { return reported().size() > after; })) return std::nullopt;
  return reported().back();
}

Window clipboard_owner() {
  // Opened on the first call and kept for the process, so the display is chosen then. A failed
  // open is kept too, and later calls return None as well.
  static Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return None;
  return XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
}

// Compares window ids, so a window that takes the selection again does not count as new. Each of
// the two waits has its own default limit of 15 seconds, up to 30 in total.
std::optional<std::uint32_t> settle_on_new_owner(Window previous) {
  if (!pump_until([&] {
        const Window owner = clipboard_owner();
        return owner != None && owner != previous;
      })) {
    return std::nullopt;
  }
  // Asked after the new owner is visible, then compared with the newest report rather than with
  // any earlier one.
  const std::uint32_t current = call({{"operation", "sequence"}})["value"];
  if (!pump_until([&] {
        auto all = reported();
        return !all.empty() && all.back() == current;
      })) {
    return std::nullopt;
  }
  return current;
}

Child::Child(const std::vector<std::string>& argv, const Bytes& input) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int quiet = open("/dev/null", O_WRONLY);  // xclip -quiet chatters on stderr
    if (quiet >= 0) dup2(quiet, 2);
    // The originals must go after dup2: if the child kept its copy of in[1], its standard input
    // would never reach end of file.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null-terminated array. The pointers borrow from argv, which lives until the
    // new program replaces this image.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent; the parent sees code 127.
    _exit(127);
  }
  // The parent must drop out[1], or the reader would wait for end of file on a pipe that this
  // process itself holds open.
  close(in[0]);
  close(out[1]);
  out_fd_ = out[0];
  const int in_fd = in[1];
  // Feeding and draining run beside the main loop, which may have to serve the child.
  reader_ = std::thread([this, in_fd, input] {
    std::size_t written = 0;
    // A child may exit without reading its input; then write returns an error instead of the
    // signal ending the test process. The setting is process-wide.
    signal(SIGPIPE, SIG_IGN);
    while (written < input.size()) {
      // A write may take part of the data. If 4096 of 10000 bytes go through, the next call starts
      // at offset 4096 with 5904 left.
      const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // Gives the child end of file, which programs that read all their input wait for.
    close(in_fd);
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.insert(output_.end(), buffer, buffer + n);
    }
  });
}

Child::~Child() { stop(); }

// Reaps the child at most once, as done_ shields a pid the system may reuse. A child ended by a
// signal gets code -1. Joining the reader makes output_ complete and readable without a lock.
bool Child::finished() {
  if (done_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  done_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (reader_.joinable()) reader_.join();
  return true;
}

const Bytes& Child::output() { return output_; }

// Can be called repeatedly, and the destructor does so. A child already reaped is not signalled.
// The reader is joined before out_fd_ is closed because it reads from that descriptor. A child
// ended here keeps exit code -1.
void Child::stop() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    done_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

// A command still running after 60 seconds yields empty bytes, the same as one that printed
// nothing, and is terminated as `child` leaves scope.
Bytes run_to_end(const std::vector<std::string>& argv, const Bytes& input) {
  Child child(argv, input);
  if (!pump_until([&] { return child.finished(); }, std::chrono::seconds(60))) return {};
  return child.output();
}

TestWindow::TestWindow(const std::string& res_class, const std::string& res_name, bool mark_as_ours) {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) throw std::runtime_error("no display");
  const Window root = DefaultRootWindow(display_);
  window_ = XCreateSimpleWindow(display_, root, 10, 10, 200, 100, 0, 0, 0xffffff);
  XClassHint hint;
  hint.res_name = const_cast<char*>(res_name.c_str());
  hint.res_class = const_cast<char*>(res_class.c_str());
  XSetClassHint(display_, window_, &hint);
  XStoreName(display_, window_, "test window");
  if (mark_as_ours) {
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the pid is
    // widened before its address is passed.
    const long pid = getpid();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  // Root property changes, such as a new active window, now reach this connection and wake the
  // poll below. Selected before mapping so that a change caused by the map is not missed.
  XSelectInput(display_, root, PropertyChangeMask);
  XMapRaised(display_, window_);
  XSync(display_, False);

  // Ask the window manager to activate it, and wait until it says so (or, without one,
  // take the focus directly).
  const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  // Reads the window manager's answer from the root window. The property is absent without one,
  // and the result is then false.
  auto is_active = [&] {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool yes = false;
    if (XGetWindowProperty(display_, root, active, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr && items == 1) {
      yes = *reinterpret_cast<Window*>(data) == window_;
    }
    if (data != nullptr) XFree(data);
    return yes;
  };
  // At most 400 rounds with up to 25 ms of polling each, about 10 seconds plus round trips. The
  // constructor then returns even if the window is not active.
  for (int attempt = 0; attempt < 400 && !is_active(); ++attempt) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    // In the EWMH message 2 marks the sender as a pager, so the request counts as direct user
    // action.
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
    XWindowAttributes attributes;
    // Focusing a window that is not viewable raises BadMatch, and Xlib's default error handler
    // exits the process.
    if (XGetWindowAttributes(display_, window_, &attributes) && attributes.map_state == IsViewable) {
      XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
      XSync(display_, False);
      Window focus = None;
      int revert = 0;
      XGetInputFocus(display_, &focus, &revert);
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &items, &after, &data);
      // An EWMH window manager announces itself with this root property. When it is missing,
      // nobody will set the active window, so holding the input focus is enough to finish.
      const bool has_wm = data != nullptr && items == 1;
      if (data != nullptr) XFree(data);
      if (!has_wm && focus == window_) break;
    }
    // Wait for the window manager's next property change (or a short while) before asking again.
    pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
    poll(&pfd, 1, 25);
    // Empties the queue so old events do not pile up; their content is irrelevant because
    // is_active asks the server again.
    while (XPending(display_) > 0) {
      XEvent ignored;
      XNextEvent(display_, &ignored);
    }
  }
}

TestWindow::~TestWindow() {
  if (display_ != nullptr) {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
}

TestOwner::TestOwner(std::map<std::string, Bytes> targets, Mode mode) : TestOwner(std::move(targets), mode, Filler{}) {}

// Prepares the target list and interns the names before taking the selection, so that work does
// not count towards the first answer. The thread starts last, since it reads what is set up here.
TestOwner::TestOwner(std::map<std::string, Bytes> targets, Mode mode, Filler filler)
    : targets_(std::move(targets)), mode_(mode) {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) throw std::runtime_error("no display");
  const Atom targets_atom = XInternAtom(display_, "TARGETS", False);
  std::vector<long> given;
  for (const auto& entry : targets_)
    given.push_back(static_cast<long>(XInternAtom(display_, entry.first.c_str(), False)));
  std::vector<long> extra;
  if (filler.new_names > 0) {
    static std::atomic<int> serial{0};
    // Pid and serial make the names new for each owner, so a reader cannot have met them before.
    // For pid 4321, the first filled owner and two names: x-qn-filler-4321-0-0 and
    // x-qn-filler-4321-0-1.
    const std::string stem = "x-qn-filler-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + "-";
    std::vector<std::string> names;
    for (std::size_t i = 0; i < filler.new_names; ++i) names.push_back(stem + std::to_string(i));
    std::vector<char*> pointers;
    for (std::string& n : names) pointers.push_back(n.data());
    std::vector<Atom> atoms(names.size());
    XInternAtoms(display_, pointers.data(), static_cast<int>(pointers.size()), False, atoms.data());
    for (Atom a : atoms) extra.push_back(static_cast<long>(a));
  }
  // Atom values are 29 bits; the top of the range is never reached by a test server.
  for (std::size_t i = 0; i < filler.absent_atoms; ++i) extra.push_back(static_cast<long>(0x1FFFFFFF - i));
  // TARGETS comes first. With given A, B and extras X, Y the rest is X Y A B when `before` is set,
  // otherwise A B X Y.
  list_ = {static_cast<long>(targets_atom)};
  if (filler.before) list_.insert(list_.end(), extra.begin(), extra.end());
  list_.insert(list_.end(), given.begin(), given.end());
  if (!filler.before) list_.insert(list_.end(), extra.begin(), extra.end());

  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  XSetSelectionOwner(display_, clipboard, window_, CurrentTime);
  XSync(display_, False);
  // Taking a selection reports no failure, so the server is asked who holds it. The flag describes
  // this moment; another client taking over later does not clear it.
  owning_ = XGetSelectionOwner(display_, clipboard) == window_;
  thread_ = std::thread([this] { run(); });
}

TestOwner::~TestOwner() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::optional<TestOwner::Clock::time_point> TestOwner::first_targets_request() const {
  std::lock_guard lock(times_mutex_);
  return targets_asked_;
}

std::optional<TestOwner::Clock::time_point> TestOwner::first_data_request() const {
  std::lock_guard lock(times_mutex_);
  return data_asked_;
}

// The predicate is checked under the lock first, so a request that came before this call returns
// true at once.
bool TestOwner::wait_for_data_request(std::chrono::milliseconds limit) const {
  std::unique_lock lock(times_mutex_);
  return asked_.wait_for(lock, limit, [&] { return data_asked_.has_value(); });
}

// Empty until a request has followed the first answered TARGETS. An answer at 100 ms and the next
// request at 130 ms give 30 ms.
std::optional<TestOwner::Clock::duration> TestOwner::targets_to_next_request() const {
  std::lock_guard lock(times_mutex_);
  if (!targets_answered_ || !after_targets_) return std::nullopt;
  return *after_targets_ - *targets_answered_;
}

void TestOwner::answer_request(const XSelectionRequestEvent& request) {
  const Atom targets_atom = XInternAtom(display_, "TARGETS", False);
  const bool asks_targets = request.target == targets_atom;
  {
    const auto now = Clock::now();
    std::lock_guard lock(times_mutex_);
    // Any kind of request counts, a second TARGETS included. The first TARGETS cannot match
    // itself, as targets_answered_ is set after its reply.
    if (targets_answered_ && !after_targets_) after_targets_ = now;
    auto& first = asks_targets ? targets_asked_ : data_asked_;
    if (!first) first = now;
    asked_.notify_all();
  }
  // The request time is already recorded, so wait_for_data_request also works in the modes that
  // withhold or delay the data.
  if (!asks_targets && mode_ == Mode::silent_on_data) return;
  if (!asks_targets && mode_ == Mode::answer_late) {
    late_.emplace_back(Clock::now() + answer_after, request);
    return;
  }
  reply_to(request);
}

// Entries are appended with the same delay while answer_after is unchanged, so the front is the
// earliest due and the loop can stop at the first one in the future.
void TestOwner::answer_due(Clock::time_point now) {
  while (!late_.empty() && late_.front().first <= now) {
    reply_to(late_.front().second);
    late_.erase(late_.begin());
  }
}

void TestOwner::reply_to(const XSelectionRequestEvent& request) {
  const Atom targets_atom = XInternAtom(display_, "TARGETS", False);
  const bool asks_targets = request.target == targets_atom;

  XSelectionEvent reply = notify_for(request);
  if (asks_targets) {
    XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list_.data()), static_cast<int>(list_.size()));
    reply.property = request.property;
  } else {
    char* name = XGetAtomName(display_, request.target);
    // Targets are keyed by name while requests carry atoms. A target not on offer leaves the
    // reply's property at None, a refusal.
    auto it = name != nullptr ? targets_.find(name) : targets_.end();
    if (name != nullptr) XFree(name);
    // One incremental transfer runs at a time; a data request arriving during it gets the stored
    // bytes whole from the next branch.
    if (it != targets_.end() && mode_ == Mode::drip_incr && !drip_) {
      // Deleting the property is how the reader asks for the next piece, so these events are
      // selected before INCR is written.
      XSelectInput(display_, request.requestor, PropertyChangeMask);
      const long size = 1 << 20;  // an estimate, as INCR allows
      XChangeProperty(display_, request.requestor, request.property, XInternAtom(display_, "INCR", False), 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
      const auto now = Clock::now();
      // Starts as waiting because the reader must first delete the INCR property itself.
      drip_ = Drip{request.requestor, request.property, request.target, now + drip_every, now + drip_for, true};
      reply.property = request.property;
    } else if (it != targets_.end()) {
      XChangeProperty(display_, request.requestor, request.property, request.target, 8, PropModeReplace,
                      it->second.data(), static_cast<int>(it->second.size()));
      reply.property = request.property;
    }
  }
  // Sent after the property is written, since the reader fetches it on this event.
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display_);
  if (asks_targets) {
    std::lock_guard lock(times_mutex_);
    if (!targets_answered_) targets_answered_ = Clock::now();
  }
}

// One piece once the reader has taken the last and the interval has passed; the empty piece
// that ends the transfer after `drip_for`.
void TestOwner::drip(Clock::time_point now) {
  if (!drip_ || drip_->waiting_for_delete || now < drip_->next) return;
  // A zero-length piece ends an INCR transfer. With 200 ms and 10 s, the pieces fall at 200 ms or
  // later up to 9.8 s, at most 49 of 5 bytes each, then the empty one. The text is fixed, not the
  // stored bytes.
  const bool last = now >= drip_->end;
  static const unsigned char piece[] = "drip ";
  XChangeProperty(display_, drip_->requestor, drip_->property, drip_->type, 8, PropModeReplace, piece,
                  last ? 0 : static_cast<int>(sizeof piece - 1));
  XFlush(display_);
  if (last) {
    drip_.reset();
    return;
  }
  drip_->waiting_for_delete = true;
  drip_->next = now + drip_every;
}

void TestOwner::run() {
  const int fd = ConnectionNumber(display_);
  while (!stop_) {
    // Events Xlib has already read no longer make the socket readable, so the queue is drained
    // before poll.
    while (display_ != nullptr && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == PropertyNotify) {
        const XPropertyEvent& e = event.xproperty;
        // Our own writes raise PropertyNotify too, with the state PropertyNewValue; a deletion is
        // what shows the piece was taken.
        if (drip_ && e.window == drip_->requestor && e.atom == drip_->property && e.state == PropertyDelete) {
          drip_->waiting_for_delete = false;
        }
        continue;
      }
      if (event.type != SelectionRequest) continue;
      if (mode_ == Mode::never_answer) continue;
      if (mode_ == Mode::vanish_on_request) {
        // Closing destroys the window and frees the selection on the server, and no
        // SelectionNotify is sent. The null pointer keeps the destructor from closing again.
        XCloseDisplay(display_);  // the owner dies in the middle of the transfer
        display_ = nullptr;
        owning_ = false;
        break;
      }
      answer_request(event.xselectionrequest);
    }
    if (display_ == nullptr) return;
    drip(Clock::now());
    answer_due(Clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // The 10 ms limit also sets how promptly stop_, drips and late answers are noticed.
    poll(&pfd, 1, 10);
  }
}

BurstOwner::BurstOwner(std::vector<std::string> texts, std::chrono::milliseconds every,
                       std::chrono::milliseconds last_answer_after)
    : texts_(std::move(texts)), every_(every), last_answer_after_(last_answer_after) {
  // Checked before the display is opened. Without texts copied_ would never be set.
  if (texts_.empty()) throw std::invalid_argument("a burst needs texts");
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) throw std::runtime_error("no display");
  // Two windows taking turns, so every copy is a new owner, as copies from one application are.
  for (Window& w : windows_) w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  XSync(display_, False);
  thread_ = std::thread([this] { run(); });
}

BurstOwner::~BurstOwner() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool BurstOwner::wait_until_copied(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return copied_; });
}

bool BurstOwner::wait_for_last_request(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return last_asked_; });
}

// Without text the owner still lists its targets but refuses the conversion, as it does for
// unknown targets.
void BurstOwner::reply(const XSelectionRequestEvent& request, bool with_text) {
  const Atom targets = XInternAtom(display_, "TARGETS", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  XSelectionEvent answer = notify_for(request);
  if (request.target == targets) {
    const long list[] = {static_cast<long>(targets), static_cast<long>(utf8)};
    XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list), 2);
    answer.property = request.property;
  } else if (request.target == utf8 && with_text) {
    const std::string& text = texts_[current_];
    XChangeProperty(display_, request.requestor, request.property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    answer.property = request.property;
  }
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
  XFlush(display_);
}

void BurstOwner::run() {
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  std::size_t next = 0;
  auto next_copy = Clock::now();
  std::vector<std::pair<Clock::time_point, XSelectionRequestEvent>> late;
  while (!stop_) {
    const auto now = Clock::now();
    if (next < texts_.size() && now >= next_copy) {
      // With three texts 50 ms apart, copies start at about 0, 50 and 100 ms on windows 0, 1, 0.
      // The next time counts from this pass, so a delay shifts later copies instead of bunching
      // them.
      current_ = next++;
      XSetSelectionOwner(display_, clipboard, windows_[current_ % 2], CurrentTime);
      XFlush(display_);
      next_copy = now + every_;
      if (next == texts_.size()) {
        std::lock_guard lock(mutex_);
        copied_ = true;
        changed_.notify_all();
      }
    }
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != SelectionRequest) continue;
      const XSelectionRequestEvent& request = event.xselectionrequest;
      const bool last = current_ + 1 == texts_.size();
      if (request.owner != windows_[current_ % 2]) {
        reply(request, false);  // asked of a copy already replaced
      } else if (last && request.target == utf8) {
        {
          // Signalled before the delay starts, so a waiter wakes while the answer is still
          // outstanding.
          std::lock_guard lock(mutex_);
          last_asked_ = true;
          changed_.notify_all();
        }
        late.emplace_back(Clock::now() + last_answer_after_, request);
      } else {
        reply(request, true);
      }
    }
    while (!late.empty() && late.front().first <= Clock::now()) {
      // The text is picked by current_ at this point; it no longer moves once the last text is
      // current.
      reply(late.front().second, true);
      late.erase(late.begin());
    }
    pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
    poll(&pfd, 1, 1);
  }
}

BareServer::BareServer() {
  int display_pipe[2];
  if (pipe(display_pipe) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(display_pipe[0]);
    const int quiet = open("/dev/null", O_WRONLY);  // Xvfb reports every display it skips
    if (quiet >= 0) dup2(quiet, 2);
    // Xvfb picks a free display and writes its number to this descriptor, which therefore stays
    // open across exec.
    const std::string fd = std::to_string(display_pipe[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a server that fails to start gives end of file instead of
  // a read that hangs.
  close(display_pipe[1]);
  std::string number;
  char c = 0;
  while (read(display_pipe[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(display_pipe[0]);
  // Reading "7" and a newline gives ":7". An empty display() means no server reported a number.
  if (!number.empty()) display_ = ":" + number;
}

// Does nothing when called again. The guard matters because kill with pid -1 would signal every
// process it may reach.
void BareServer::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace x11_harness
