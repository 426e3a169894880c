/*
 * Checks the text side of autostart entries: writing an Exec value, splitting it into arguments,
 * reading the keys of the main group and composing a whole entry. Writer and reader are tested
 * against each other as well as against fixed text, so a change to one side's escaping shows up.
 */
#include <gtest/gtest.h>

#include "desktop_entry.hpp"
#include "xdg_autostart.hpp"

namespace platform_services::linux_os {
namespace {

TEST(ExecValue, QuotesThePathByTheDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* value;
  };
  // Two layers of escaping apply. Quoting puts a backslash before a quote, dollar sign, backtick
  // or backslash, and the string layer then doubles each backslash. One backslash in a path thus
  // becomes two and then four. A percent sign is doubled, since it would otherwise start a field
  // code.
  const Case cases[] = {
      {"/usr/bin/quill-nest", R"("/usr/bin/quill-nest")"},
      {"/opt/Quill Nest/quill-nest", R"("/opt/Quill Nest/quill-nest")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%/q", R"("/opt/100%%/q")"},
      {"/opt/线/q", R"("/opt/线/q")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec_value(c.path), c.value) << c.path;
    auto arguments = exec_arguments(c.value);
    ASSERT_TRUE(arguments) << c.value;
    EXPECT_EQ(*arguments, std::vector<std::string>{c.path}) << "round trip of " << c.path;
  }
}

TEST(ExecValue, RefusesControlCharactersAndBrokenText) {
  // Covers newline, tab, DEL, escape, a byte that is not valid UTF-8 and the empty path.
  for (const char* path : {"/opt/a\nb", "/opt/a\tb", "/opt/\x7f", "/opt/\x1b[31m", "/opt/\xff", ""}) {
    EXPECT_FALSE(exec_value(path)) << path;
  }
}

TEST(ExecArguments, SplitsOnUnquotedSpace) {
  EXPECT_EQ(exec_arguments(R"("/a b/q" --background)"), (std::vector<std::string>{"/a b/q", "--background"}));
  // A run of spaces separates only once, and a field code such as %U is kept as an argument.
  EXPECT_EQ(exec_arguments(R"(/usr/bin/q   %U)"), (std::vector<std::string>{"/usr/bin/q", "%U"}));
  // String escapes are undone before splitting, so this space separates arguments.
  EXPECT_EQ(exec_arguments(R"(/a\sb)"), (std::vector<std::string>{"/a", "b"})) << "\\s is a space";
  EXPECT_FALSE(exec_arguments(R"("/unclosed)"));
  EXPECT_FALSE(exec_arguments(R"(/bad\q)")) << "unknown string escape";
}

TEST(DesktopEntryKeys, ReadsTheMainGroup) {
  auto keys = desktop_entry_keys(
      "# comment\n\n[Desktop Entry]\nType=Application\nExec = \"/q\"\nHidden=true\n[Desktop Action x]\nExec=/other\n");
  ASSERT_TRUE(keys);
  // Spaces around the equals sign are dropped, and the Exec of the later action group does not
  // replace this one.
  EXPECT_EQ(keys->at("Exec"), "\"/q\"");
  EXPECT_EQ(keys->at("Hidden"), "true");
  EXPECT_FALSE(desktop_entry_keys("Exec=/q\n")) << "a key before any group";
  EXPECT_FALSE(desktop_entry_keys("[Other]\n[Desktop Entry]\nExec=/q\n")) << "the main group comes first";
  EXPECT_FALSE(desktop_entry_keys("[Desktop Entry]\ngarbage\n"));
  EXPECT_FALSE(desktop_entry_keys(""));
}

TEST(AutostartEntry, NamesTheExecutable) {
  auto text = autostart_entry_text("/opt/Quill Nest/quill-nest");
  ASSERT_TRUE(text);
  auto keys = desktop_entry_keys(*text);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->at("Type"), "Application");
  EXPECT_EQ(exec_arguments(keys->at("Exec")), (std::vector<std::string>{"/opt/Quill Nest/quill-nest", "--background"}));
  // The refusal of the path carries through to the whole entry, so no second Exec line can appear.
  EXPECT_FALSE(autostart_entry_text("/opt/a\nExec=/evil"));
}

}  // namespace
}  // namespace platform_services::linux_os
