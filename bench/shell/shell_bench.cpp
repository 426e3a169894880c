// The panel on the real program:
//   ShortcutToMapped   the shortcut's key press to the panel window being mapped
//   IdleMemory         PSS and RSS of each process (back end, web, network) idle in the
//                      background with the history loaded, once the panel was shown, hidden and
//                      its page went to rest, beside the target and the figures before the cut
//                      (a breakdown by mapping on stderr); then the next show's key press to the
//                      panel mapped with the page loaded again
//   StartToContent     a start without --background to the panel mapped, to its first sampled
//                      frame that is not all black, and to the first that shows the list's
//                      rows (p50/p95 over the starts, beside the target and the earlier figure)
//   PanelAtRest        CPU time of all the program's processes with the panel open on 60 rows
//                      and untouched, then after it was closed, and the web process's resident
//                      memory at the end of each; with the pulse, and under reduced motion
//
// Needs an X display and a keyring:
//   scripts/desktop-session.sh build/release/bench/shell_bench
// Full run: 10,000 records, 30 presses, 20 starts (QN_BENCH_STARTS), 30 s windows. CI smoke (QN_BENCH_SMOKE=1):
// 200 records, 3 presses, 2 starts, 1 s windows.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "seeded_history.hpp"
// Xlib last: its macros (Status, None) would rename the project's types.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool smoke() { return std::getenv("QN_BENCH_SMOKE") != nullptr; }
// The program measured: this build's, or another one named by QN_BENCH_APP (to compare builds).
std::string app_binary() {
  const char* other = std::getenv("QN_BENCH_APP");
  return other != nullptr && *other != '\0' ? other : QN_APP_BINARY;
}
int records() { return smoke() ? 200 : 10'000; }

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::istringstream children(command_output("pgrep -P " + std::to_string(out[i])));
    pid_t child = 0;
    while (children >> child) out.push_back(child);
  }
  return out;
}

double status_mib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}
double rss_mib(pid_t pid) { return status_mib(pid, "VmRSS"); }

// Proportional set size: shared pages split between the processes that map them.
double pss_mib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024.0;
  }
  return 0;
}

std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// User + system CPU seconds of one process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process's short role: "backend" for the program itself, "web", "network", or its name.
std::string role(pid_t pid, pid_t root) {
  if (pid == root) return "backend";
  const std::string name = process_name(pid);
  if (name.rfind("WebKitWebProces", 0) == 0) return "web";
  if (name.rfind("WebKitNetworkPr", 0) == 0) return "network";
  return name;
}

// CPU seconds so far of every process of the program, by role.
std::map<std::string, double> cpu_by_role(pid_t root) {
  std::map<std::string, double> out;
  for (pid_t pid : descendants(root)) out[role(pid, root)] += cpu_seconds(pid);
  return out;
}

double total(const std::map<std::string, double>& by_role) {
  double sum = 0;
  for (const auto& [name, seconds] : by_role) sum += seconds;
  return sum;
}

// Each process's CPU seconds between two readings, as counters "cpu_<window>_<role>_s".
void count_cpu(benchmark::State& state, const std::string& window, const std::map<std::string, double>& start,
               const std::map<std::string, double>& end) {
  for (const auto& [name, seconds] : end) {
    const auto before = start.find(name);
    state.counters["cpu_" + window + "_" + name + "_s"] = seconds - (before == start.end() ? 0 : before->second);
  }
}

// The web process of the program (the largest one named so), or -1.
pid_t web_process(pid_t root) {
  pid_t found = -1;
  for (pid_t pid : descendants(root)) {
    if (process_name(pid).rfind("WebKitWebProces", 0) == 0 && (found < 0 || rss_mib(pid) > rss_mib(found))) found = pid;
  }
  return found;
}

