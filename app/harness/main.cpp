// quill-nest-harness: the real start-up (X11 platform layer, keyring, encrypted store, capture
// thread, dispatcher) without a web view, driven by JSON lines.
//
// Standard input, one object a line:
//   {"id": 1, "command": "get_runtime_status", "args": {}}   a command of the page
//   {"id": 2, "harness": "history"}                           the live records, newest first
//   {"id": 3, "harness": "settings", "settings": {...}}       stores and applies settings
//   {"id": 4, "harness": "show_panel"}                        shows the panel as the shortcut does
//   {"id": 5, "harness": "clock", "offsetMs": N}              the back end's wall clock N ms from
//                                                             real time (deadlines stay real); wakes sync
//   {"id": 6, "harness": "cloud_session"}                     "active_owner" and what the decrypted
//                                                             session file holds (never its secrets)
// Standard output, one object a line:
//   {"ready": true, "dataDir": "..."} after start-up, or {"fatal": "..."} and exit status 1
//   {"id": 1, "ok": true, "value": ...} / {"id": 1, "ok": true, "bytes": "<base64>"}
//   {"id": 1, "ok": false, "error": "..."}
//   {"event": "history_changed", "payload": null}
// The end of standard input ends the program with status 0, as SIGTERM and SIGINT do.
//
// Options: --data-dir DIR (instead of the user's data directory); --background as the program.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/strict_json.hpp"
#include "clipboard_store/item_rows.hpp"
#include "cloud/engine.hpp"
#include "cloud/session_file.hpp"
#include "commands/commands.hpp"
#include "headless_application.hpp"
#include "line_output.hpp"
#include "media/png.hpp"
#include "platform/host.hpp"
#include "platform/keychain.hpp"
#include "platform/paste.hpp"
#include "quill_nest_app/cloud.hpp"
#include "quill_nest_app/dispatcher.hpp"
#include "quill_nest_app/startup.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using quill_nest_app::Answer;
using quill_nest_app::AppState;
using quill_nest_app::Inner;

