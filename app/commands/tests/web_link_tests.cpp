// Which links are opened, in which form, and how the opener is run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/web_link.hpp"

namespace {

namespace fs = std::filesystem;
using commands::LinkOpener;
using commands::web_link_target;

struct LinkCase {
  std::string raw;
  std::string expected;  // the URL handed to the opener, or the refusal sentence
  bool refused;
};

TEST(WebLinkTarget, ChecksTrimsParsesAndNormalises) {
  const std::string long_ok = "http://a/" + std::string(commands::kMaxLinkBytes - 9, 'x');
  // Spaces at the ends are trimmed, U+3000 and U+00A0 included, but a trailing newline is refused,
  // so trimming must not hide a control character. U+009F is refused and U+00A0, the next code
  // point, is encoded as %C2%A0 inside a link. "example.com" has no scheme and cannot be parsed,
  // while "javascript:" parses and is refused for its scheme.
  const std::vector<LinkCase> cases = {
      {"https://example.com/a?b#c", "https://example.com/a?b#c", false},
      {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path", false},
      {"  http://example.com  ", "http://example.com/", false},
      {"\u3000http://example.com/\u00A0", "http://example.com/", false},
      {"http://bücher.de/ä", "http://xn--bcher-kva.de/%C3%A4", false},
      {"http://[::1]:80/", "http://[::1]/", false},
      {long_ok, long_ok, false},
      {long_ok + "x", std::string(commands::kLinkNotFull), true},
      {"http://example.com/\n", std::string(commands::kLinkNotFull), true},
      {"http://exa\tmple.com/", std::string(commands::kLinkNotFull), true},
      {"http://example.com/\x7f", std::string(commands::kLinkNotFull), true},
      {"http://example.com/\u0085", std::string(commands::kLinkNotFull), true},
      {"http://example.com/\u009f", std::string(commands::kLinkNotFull), true},
      {"http://example.com/\u00a0x", "http://example.com/%C2%A0x", false},
      {"example.com", std::string(commands::kLinkUnparsable), true},
      {"not a link at all", std::string(commands::kLinkUnparsable), true},
      {"http://", std::string(commands::kLinkUnparsable), true},
      {"", std::string(commands::kLinkUnparsable), true},
      {"http://exa mple.com/", std::string(commands::kLinkUnparsable), true},
      {"javascript:alert(1)", std::string(commands::kLinkNotWeb), true},
      {"file:///etc/passwd", std::string(commands::kLinkNotWeb), true},
      {"mailto:someone@example.com", std::string(commands::kLinkNotWeb), true},
      {"ftp://example.com/", std::string(commands::kLinkNotWeb), true},
      {"https:example.com", "https://example.com/", false},
  };
  for (const LinkCase& c : cases) {
    // Cut to 80 bytes to keep the two length cases from flooding a failure message.
    SCOPED_TRACE("raw: " + c.raw.substr(0, 80));
    auto target = web_link_target(c.raw);
    if (c.refused) {
      ASSERT_FALSE(target.ok()) << *target;
      EXPECT_EQ(target.message(), c.expected);
    } else {
      ASSERT_TRUE(target.ok()) << target.message();
      EXPECT_EQ(*target, c.expected);
    }
  }
}

// A stand-in for the opener that records its arguments, NUL-separated, and exits with a set status.
class OpenerStub : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qn-opener-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  LinkOpener stub(int exit_status) {
    const fs::path script = dir_ / "opener";
    // The shell's printf repeats its format for every argument, so open, -- and a URL are stored
    // as three NUL-terminated strings. The temporary stream closes the script at the end of this
    // statement; Linux refuses to execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << (dir_ / "args").string() << "'\nexit "
                          << exit_status << "\n";
    // Adds the execute permission that a newly created file lacks; without it the opener could not
    // start.
    fs::permissions(script, fs::perms::owner_all);
    return LinkOpener{script};
  }
  // An argument is added when its NUL is reached, so spaces, newlines and empty arguments survive
  // unchanged.
  std::vector<std::string> recorded() const {
    std::ifstream in(dir_ / "args", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> args;
    std::string arg;
    for (char c : text.str()) {
      if (c == '\0') {
        args.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    return args;
  }

  fs::path dir_;
};

TEST_F(OpenerStub, ValidLinkRunsOpenerWithOpenDashDashAndTheSerialisedUrl) {
  // Traced: the outer spaces go, scheme and host become lower case, the space in the path becomes
  // %20 and the quote in the query %27. The path's own letters and the fragment stay.
  ASSERT_TRUE(commands::open_web_link("  HTTP://Example.COM/a b?x=1'#frag  ", stub(0)).ok());
  EXPECT_EQ(recorded(), (std::vector<std::string>{"open", "--", "http://example.com/a%20b?x=1%27#frag"}));
}

// "$(", ";" and "|&" remain in the serialised URL, so encoding does not remove them. They stay
// harmless text because the URL is passed as one argument and not as part of a shell command line.
TEST_F(OpenerStub, ShellMetacharactersReachTheOpenerAsOneArgument) {
  ASSERT_TRUE(commands::open_web_link("https://example.com/$(touch x);`id`|&", stub(0)).ok());
  EXPECT_EQ(recorded(), (std::vector<std::string>{"open", "--", "https://example.com/$(touch%20x);%60id%60|&"}));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(OpenerStub, RefusedLinkRunsNothing) {
  auto opened = commands::open_web_link("javascript:alert(1)", stub(0));
  EXPECT_EQ(opened.message(), commands::kLinkNotWeb);
  // The stub creates this file whenever it runs, so its absence shows that the opener was not
  // started.
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

TEST_F(OpenerStub, NonZeroExitAsksToCheckTheSettings) {
  auto opened = commands::open_web_link("https://example.com/", stub(4));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), commands::kBrowserFailed);
}

TEST_F(OpenerStub, OpenerThatCannotStartSaysSo) {
  // A missing file and a directory both fail before any program runs, which has a different answer
  // from an opener that ran and returned non-zero.
  for (const fs::path& program : {dir_ / "missing", dir_}) {
    auto opened = commands::open_web_link("https://example.com/", LinkOpener{program});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.message(), commands::kBrowserNotStarted) << program;
  }
  // The file exists with a valid first line but has no execute permission.
  const fs::path not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  auto opened = commands::open_web_link("https://example.com/", LinkOpener{not_executable});
  EXPECT_EQ(opened.message(), commands::kBrowserNotStarted);
}

}  // namespace