class Program {
 public:
  // `config_home`: the user's configuration (GTK's settings), empty for the session's own.
  Program(const std::string& binary, const std::filesystem::path& data_home, bool background = true,
          const std::filesystem::path& config_home = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      if (!config_home.empty()) setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
      if (background) {
        execl(binary.c_str(), binary.c_str(), "--background", static_cast<char*>(nullptr));
      } else {
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    // The web processes end with the program; they are waited for so runs do not overlap.
    const std::vector<pid_t> processes = descendants(pid_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    const auto deadline = Clock::now() + 5s;
    for (std::size_t i = 1; i < processes.size(); ++i) {
      while (kill(processes[i], 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::optional<Window> panel_window(pid_t pid) {
  std::istringstream ids(
      command_output("xdotool search --all --pid " + std::to_string(pid) + " --name '^Quill Nest$'"));
  std::string id;
  while (ids >> id) {
    if (command_output("xprop -id " + id + " WM_CLASS").find("\"quill-nest\"") != std::string::npos) {
      return static_cast<Window>(std::stoul(id));
    }
  }
  return std::nullopt;
}

void press_shortcut(Display* display) {
  const KeyCode super = XKeysymToKeycode(display, XK_Super_L);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode v = XKeysymToKeycode(display, XK_v);
  for (KeyCode key : {super, shift, v}) XTestFakeKeyEvent(display, key, True, CurrentTime);
  for (KeyCode key : {v, shift, super}) XTestFakeKeyEvent(display, key, False, CurrentTime);
  XFlush(display);
}

// Waits for a MapNotify (mapped true) or UnmapNotify of `window`.
bool wait_map(Display* display, Window window, bool mapped, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const int wanted = mapped ? MapNotify : UnmapNotify;
  while (Clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == wanted && event.xany.window == window) return true;
    }
    std::this_thread::sleep_for(200us);
  }
  return false;
}

// A display whose errors (a window gone or off screen while it is read) are ignored.
Display* open_display() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return XOpenDisplay(nullptr);
}

bool focused(Display* display, Window window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  for (int depth = 0; focus > PointerRoot && depth < 16; ++depth) {
    if (focus == window) return true;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, focus, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    focus = parent == root ? 0 : parent;
  }
  return false;
}

// What a process's memory is made of: its mappings grouped by what they hold.
struct Share {
  double pss = 0;
  double rss = 0;
  double private_dirty = 0;
};

std::string mapping_group(const std::string& path) {
  const auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
  if (path.empty()) return "anon";
  if (path == "[heap]") return "heap";
  if (path[0] == '[') return "anon";  // stacks, vdso
  if (has("libwebkit2gtk") || has("libjavascriptcoregtk")) return "webkit-libs";
  if (has("libLLVM") || has("libgallium") || has("/dri/") || has("mesa") || has("libGL") || has("libEGL") ||
      has("libgbm") || has("libvulkan") || has("libdrm") || has("libepoxy")) {
    return "gl";
  }
  if (has("libicu")) return "icu";
  if (has("/fonts/") || has("fontconfig")) return "fonts";
  if (has("/icons/") || has("icon-theme")) return "icons";
  if (has("memfd:") || has("/dev/shm") || has("SYSV")) return "shared-memory";
  if (has(".so")) return "other-libs";
  return "other-files";
}

std::map<std::string, Share> memory_by_group(pid_t pid) {
  std::map<std::string, Share> out;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  Share* current = nullptr;
  while (std::getline(smaps, line)) {
    // A mapping's header: "start-end perms offset dev inode [path]"; its fields follow as "Name: n kB".
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      current = &out[mapping_group(path)];
      continue;
    }
    if (current == nullptr) continue;
    const auto value = [&](const char* name) { return std::stod(line.substr(std::strlen(name))) / 1024.0; };
    if (line.rfind("Pss:", 0) == 0) current->pss += value("Pss:");
    else if (line.rfind("Rss:", 0) == 0) current->rss += value("Rss:");
    else if (line.rfind("Private_Dirty:", 0) == 0) current->private_dirty += value("Private_Dirty:");
  }
  return out;
}

// The physical frames of a process's resident pages, one entry per page mapped, read from its
// page map (frame numbers need root; empty without).
std::vector<std::uint64_t> resident_frames(pid_t pid) {
  std::vector<std::uint64_t> frames;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream maps(base + "/maps");
  FILE* pagemap = std::fopen((base + "/pagemap").c_str(), "rb");
  if (pagemap == nullptr) return frames;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<std::uint64_t> entries(65536);
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
    for (std::uint64_t at = start / page; at < end / page;) {
      const std::size_t count = std::min<std::uint64_t>(entries.size(), end / page - at);
      if (fseeko(pagemap, static_cast<off_t>(at * 8), SEEK_SET) != 0) break;
      const std::size_t read = std::fread(entries.data(), 8, count, pagemap);
      for (std::size_t i = 0; i < read; ++i) {
        // Bit 63: present; bits 0-54: the frame (0 when the reader may not see it).
        const std::uint64_t frame = entries[i] & ((1ULL << 55) - 1);
        if ((entries[i] >> 63) != 0 && frame != 0) frames.push_back(frame);
      }
      if (read < count) break;
      at += count;
    }
  }
  std::fclose(pagemap);
  return frames;
}

// Each process's proportional set size counting only the program's own processes as sharers:
// the kernel's figure also divides libraries with whatever else on the machine maps them, which
// on a shared machine makes it smaller the busier the machine is. Empty without root.
std::map<pid_t, double> own_pss_mib(const std::vector<pid_t>& processes) {
  std::map<pid_t, std::vector<std::uint64_t>> frames;
  std::map<std::uint64_t, int> sharers;
  for (pid_t pid : processes) {
    frames[pid] = resident_frames(pid);
    for (std::uint64_t frame : frames[pid]) ++sharers[frame];
  }
  std::map<pid_t, double> out;
  if (sharers.empty()) return out;
  const double page_mib = static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  for (const auto& [pid, list] : frames) {
    double sum = 0;
    for (std::uint64_t frame : list) sum += page_mib / sharers[frame];
    out[pid] = sum;
  }
  return out;
}

// Resident (and proportional) memory of each of the program's processes, and all together, as
// counters; the breakdown by mapping goes to stderr. With QN_BENCH_SMAPS_DIR set, each process's
// smaps is copied there for a closer look.
void report_memory(benchmark::State& state, pid_t root) {
  double rss_total = 0;
  double pss_total = 0;
  std::map<std::string, int> seen;
  const char* smaps_dir = std::getenv("QN_BENCH_SMAPS_DIR");
  std::fprintf(stderr, "%-10s %-14s %9s %9s %9s\n", "process", "mapping", "PSS MiB", "RSS MiB", "dirty MiB");
  const std::vector<pid_t> processes = descendants(root);
  const std::map<pid_t, double> own_pss = own_pss_mib(processes);
  double own_pss_total = 0;
  for (pid_t pid : processes) {
    std::string name = role(pid, root);
    if (const int n = seen[name]++; n > 0) name += std::to_string(n + 1);
    if (smaps_dir != nullptr) {
      // Read as a stream: /proc files report no size, so a file copy would copy nothing.
      std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
      std::ofstream(std::filesystem::path(smaps_dir) / (name + ".smaps")) << smaps.rdbuf();
    }
    for (const auto& [group, share] : memory_by_group(pid)) {
      std::fprintf(stderr, "%-10s %-14s %9.1f %9.1f %9.1f\n", name.c_str(), group.c_str(), share.pss, share.rss,
                   share.private_dirty);
    }
    const double rss = rss_mib(pid);
    const double pss = pss_mib(pid);
    state.counters["rss_" + name + "_MiB"] = rss;
    state.counters["pss_" + name + "_MiB"] = pss;
    if (const auto own = own_pss.find(pid); own != own_pss.end()) {
      state.counters["pss_own_" + name + "_MiB"] = own->second;
      own_pss_total += own->second;
    }
    rss_total += rss;
    pss_total += pss;
  }
  state.counters["rss_all_MiB"] = rss_total;
  state.counters["pss_all_MiB"] = pss_total;
  if (!own_pss.empty()) state.counters["pss_own_all_MiB"] = own_pss_total;
  // The targets, and the figures measured before the web process and the back end were trimmed.
  state.counters["pss_all_target_MiB"] = 160;
  state.counters["rss_all_target_MiB"] = 300;
  state.counters["pss_all_before_MiB"] = 228;
  state.counters["rss_all_before_MiB"] = 429;
}

// The program's panel window, found by its process id and title without leaving the process.
std::optional<Window> find_panel(Display* display, pid_t pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  std::vector<Window> pending{DefaultRootWindow(display)};
  for (int depth = 0; depth < 3 && !pending.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : pending) {
      Window root = 0;
      Window up = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) continue;
      for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool ours = false;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
          ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
          XFree(data);
        }
        char* name = nullptr;
        if (ours && XFetchName(display, children[i], &name) != 0 && name != nullptr) {
          const bool panel = std::string(name) == "Quill Nest";
          XFree(name);
          if (panel) {
            const Window found = children[i];
            XFree(children);
            return found;
          }
        }
        next.push_back(children[i]);
      }
      if (children != nullptr) XFree(children);
    }
    pending = std::move(next);
  }
  return std::nullopt;
}