// Real time with a wall-clock offset the tests set, so a grant's end or a skewed signing time
// can be reached without waiting; the engine's deadlines and waits keep the monotonic clock.
class ShiftedClock final : public cloud::EngineClock {
 public:
  cloud::Instant now() const override { return real_->now(); }
  std::int64_t epoch_ms() const override { return real_->epoch_ms() + offset_ms_.load(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, cloud::Instant deadline,
                  const std::function<bool()>& ready) override {
    return real_->wait_until(lock, cv, deadline, ready);
  }
  void set_offset(std::int64_t ms) { offset_ms_.store(ms); }

 private:
  std::shared_ptr<cloud::EngineClock> real_ = cloud::system_engine_clock();
  std::atomic<std::int64_t> offset_ms_{0};
};

// What the cloud half runs on, for the harness's own operations.
struct CloudSeams {
  std::shared_ptr<ShiftedClock> clock = std::make_shared<ShiftedClock>();
  cloud::Platform platform = cloud::real_platform(commands::wake_image_ocr);
};

ordered_json reply(const json& id, bool ok) {
  ordered_json line = ordered_json::object();
  line["id"] = id;
  line["ok"] = ok;
  return line;
}

ordered_json answer_line(const json& id, const Answer& answer) {
  ordered_json line = reply(id, !answer.is_error());
  switch (answer.kind()) {
    case Answer::Kind::json: line["value"] = ordered_json::parse(answer.text()); break;
    case Answer::Kind::bytes: line["bytes"] = clipboard_core::base64_encode(answer.data()); break;
    case Answer::Kind::error: line["error"] = answer.text(); break;
  }
  return line;
}

ordered_json error_line(const json& id, const std::string& message) {
  ordered_json line = reply(id, false);
  line["error"] = message;
  return line;
}

// The live records as the tests look at them.
ordered_json history(Inner& inner) {
  ordered_json items = ordered_json::array();
  auto& db = inner.store.connection();
  auto ids = db.query("SELECT id FROM items WHERE deleted_at IS NULL ORDER BY captured_at DESC, id DESC");
  if (!ids) return items;
  while (true) {
    auto row = ids->step();
    if (!row || !*row) break;
    auto item = clipboard_store::read_live_item(db, *ids->text(0));
    if (!item) continue;
    ordered_json entry = ordered_json::object();
    entry["id"] = item->id;
    entry["text"] = item->text;
    entry["kind"] = item->kind;
    entry["source"] = item->source;
    entry["sourceId"] = item->source_id;
    entry["device"] = item->device;
    entry["richFormats"] = item->rich_formats;
    if (item->image) {
      entry["width"] = item->image->width;
      entry["height"] = item->image->height;
      auto thumb = db.query_row("SELECT thumbnail FROM item_assets WHERE item_id=?1", item->id);
      if (thumb) {
        auto decoded = media::decode(*thumb->blob(0));
        if (decoded) {
          entry["thumbnailWidth"] = decoded->width;
          entry["thumbnailHeight"] = decoded->height;
        }
      }
    }
    items.push_back(std::move(entry));
  }
  return items;
}

// The session as the tests check it: who owns it and whether a key or a grant is kept.
ordered_json cloud_session(Inner& inner, const std::filesystem::path& data_dir, const CloudSeams& seams) {
  ordered_json value = ordered_json::object();
  auto active = inner.store.sync_value("active_owner");
  value["activeOwner"] = active && *active ? ordered_json(**active) : ordered_json(nullptr);
  const auto path = data_dir / cloud::kSessionFileName;
  if (!std::filesystem::exists(path)) {
    value["session"] = nullptr;
    return value;
  }
  auto secrets = cloud::read_session_file(path, seams.platform.sync_wrapping_key);
  if (!secrets) {
    value["session"] = ordered_json{{"error", secrets.message()}};
    return value;
  }
  value["session"] = ordered_json{{"owner", secrets->owner},
                                  {"enabled", secrets->enabled},
                                  {"key", secrets->key.has_value()},
                                  {"temporary", secrets->temporary.has_value()}};
  return value;
}

ordered_json harness_op(quill_nest_app::Application& app, const CloudSeams& seams, const json& id,
                        const std::string& op, const json& request) {
  if (op == "clock") {
    const json offset = request.value("offsetMs", json());
    if (!offset.is_number_integer()) return error_line(id, "clock needs an integer offsetMs");
    seams.clock->set_offset(offset.get<std::int64_t>());
    // The next turn sees the moved clock now, not at its next timed wake.
    cloud::wake(app);
    ordered_json line = reply(id, true);
    line["value"] = nullptr;
    return line;
  }
  if (op == "show_panel") {
    // As the shortcut does: the front application becomes the paste target.
    if (auto shown = app.show_panel(); !shown) return error_line(id, shown.message());
    ordered_json line = reply(id, true);
    line["value"] = nullptr;
    return line;
  }
  auto state = app.try_state<AppState>();
  if (!state) return error_line(id, "no application state");
  auto inner = state->inner->lock();
  if (!inner) return error_line(id, std::string(quill_nest_app::kDataLockUnavailable));
  if (op == "history") {
    ordered_json line = reply(id, true);
    line["value"] = history(**inner);
    return line;
  }
  if (op == "cloud_session") {
    auto dir = app.local_data_dir();
    if (!dir) return error_line(id, dir.message());
    ordered_json line = reply(id, true);
    line["value"] = cloud_session(**inner, *dir, seams);
    return line;
  }
  if (op == "settings") {
    auto settings = clipboard_core::read_json<clipboard_core::Settings>(request.value("settings", json()));
    if (!settings) return error_line(id, settings.message());
    if (auto saved = (*inner)->store.save_settings(*settings); !saved) return error_line(id, saved.message());
    (*inner)->settings = std::move(*settings);
    ordered_json line = reply(id, true);
    line["value"] = nullptr;
    return line;
  }
  return error_line(id, "unknown harness operation " + op);
}

void serve(const std::string& text, quill_nest_app::Application& app, const CloudSeams& seams,
           quill_nest_app::Dispatcher& dispatcher, harness::LineOutput& out) {
  auto request = clipboard_core::parse_strict_json(text);
  if (!request || !request->is_object()) {
    out.push(clipboard_core::dump_json(error_line(nullptr, request ? "not an object" : request.message())));
    return;
  }
  const json id = request->value("id", json());
  if (auto op = request->find("harness"); op != request->end() && op->is_string()) {
    out.push(clipboard_core::dump_json(harness_op(app, seams, id, op->get<std::string>(), *request)));
    return;
  }
  auto command = request->find("command");
  if (command == request->end() || !command->is_string()) {
    out.push(clipboard_core::dump_json(error_line(id, "a request names a command or a harness operation")));
    return;
  }
  const std::string name = command->get<std::string>();
  const json args = request->value("args", json::object());
  const bool handled = dispatcher.dispatch(
      name, args, [&out, id](Answer answer) { out.push(clipboard_core::dump_json(answer_line(id, answer))); });
  if (!handled)
    out.push(clipboard_core::dump_json(error_line(id, quill_nest_app::shell_errors::unknown_command(name))));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  std::filesystem::path data_dir = harness::default_data_dir();
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      args.push_back(std::move(arg));
    }
  }

  // Everything below lives until the process ends; the capture thread is never joined.
  auto* out = new harness::LineOutput(STDOUT_FILENO);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto* app = new harness::HeadlessApplication(data_dir, *out, loop);
  app->set_target_source(platform::current_target);
  auto* pool = new quill_nest_app::BlockingPool();
  auto* dispatcher = new quill_nest_app::Dispatcher(*app, *pool);

  quill_nest_app::StartupPlatform platform;
  platform.start_monitor = platform::start_monitor;
  platform.load_database_key = platform::load_database_key;
  platform.device_name = platform::device_name;
  platform.current_sequence = platform::current_sequence;

  auto command_platform = commands::real_command_platform();
  commands::install(*dispatcher, command_platform);
  cloud::install_commands(*dispatcher);
  auto components = commands::with_recognition(quill_nest_app::default_components(), command_platform);
  auto* seams = new CloudSeams();
  // The program's set-up (cloud::program_setup) on the harness's movable clock.
  components.cloud_setup = [seams](quill_nest_app::Application& application, const std::filesystem::path& dir,
                                   const AppState& state) -> clipboard_core::Status {
    auto config = cloud::runtime_config();
    if (!config) return config.error();
    config->clock = seams->clock;
    return cloud::setup(application, dir, state, cloud::program_engine(std::move(*config), seams->platform));
  };
  if (auto started = quill_nest_app::setup(*app, args, platform, components); !started) {
    ordered_json fatal = ordered_json::object();
    fatal["fatal"] = started.message();
    out->push(clipboard_core::dump_json(fatal));
    std::fprintf(stderr, "Quill Nest could not start: %s\n", started.message().c_str());
    out->flush();
    _exit(1);
  }
  ordered_json ready = ordered_json::object();
  ready["ready"] = true;
  ready["dataDir"] = data_dir.string();
  out->push(clipboard_core::dump_json(ready));

  std::thread([app, seams, dispatcher, out] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      try {
        serve(line, *app, *seams, *dispatcher, *out);
      } catch (const std::exception& error) {
        out->push(clipboard_core::dump_json(error_line(nullptr, error.what())));
      }
    }
    app->post_to_main([app] { app->exit(0); });
  }).detach();

  // SIGTERM and SIGINT end the harness as the end of its input does.
  for (int signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<harness::HeadlessApplication*>(data)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        app);
  }
  g_main_loop_run(loop);
  // The store's last close checkpoints the -wal into the file and removes it.
  quill_nest_app::close_store(*app);
  out->flush();
  _exit(app->exit_status());
}
