/*
 * Tests how page files are looked up, decompressed and served, together with the content security
 * policy and the script hashes it carries. The ServeEmbedded tests run against the real embedded
 * table, whose hashed file names are found by prefix and suffix. The ServeTable fixture compresses
 * small files into a table of its own, so that lookup order, a missing entry document and damaged
 * entries can be tried without touching the embedded one.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace shell {
namespace {

const std::vector<std::string> kHashes = {"'sha256-AAAA'", "'sha256-BBBB'"};

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Returns the first entry that fits both ends, or null. An empty suffix fits every path, so a full
// path can be passed as the prefix, though it would also match a longer path beginning with it.
const assets::Entry* embedded(std::string_view prefix, std::string_view suffix) {
  for (const assets::Entry& entry : embedded_assets()) {
    const std::string_view path = entry.path;
    if (path.starts_with(prefix) && path.ends_with(suffix)) return &entry;
  }
  return nullptr;
}

TEST(ContentSecurityPolicy, IsThePagePolicyWithTheHostScriptsAddedToScriptSrc) {
  // The fixed length catches an edit to the base policy. The comparison below then pins where the
  // hashes go: after 'self' in script-src, in the order given, with the other directives
  // unchanged.
  EXPECT_EQ(kContentSecurityPolicy.size(), 192u);
  EXPECT_EQ(content_security_policy(kHashes),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; connect-src ipc: http://ipc.localhost; object-src 'none'; "
            "base-uri 'self'; frame-src 'none'");
}

TEST(ScriptHash, IsTheBase64Sha256InQuotes) {
  // printf 'abc' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

// Hex digits work in either case, and the decoded bytes are passed on as they are: %e4%bd%a0
// becomes the three UTF-8 bytes of one character. A percent sign without two hex digits after it
// stays in the text, so a malformed path is not refused.
TEST(PercentDecode, DecodesPairsAndKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("/assets/index%2Dx.js"), "/assets/index-x.js");
  EXPECT_EQ(percent_decode("%e4%bd%a0"), "\xe4\xbd\xa0");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz1"), "%zz1");
}

TEST(EmbeddedAssets, HoldTheSevenPageFilesSortedByPath) {
  auto table = embedded_assets();
  ASSERT_EQ(table.size(), 7u);
  // The std::string on the left makes this compare characters; two const char* would compare
  // addresses. Strictly less also rules out duplicate paths.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(std::string(table[i - 1].path), table[i].path);
  EXPECT_NE(embedded("/index.html", ""), nullptr);
  EXPECT_NE(embedded("/assets/index-", ".js"), nullptr);
  EXPECT_NE(embedded("/assets/index-", ".css"), nullptr);
  EXPECT_NE(embedded("/assets/brand-icon-", ".png"), nullptr);
  for (const char* motion : {"/motion/gsap.min.js", "/motion/v3-motion.js", "/motion/v3-preview.js"}) {
    EXPECT_NE(embedded(motion, ""), nullptr) << motion;
  }
}

// One request and the answer expected for it. The name becomes part of the test's name, where
// GoogleTest accepts letters, digits and underscores.
struct ServeCase {
  const char* name;
  std::string request;
  std::string answered;  // the table key that answers; "" = the module script
  std::string mime;
};

class ServeEmbedded : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeEmbedded, AnswersTheFileWithThePolicyOnHtmlOnly) {
  const ServeCase& c = GetParam();
  const assets::Entry* script = embedded("/assets/index-", ".js");
  ASSERT_NE(script, nullptr);
  // The parameter is const, so copies are edited. The marker {script} is 8 characters long, and
  // path + 1 skips the leading slash that the request already has.
  std::string request = c.request;
  std::string answered = c.answered;
  if (answered.empty()) answered = script->path;
  // Requests that name the module script are built from its hashed name.
  if (auto at = request.find("{script}"); at != std::string::npos) request.replace(at, 8, script->path + 1);

  AssetResponse response = serve_asset(embedded_assets(), request, kHashes);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.path, answered);
  EXPECT_EQ(response.mime, c.mime);
  // The policy belongs to the HTML answer, including when an unknown path falls back to the entry
  // document; scripts must come without one.
  if (c.mime == "text/html") {
    ASSERT_TRUE(response.content_security_policy.has_value());
    EXPECT_EQ(*response.content_security_policy, content_security_policy(kHashes));
    EXPECT_NE(text(response.body).find("<title>Quill Nest</title>"), std::string::npos);
  } else {
    EXPECT_FALSE(response.content_security_policy.has_value());
  }
}

// Unknown paths and a directory without an index are answered with the entry document and status
// 200, not an error. The encoded case mixes %2D and %2e, and must still find the plain file name.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServeEmbedded,
    ::testing::Values(ServeCase{"root", "/", "/index.html", "text/html"},
                      ServeCase{"empty", "", "/index.html", "text/html"},
                      ServeCase{"entry_document", "/index.html", "/index.html", "text/html"},
                      ServeCase{"unknown_path", "/no/such", "/index.html", "text/html"},
                      ServeCase{"directory_without_index", "/assets/", "/index.html", "text/html"},
                      ServeCase{"module_script", "/{script}", "", "text/javascript"},
                      ServeCase{"module_script_with_trailing_slash", "/{script}/", "", "text/javascript"},
                      ServeCase{"motion_script", "/motion/v3-motion.js", "/motion/v3-motion.js", "text/javascript"},
                      ServeCase{"percent_encoded_path", "/motion/v3%2Dmotion%2ejs", "/motion/v3-motion.js",
                                "text/javascript"},
                      ServeCase{"double_slash", "//", "/index.html", "text/html"}),
    [](const ::testing::TestParamInfo<ServeCase>& info) { return std::string(info.param.name); });

TEST(ServeEmbedded, DecompressesEveryFileToItsOriginalLength) {
  for (const assets::Entry& entry : embedded_assets()) {
    // Asking for an entry by its own path must return that very entry; a fallback to the entry
    // document would show up in the path.
    AssetResponse response = serve_asset(embedded_assets(), entry.path, {});
    EXPECT_EQ(response.path, entry.path);
    EXPECT_EQ(response.body.size(), entry.original_size) << entry.path;
    EXPECT_EQ(response.mime, entry.mime);
  }
  AssetResponse stylesheet = serve_asset(embedded_assets(), embedded("/assets/index-", ".css")->path, {});
  EXPECT_EQ(stylesheet.mime, "text/css");
  AssetResponse icon = serve_asset(embedded_assets(), embedded("/assets/brand-icon-", ".png")->path, {});
  EXPECT_EQ(icon.mime, "image/png");
  ASSERT_GE(icon.body.size(), 8u);
  // A PNG file starts with a byte outside ASCII followed by the letters PNG, so the second byte is
  // tested.
  EXPECT_EQ(icon.body[1], 'P');
}

// A small table of its own, for the lookup order behind a path and for damaged entries.
class ServeTable : public ::testing::Test {
 protected:
  // Compresses the content and adds a table entry pointing at the result. It returns void because
  // the ASSERT macros leave the function with a plain return.
  void add(const char* path, const char* mime, const std::string& content) {
    Bytes& packed = storage_.emplace_back(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, to which the
    // buffer is then cut.
    std::size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()), &size, packed.data()));
    packed.resize(size);
    table_.push_back({path, mime, packed.data(), packed.size(), content.size()});
  }
  std::span<const assets::Entry> table() const { return table_; }

  // The table holds raw pointers into these buffers. A deque leaves its existing elements in place
  // when one is added at the end, so earlier entries stay valid.
  std::deque<Bytes> storage_;
  std::vector<assets::Entry> table_;
};

// For /docs neither /docs nor /docs.html exists, so /docs/index.html answers, and a trailing slash
// changes nothing. /elsewhere fails every step and gets the entry document.
TEST_F(ServeTable, TriesThePathThenHtmlThenItsIndexThenTheEntryDocument) {
  add("/about.html", "text/html", "about");
  add("/docs/index.html", "text/html", "docs");
  add("/index.html", "text/html", "entry");
  add("/plain", "text/plain", "plain");
  EXPECT_EQ(text(serve_asset(table(), "/about", {}).body), "about");
  EXPECT_EQ(text(serve_asset(table(), "/docs", {}).body), "docs");
  EXPECT_EQ(text(serve_asset(table(), "/docs/", {}).body), "docs");
  EXPECT_EQ(text(serve_asset(table(), "/plain", {}).body), "plain");
  EXPECT_EQ(text(serve_asset(table(), "/elsewhere", {}).body), "entry");
}

// The fallback itself is missing here, so even the root path ends in a 404 with an empty body.
TEST_F(ServeTable, WithoutAnEntryDocumentAnUnknownPathIsNotFound) {
  add("/plain", "text/plain", "plain");
  AssetResponse response = serve_asset(table(), "/", {});
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.body.empty());
}

TEST_F(ServeTable, ADamagedEntryIsAnErrorNotGarbage) {
  add("/index.html", "text/html", "entry document");
  // The content is 14 bytes long: this announces 15, the next change 13. Both must fail, so the
  // decoded length has to match exactly.
  table_[0].original_size += 1;  // announced longer than the stream
  EXPECT_EQ(serve_asset(table(), "/", {}).status, 500);
  table_[0].original_size -= 2;  // announced shorter
  EXPECT_EQ(serve_asset(table(), "/", {}).status, 500);
  // Back to the true 14, so that the shortened stream is the one fault left in the last check.
  table_[0].original_size += 1;
  table_[0].size -= 3;  // truncated stream
  EXPECT_EQ(serve_asset(table(), "/", {}).status, 500);
}

}  // namespace
}  // namespace shell