// The pixels of a viewable window, or null when they cannot be read; freed with XDestroyImage.
XImage* window_image(Display* display, Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return nullptr;
  return XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                   static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
}

// Waits for the program's panel window, then presses the shortcut until it maps; none (and the
// run marked skipped) when either fails.
std::optional<Window> open_panel(benchmark::State& state, Display* display, pid_t pid) {
  std::optional<Window> window;
  const auto deadline = Clock::now() + 20s;
  while (!window && Clock::now() < deadline) {
    window = find_panel(display, pid);
    if (!window) std::this_thread::sleep_for(20ms);
  }
  if (!window) {
    state.SkipWithError("the panel window did not appear");
    return std::nullopt;
  }
  XSelectInput(display, *window, StructureNotifyMask);
  bool shown = false;
  for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
    press_shortcut(display);
    shown = wait_map(display, *window, true, 2s);
  }
  if (!shown) {
    state.SkipWithError("the shortcut did not open the panel");
    return std::nullopt;
  }
  return window;
}

// The shortcut hides the panel once it has the focus.
bool hide_panel(Display* display, Window window) {
  const auto focus_deadline = Clock::now() + 5s;
  while (!focused(display, window) && Clock::now() < focus_deadline) std::this_thread::sleep_for(1ms);
  press_shortcut(display);
  return wait_map(display, window, false, 5s);
}

