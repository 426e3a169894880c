// The autostart file in a temporary configuration directory, checked against GIO's own
// reading of desktop entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop_support.hpp"
#include "platform_services/login_item.hpp"
#include "xdg_autostart.hpp"

namespace platform_services {
namespace {

namespace fs = std::filesystem;
using linux_os::XdgAutostart;

// Takes the entry through a full cycle of off, on, on again, off and off again, with a plain
// program path and an awkward one.
TEST(XdgAutostartFile, CreatedReadBackAndRemoved) {
  desktop_support::TempDir dir;
  // The second name holds the characters that need care in an Exec value: a space, a dollar sign,
  // a quote, a backslash and backticks. Its slash also makes "q$x" a directory, hence the
  // parent_path below.
  for (const std::string name : {"Quill Nest/quill-nest", "q$x/a\"b\\c `d`"}) {
    // GIO only reads entries whose program exists.
    const std::string program = dir.path() + "/" + name;
    fs::create_directories(fs::path(program).parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    XdgAutostart item({dir.path() + "/config", program});
    // In the first round the config directory does not exist yet, so switching on has to create it
    // along with its autostart folder.
    EXPECT_FALSE(autostart_enabled(item));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    ASSERT_TRUE(set_autostart(item, true));
    EXPECT_TRUE(autostart_enabled(item));
    EXPECT_EQ(item.file_path(), dir.path() + "/config/autostart/com.quillnest.desktop.desktop");
    // GIO must arrive at the original path as a single argument, which shows that the escaping is
    // undone completely.
    EXPECT_EQ(desktop_support::gio_arguments(item.file_path()), (std::vector<std::string>{program, "--background"}))
        << "GIO reads the quoting the same way";
    // Needs desktop-file-validate on the PATH; its output and the entry are printed when it
    // objects.
    const desktop_support::RunResult validated = desktop_support::run({"desktop-file-validate", item.file_path()});
    EXPECT_EQ(validated.status, 0) << validated.output << desktop_support::read_file(item.file_path());
    EXPECT_TRUE(set_autostart(item, true)) << "again: nothing to do";

    ASSERT_TRUE(set_autostart(item, false));
    EXPECT_FALSE(fs::exists(item.file_path()));
    EXPECT_FALSE(autostart_enabled(item));
    EXPECT_TRUE(set_autostart(item, false)) << "already off";
  }
}

TEST(XdgAutostartFile, StartsThisProgramInTheBackground) {
  desktop_support::TempDir dir;
  XdgAutostart item({dir.path(), "/opt/quill/quill-nest"});
  ASSERT_TRUE(set_autostart(item, true));
  const std::string text = desktop_support::read_file(item.file_path());
  // The newlines on both sides make this match the whole line, not a part of a longer one.
  EXPECT_NE(text.find("\nExec=\"/opt/quill/quill-nest\" --background\n"), std::string::npos) << text;
}

TEST(XdgAutostartFile, OnlyAnEnabledEntryForThisProgramCountsAsOn) {
  desktop_support::TempDir dir;
  XdgAutostart item({dir.path(), "/opt/quill/quill-nest"});
  // Made by hand because the stream below does not create directories, and the first case is
  // written before anything is switched on.
  fs::create_directories(dir.path() + "/autostart");
  struct Case {
    const char* text;
    LoginItemStatus status;
  };
  // Quoting and the --background argument make no difference to being on. An entry that is hidden,
  // disabled, for another path, without Exec or unreadable counts as notFound rather than
  // notRegistered, so set_autostart does not take it for already off.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/quill/quill-nest\"\n", LoginItemStatus::enabled},
      {"[Desktop Entry]\nExec=/opt/quill/quill-nest --background\n", LoginItemStatus::enabled},
      {"[Desktop Entry]\nExec=\"/opt/quill/quill-nest\"\nHidden=true\n", LoginItemStatus::notFound},
      {"[Desktop Entry]\nExec=\"/opt/quill/quill-nest\"\nX-GNOME-Autostart-enabled=false\n", LoginItemStatus::notFound},
      {"[Desktop Entry]\nExec=\"/old/place/quill-nest\"\n", LoginItemStatus::notFound},
      {"[Desktop Entry]\nType=Application\n", LoginItemStatus::notFound},
      {"not a desktop entry\n", LoginItemStatus::notFound},
  };
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so each case replaces what the previous one left. The
    // temporary stream closes at the end of the statement, before the status is read.
    std::ofstream(item.file_path()) << c.text;
    EXPECT_EQ(item.status(), c.status) << c.text;
    if (c.status != LoginItemStatus::enabled) {
      // Switching on rewrites a foreign entry; switching off would remove it.
      ASSERT_TRUE(set_autostart(item, true));
      EXPECT_TRUE(autostart_enabled(item));
    }
  }
}

// Written as it stands, the newline in this path would start a second Exec line. The refusal has
// to come before any file is created.
TEST(XdgAutostartFile, RefusesAPathWithControlCharacters) {
  desktop_support::TempDir dir;
  XdgAutostart item({dir.path(), "/opt/quill\nExec=/bin/evil"});
  Done done = set_autostart(item, true);
  ASSERT_FALSE(done);
  EXPECT_TRUE(std::holds_alternative<SystemFailure>(done.failure()));
  EXPECT_FALSE(fs::exists(item.file_path()));
}

TEST(XdgAutostartFile, DefaultsToTheConfigHomeAndThisExecutable) {
  XdgAutostart item;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The path is compared only when the variable holds an absolute path, as the XDG rules ignore a
  // relative one.
  if (config != nullptr && config[0] == '/') {
    EXPECT_EQ(item.file_path(), std::string(config) + "/autostart/com.quillnest.desktop.desktop");
  }
  // On Linux this link names the running program, here the test binary itself.
  EXPECT_EQ(item.executable(), fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace platform_services
