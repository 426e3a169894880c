#include "shell/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/engine.hpp"
#include "gtk_shell.hpp"
#include "host_script.hpp"
#include "platform/clipboard.hpp"
#include "platform/host.hpp"
#include "platform/keychain.hpp"
#include "platform/paste.hpp"
#include "quill_nest_app/dispatcher.hpp"
#include "quill_nest_app/startup.hpp"
#include "shell/app_context.hpp"
#if QN_HAVE_COMMANDS
#include "commands/commands.hpp"
#endif

namespace quill_nest_app {

namespace {

constexpr std::size_t kContextStack = 8'388'608;
constexpr std::string_view kAutomationSwitch = "--automation";
// Development builds only: load the page from its development server instead of the asset table.
constexpr std::string_view kDevelopmentPageSwitch = "--dev-page";

struct ContextJob {
  std::optional<clipboard_core::Result<shell::AppContext>> built;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->built.emplace(shell::build_context(shell::embedded_assets(), {shell::host_script()}));
  } catch (const std::exception& error) {
    job->built.emplace(clipboard_core::fail(error.what()));
  } catch (...) {
    job->built.emplace(clipboard_core::fail("unknown failure"));
  }
  return nullptr;
}

[[noreturn]] void context_failed(const std::string& why) {
  std::fprintf(stderr, "Quill Nest: the application context could not be built: %s\n", why.c_str());
  std::exit(101);
}

// The generated context is built on a thread of its own with an 8 MiB stack.
shell::AppContext build_context_on_own_thread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) context_failed("no thread attributes");
  pthread_attr_setstacksize(&attributes, kContextStack);
  ContextJob job;
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, &build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) context_failed("the thread could not start");
  pthread_join(thread, nullptr);
  if (!job.built || !*job.built) context_failed(job.built ? job.built->message() : "no result");
  return std::move(job.built->value());
}

bool has_switch(int argc, char** argv, std::string_view name) {
  for (int i = 0; i < argc; ++i) {
    if (name == argv[i]) return true;
  }
  return false;
}

// Everything the running program keeps until its process ends.
struct Program {
  shell::AppContext context;
  bool automation = false;
  bool development_page = false;
  std::unique_ptr<shell::GtkShell> shell;
  std::unique_ptr<BlockingPool> pool;
  std::unique_ptr<Dispatcher> dispatcher;
  bool started = false;
};

StartupPlatform startup_platform() {
  StartupPlatform platform;
  platform.start_monitor = platform::start_monitor;
  platform.load_database_key = platform::load_database_key;
  platform.device_name = platform::device_name;
  platform.current_sequence = platform::current_sequence;
#if QN_HAVE_COMMANDS
  // The login item is refreshed through the same calls as the settings page's switch.
  commands::CommandPlatform calls = commands::real_command_platform();
  if (calls.get_autostart && calls.set_autostart) {
    platform.get_autostart = calls.get_autostart;
    platform.set_autostart = calls.set_autostart;
  }
#endif
  return platform;
}

StartupComponents startup_components() {
#if QN_HAVE_COMMANDS
  // The recognition worker, woken by every captured and every received image.
  StartupComponents components = commands::with_recognition(default_components(), commands::real_command_platform());
  components.cloud_setup = cloud::program_setup(cloud::real_platform(commands::wake_image_ocr));
#else
  StartupComponents components = default_components();
  components.cloud_setup = cloud::program_setup(cloud::real_platform([] {}));
#endif
  return components;
}

void on_startup(GApplication* application, gpointer data) {
  auto* program = static_cast<Program*>(data);
  shell::ShellPlatform platform;
  platform.current_target = []() -> std::optional<quill_nest_app::PasteTarget> { return platform::current_target(); };
  platform.owns_foreground = platform::owns_foreground;
  platform.current_sequence = platform::current_sequence;
  shell::PageOptions page;
  page.automation = program->automation;
#ifndef NDEBUG
  page.developer_tools = true;
  page.development_page = program->development_page;
#endif
  program->shell = std::make_unique<shell::GtkShell>(GTK_APPLICATION(application), program->context, page, platform);
  program->pool = std::make_unique<BlockingPool>();
  program->dispatcher = std::make_unique<Dispatcher>(*program->shell, *program->pool);
  cloud::install_commands(*program->dispatcher);
#if QN_HAVE_COMMANDS
  commands::install(*program->dispatcher, commands::real_command_platform());
#endif
  program->shell->create_window();
  program->shell->set_dispatcher(program->dispatcher.get());
}

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto* program = static_cast<Program*>(data);
  std::vector<std::string> args = arguments_of(command_line);
  if (program->started) {
    // A second launch: its process ends with status 0 once this returns.
    second_launch(*program->shell, args);
    return 0;
  }
  program->started = true;
  // The program runs without a visible window until the quit item ends it.
  g_application_hold(application);
  if (auto setup_done = setup(*program->shell, args, startup_platform(), startup_components()); !setup_done) {
    std::fprintf(stderr, "Quill Nest could not start: %s\n", setup_done.message().c_str());
    std::fflush(stderr);
    _exit(1);
  }
  return 0;
}

// A session's logout sends SIGTERM; it and Ctrl+C end the program as its quit item does.
gboolean on_exit_signal(gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->shell) {
    program->shell->exit(0);
  } else {
    g_application_quit(g_application_get_default());
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void run(int argc, char** argv) {
  auto* program = new Program();
  program->context = build_context_on_own_thread();
  program->automation = has_switch(argc, argv, kAutomationSwitch);
  program->development_page = has_switch(argc, argv, kDevelopmentPageSwitch);

  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // A driven instance runs beside a user's own one instead of handing over to it.
  if (program->automation) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  GtkApplication* application = gtk_application_new(std::string(shell::kIdentifier).c_str(), flags);
  if (application == nullptr) {
    std::fprintf(stderr, "Unable to start Quill Nest: the application could not be created\n");
    std::exit(1);
  }
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), program);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), program);
  for (int signal : {SIGTERM, SIGINT}) g_unix_signal_add(signal, on_exit_signal, program);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  // Every orderly way out ends here: the store's last close leaves the file complete.
  if (program->shell) close_store(*program->shell);
  std::fflush(nullptr);
  // Worker threads are never joined: the process ends here, with the quit item's status.
  _exit(program->shell ? program->shell->exit_status() : status);
}

}  // namespace quill_nest_app