// Whether the window's pixels hold anything but black (transparent black included), sampled
// on a grid; false when they cannot be read.
bool drawn(Display* display, Window window) {
  XImage* image = window_image(display, window);
  if (image == nullptr) return false;
  bool any = false;
  for (int y = 0; y < image->height && !any; y += 4) {
    for (int x = 0; x < image->width && !any; x += 4) any = (XGetPixel(image, x, y) & 0xffffffUL) != 0;
  }
  XDestroyImage(image);
  return any;
}

double percentile(const std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::vector<double> sorted(values);
  std::sort(sorted.begin(), sorted.end());
  const auto index = static_cast<std::size_t>(std::max(0.0, std::ceil(p * static_cast<double>(sorted.size())) - 1));
  return sorted[std::min(index, sorted.size() - 1)];
}
double p50(const std::vector<double>& values) { return percentile(values, 0.50); }
double p95(const std::vector<double>& values) { return percentile(values, 0.95); }

// A temporary data home with `count` records; removed at the end.
class History {
 public:
  explicit History(int count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qn-shell-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    filled_ = shell_desktop::seed_history(root_ / "data", count);
  }
  ~History() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  bool ok() const { return filled_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path root() const { return root_; }

 private:
  std::filesystem::path root_;
  bool filled_ = false;
};

void skip(benchmark::State& state, const char* why) {
  state.SkipWithError(why);
  for (auto _ : state) {
  }
}

void ShortcutToMapped(benchmark::State& state) {
  Display* display = open_display();
  if (display == nullptr) {
    state.SkipWithError("needs an X display and a keyring: run it under scripts/desktop-session.sh");
    for (auto _ : state) {
    }
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-shell-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr ||
      !shell_desktop::seed_history(std::filesystem::path(pattern) / "data", records())) {
    state.SkipWithError("the history could not be filled");
    for (auto _ : state) {
    }
    XCloseDisplay(display);
    return;
  }
  {
    Program program(app_binary(), std::filesystem::path(pattern) / "data");
    std::optional<Window> window;
    const auto deadline = Clock::now() + 20s;
    while (!window && Clock::now() < deadline) {
      window = panel_window(program.pid());
      if (!window) std::this_thread::sleep_for(50ms);
    }
    if (!window) {
      state.SkipWithError("the panel window did not appear");
      for (auto _ : state) {
      }
    } else {
      XSelectInput(display, *window, StructureNotifyMask);
      // The shortcut is registered by the setup step: the first press that maps is the warm-up.
      bool ready = false;
      for (int attempt = 0; attempt < 10 && !ready; ++attempt) {
        press_shortcut(display);
        ready = wait_map(display, *window, true, 2s);
      }
      for (auto _ : state) {
        if (!ready) {
          state.SkipWithError("the shortcut did not open the panel");
          break;
        }
        // Hide first, untimed.
        if (!hide_panel(display, *window)) {
          state.SkipWithError("the shortcut did not hide the panel");
          break;
        }
        // The window manager briefly holds the keyboard while it withdraws a window; a key
        // pressed then never reaches the shortcut's grab. A user never presses that fast.
        std::this_thread::sleep_for(200ms);
        const auto start = Clock::now();
        press_shortcut(display);
        if (!wait_map(display, *window, true, 5s)) {
          state.SkipWithError("the shortcut did not show the panel");
          break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      }
      state.counters["records"] = records();
    }
  }
  std::filesystem::remove_all(pattern);
  XCloseDisplay(display);
}

// Idle in the background with the history loaded, after the panel was shown once and hidden
// again: the memory of each process once the hidden page has settled.
void IdleMemory(benchmark::State& state) {
  Display* display = open_display();
  if (display == nullptr)
    return skip(state, "needs an X display and a keyring: run it under scripts/desktop-session.sh");
  History history(records());
  if (!history.ok()) {
    XCloseDisplay(display);
    return skip(state, "the history could not be filled");
  }
  // The page rests after 30 s hidden here rather than the program's minutes: the memory at rest
  // is the same, and the run is shorter.
  const std::chrono::seconds rest = smoke() ? 1s : 30s;
  for (auto _ : state) {
    setenv("QN_PAGE_REST_MS", std::to_string(rest.count() * 1000).c_str(), 1);
    Program program(app_binary(), history.data());
    unsetenv("QN_PAGE_REST_MS");
    const std::optional<Window> window = open_panel(state, display, program.pid());
    if (!window) break;
    // The panel's refresh on showing settles and draws before it hides.
    std::this_thread::sleep_for(2s);
    if (!hide_panel(display, *window)) {
      state.SkipWithError("the shortcut did not hide the panel");
      break;
    }
    std::this_thread::sleep_for(rest + (smoke() ? 2s : 10s));
    report_memory(state, program.pid());
    // What the rest costs: the next show loads the page again before the panel maps.
    const auto start = Clock::now();
    press_shortcut(display);
    if (wait_map(display, *window, true, 10s)) {
      state.counters["show_after_rest_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  state.counters["records"] = records();
  XCloseDisplay(display);
}

// The list's rows are on screen: dark text (a row's title) on at least kDrawnRows separate
// bands of lines between the head and the foot. The empty and loading texts make at most two.
constexpr int kDrawnRows = 4;
constexpr int kHeadHeight = 136;  // the search field, the filters and the list's own heading
constexpr int kFootHeight = 50;

bool list_drawn(Display* display, Window window) {
  XImage* image = window_image(display, window);
  if (image == nullptr) return false;
  int bands = 0;
  bool in_band = false;
  for (int y = kHeadHeight; y < image->height - kFootHeight; ++y) {
    bool text = false;
    for (int x = 8; x < image->width - 8 && !text; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const unsigned long r = (p >> 16) & 0xff;
      const unsigned long g = (p >> 8) & 0xff;
      const unsigned long b = p & 0xff;
      // Not black (an undrawn window) and dark: the titles' ink.
      text = p != 0 && r + g + b < 3 * 110;
    }
    if (text && !in_band) ++bands;
    in_band = text;
  }
  XDestroyImage(image);
  return bands >= kDrawnRows;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

int starts() {
  if (const char* forced = std::getenv("QN_BENCH_STARTS")) return std::max(1, std::atoi(forced));
  return smoke() ? 2 : 20;
}

// Starts without --background: from the start to the panel mapped, to its first sampled frame
// that is not all black, and to the first that shows the list's rows (the figure), each as
// p50/p95 over the starts; beside it the target and the figure measured before the panel's
// start-up was worked on, and the machine's load. The panel is mapped only once the page has
// drawn, so no sampled frame after the map should be black.
void StartToContent(benchmark::State& state) {
  Display* display = open_display();
  if (display == nullptr)
    return skip(state, "needs an X display and a keyring: run it under scripts/desktop-session.sh");
  History history(records());
  if (!history.ok()) {
    XCloseDisplay(display);
    return skip(state, "the history could not be filled");
  }
  std::vector<double> mapped_ms;
  std::vector<double> content_ms;
  std::vector<double> list_ms;
  double black_frames = 0;
  double worst_black_frames = 0;
  const double load_before = load_average();
  for (auto _ : state) {
    for (int run = 0; run < starts(); ++run) {
      const auto start = Clock::now();
      Program program(app_binary(), history.data(), false);
      std::optional<Window> window;
      while (!window && Clock::now() < start + 20s) {
        window = find_panel(display, program.pid());
        if (!window) std::this_thread::sleep_for(2ms);
      }
      if (!window) return state.SkipWithError("the panel window did not appear");
      XSelectInput(display, *window, StructureNotifyMask);
      XWindowAttributes attributes;
      XGetWindowAttributes(display, *window, &attributes);
      const bool mapped_already = attributes.map_state == IsViewable;
      if (!mapped_already && !wait_map(display, *window, true, 10s))
        return state.SkipWithError("the panel was not shown");
      const auto mapped = Clock::now();
      int black = 0;
      while (!drawn(display, *window) && Clock::now() < mapped + 10s) ++black;
      const auto content = Clock::now();
      while (!list_drawn(display, *window) && Clock::now() < mapped + 10s) {
      }
      const auto listed = Clock::now();
      if (listed >= mapped + 10s) return state.SkipWithError("the list was not drawn");
      const auto ms = [&](Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - start).count();
      };
      mapped_ms.push_back(ms(mapped));
      content_ms.push_back(ms(content));
      list_ms.push_back(ms(listed));
      black_frames += black;
      worst_black_frames = std::max(worst_black_frames, static_cast<double>(black));
    }
    state.SetIterationTime(p95(list_ms) / 1000.0);
  }
  state.counters["list_drawn_p50_ms"] = p50(list_ms);
  state.counters["list_drawn_p95_ms"] = p95(list_ms);
  state.counters["target_p95_ms"] = 600;
  state.counters["before_p50_ms"] = 1453;
  state.counters["before_p95_ms"] = 2029;
  state.counters["mapped_p50_ms"] = p50(mapped_ms);
  state.counters["mapped_p95_ms"] = p95(mapped_ms);
  state.counters["first_frame_p50_ms"] = p50(content_ms);
  state.counters["first_frame_p95_ms"] = p95(content_ms);
  state.counters["black_frames_after_map"] = black_frames;
  state.counters["black_frames_worst_start"] = worst_black_frames;
  state.counters["starts"] = static_cast<double>(list_ms.size());
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_average();
  state.counters["records"] = records();
  XCloseDisplay(display);
}

// The panel open on 60 rows and untouched, then closed: CPU of every process of the program
// over each window, and the web process's resident memory at the end of each.
void PanelAtRest(benchmark::State& state) {
  const bool reduced_motion = state.range(0) != 0;
  Display* display = open_display();
  if (display == nullptr)
    return skip(state, "needs an X display and a keyring: run it under scripts/desktop-session.sh");
  History history(60);
  if (!history.ok()) {
    XCloseDisplay(display);
    return skip(state, "the history could not be filled");
  }
  // Reduced motion is the desktop's setting: GTK's animations switched off.
  std::filesystem::path config;
  if (reduced_motion) {
    config = history.root() / "config";
    std::filesystem::create_directories(config / "gtk-3.0");
    std::ofstream(config / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
  }
  const char* seconds = std::getenv("QN_BENCH_REST_SECONDS");  // by hand: a shorter or longer window
  const std::chrono::seconds window_length(seconds != nullptr ? std::atoi(seconds) : smoke() ? 1 : 30);
  for (auto _ : state) {
    Program program(app_binary(), history.data(), true, config);
    const std::optional<Window> window = open_panel(state, display, program.pid());
    if (!window) break;
    // The panel's refresh on showing settles first.
    std::this_thread::sleep_for(2s);
    const auto open_start = cpu_by_role(program.pid());
    std::this_thread::sleep_for(window_length);
    const auto open_end = cpu_by_role(program.pid());
    const double open_cpu = total(open_end) - total(open_start);
    count_cpu(state, "open", open_start, open_end);
    const pid_t web = web_process(program.pid());
    const double web_open = web > 0 ? rss_mib(web) : 0;

    if (!hide_panel(display, *window)) {
      state.SkipWithError("the shortcut did not hide the panel");
      break;
    }
    const auto closed_start = cpu_by_role(program.pid());
    std::this_thread::sleep_for(window_length);
    const auto closed_end = cpu_by_role(program.pid());
    const double closed_cpu = total(closed_end) - total(closed_start);
    count_cpu(state, "closed", closed_start, closed_end);
    state.SetIterationTime(open_cpu);
    state.counters["cpu_open_s"] = open_cpu;
    state.counters["cpu_closed_s"] = closed_cpu;
    state.counters["rss_web_open_MiB"] = web_open;
    state.counters["rss_web_closed_MiB"] = web > 0 ? rss_mib(web) : 0;
  }
  XCloseDisplay(display);
}

int presses() {
  if (const char* forced = std::getenv("QN_BENCH_PRESSES")) return std::atoi(forced);
  return smoke() ? 3 : 30;
}

BENCHMARK(ShortcutToMapped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(presses());
BENCHMARK(IdleMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
// The iteration time is the p95 of start → list drawn.
BENCHMARK(StartToContent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// Argument: 0 with the pulse, 1 under reduced motion. The iteration time is the open window's CPU.
BENCHMARK(PanelAtRest)
    ->ArgName("reduced_motion")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
