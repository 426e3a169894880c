// The panel on the real program: the time from the shortcut's key press to the panel window
// being mapped, and the resident memory of the idle program (back end and web processes) with
// a history of 10,000 records.
//
// Needs an X display and a keyring:
//   scripts/desktop-session.sh build/release/apps/desktop/shell/shell_bench
// Full run: 10,000 records, 30 presses. CI smoke (QN_BENCH_SMOKE=1): 200 records, 3 presses.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_core/records.hpp"
#include "clipboard_store/store.hpp"
#include "platform/keychain.hpp"
// Xlib last: its macros (Status, None) would rename the project's types.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool smoke() { return std::getenv("QN_BENCH_SMOKE") != nullptr; }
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

// The history the program opens: records in the data directory under `data_home`.
bool fill_history(const std::filesystem::path& data_home, int count) {
  const std::filesystem::path dir = data_home / "com.quillnest.desktop";
  std::filesystem::create_directories(data_home);
  ::mkdir(dir.c_str(), 0700);
  auto key = platform::load_database_key(dir);
  if (!key) return false;
  auto store = clipboard_store::Store::open((dir / "history.sqlite3").string(), key->bytes());
  if (!store) return false;
  for (int i = 0; i < count; ++i) {
    auto item = clipboard_core::ClipboardItem::from_text("bench record " + std::to_string(i) + " with some text",
                                                         "Bench", "bench", "bench-device");
    if (!store->capture(item)) return false;
  }
  return true;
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

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

class Program {
 public:
  Program(const std::string& binary, const std::filesystem::path& data_home) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      execl(binary.c_str(), binary.c_str(), "--background", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::optional<Window> panel_window(pid_t pid) {
  std::istringstream ids(command_output("xdotool search --all --pid " + std::to_string(pid) + " --name '^Quill Nest$'"));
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

void ShortcutToMapped(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("needs an X display and a keyring: run it under scripts/desktop-session.sh");
    for (auto _ : state) {
    }
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-shell-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || !fill_history(std::filesystem::path(pattern) / "data", records())) {
    state.SkipWithError("the history could not be filled");
    for (auto _ : state) {
    }
    XCloseDisplay(display);
    return;
  }
  {
    Program program(QN_APP_BINARY, std::filesystem::path(pattern) / "data");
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
        // Hide first (the panel hides on the shortcut once it has the focus), untimed.
        const auto focus_deadline = Clock::now() + 5s;
        while (!focused(display, *window) && Clock::now() < focus_deadline) std::this_thread::sleep_for(1ms);
        press_shortcut(display);
        if (!wait_map(display, *window, false, 5s)) {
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
      // Idle memory with the history loaded: the program and its web processes.
      std::this_thread::sleep_for(smoke() ? 500ms : 3s);
      const std::vector<pid_t> processes = descendants(program.pid());
      double web = 0;
      for (std::size_t i = 1; i < processes.size(); ++i) web += rss_mib(processes[i]);
      state.counters["records"] = records();
      state.counters["rss_backend_MiB"] = rss_mib(program.pid());
      state.counters["rss_web_MiB"] = web;
    }
  }
  std::filesystem::remove_all(pattern);
  XCloseDisplay(display);
}

int presses() {
  if (const char* forced = std::getenv("QN_BENCH_PRESSES")) return std::atoi(forced);
  return smoke() ? 3 : 30;
}

BENCHMARK(ShortcutToMapped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(presses());

}  // namespace

BENCHMARK_MAIN();
