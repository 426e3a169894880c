// The content token against the independent vectors, and its separation rules.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard_core/content_token.hpp"
#include "quill_nest/build_constants.hpp"

namespace clipboard_core::sync {
namespace {

// Reads two digits per byte, so "0aff" gives 0A and FF. An odd last digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The path is a build macro. A file that cannot be opened makes the parser throw, which fails the
// calling test.
nlohmann::json vectors() {
  std::ifstream in(QN_CRYPTO_VECTORS);
  return nlohmann::json::parse(in);
}

TEST(ContentTokenTest, MatchesEveryCommittedVector) {
  const auto all = vectors();
  const std::string label = all["labels"]["dedup"];
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(all["contentTokens"].empty());
  for (const auto& v : all["contentTokens"]) {
    const auto key = from_hex(v["keyHex"]);
    EXPECT_EQ(content_token(label, key, v["first"].get<std::string>(), v["second"].get<std::string>(),
                            v["third"].get<std::string>()),
              v["token"].get<std::string>())
        << v.dump();
  }
}

// "xy" + "z" and "x" + "yz" join to the same characters, so their tokens differ only if the
// boundary between the parts enters the result.
TEST(ContentTokenTest, ZeroBytesKeepThePartsApartAndTheKeyMatters) {
  const std::vector<std::uint8_t> key(32, 1);
  const std::vector<std::uint8_t> other(32, 2);
  const std::string token = content_token("L", key, "xy", "z", "");
  EXPECT_NE(token, content_token("L", key, "x", "yz", ""));
  EXPECT_NE(token, content_token("L", other, "xy", "z", ""));
  EXPECT_NE(token, content_token("M", key, "xy", "z", ""));
  // 64 lower-case hex digits stand for 32 bytes.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The overload without a label must give the same token as passing the build's label explicitly.
TEST(ContentTokenTest, PublicFormUsesTheBuildLabel) {
  const std::vector<std::uint8_t> key(32, 7);
  EXPECT_EQ(content_token(key, "env", "owner", "fp"),
            content_token(quill_nest::build::kDedupLabel, key, "env", "owner", "fp"));
}

}  // namespace
}  // namespace clipboard_core::sync
