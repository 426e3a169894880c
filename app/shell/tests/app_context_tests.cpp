/*
 * Tests version parsing and the building of the application context, using the real embedded page
 * files for both the successful build and the failing ones.
 */
#include <gtest/gtest.h>

#include "shell/app_context.hpp"

namespace shell {
namespace {

TEST(ParseVersion, ReadsMajorMinorPatch) {
  auto version = parse_version("0.2.6");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->major, 0u);
  EXPECT_EQ(version->minor, 2u);
  EXPECT_EQ(version->patch, 6u);
  auto big = parse_version("10.20.300");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->patch, 300u);
}

TEST(ParseVersion, RefusesAnythingElse) {
  // The list covers missing, extra and empty parts, a leading zero, letters, a suffix and a sign.
  for (const char* text : {"", "0.2", "0.2.6.1", "0.02.6", "a.b.c", "0.2.", ".2.6", "0.2.6-beta", "-1.2.3", "0..6"}) {
    EXPECT_FALSE(parse_version(text).ok()) << text;
  }
}

TEST(BuildContext, ChecksTheEmbeddedPageAndHashesTheInjectedScripts) {
  // The single script "abc" has a well-known SHA-256, so the expected hash doesn't depend on the
  // program's own scripts.
  auto context = build_context(embedded_assets(), {"abc"});
  ASSERT_TRUE(context.ok()) << context.message();
  EXPECT_EQ(context->assets.size(), 7u);
  EXPECT_EQ(context->script_hashes,
            (std::vector<std::string>{"'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"}));
}

TEST(BuildContext, FailsOnADamagedFileOrAMissingEntryDocument) {
  std::vector<assets::Entry> table(embedded_assets().begin(), embedded_assets().end());
  std::vector<assets::Entry> damaged = table;
  // Halving the stored size cuts the compressed data short while the announced original length
  // stays.
  damaged[0].size /= 2;
  EXPECT_FALSE(build_context(damaged, {}).ok());
  std::vector<assets::Entry> without_entry;
  for (const assets::Entry& entry : table) {
    // The string_view makes this a comparison of text, not of pointers.
    if (std::string_view(entry.path) != "/index.html") without_entry.push_back(entry);
  }
  EXPECT_FALSE(build_context(without_entry, {}).ok());
}

}  // namespace
}  // namespace shell
