// Signed pairing requests against the committed vectors of an independent implementation
// (tools/gen_crypto_vectors.py), the P-256 signing key's scalar checks, the reading of the
// pairing function's replies and the timing log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "clipboard_core/base64.hpp"
#include "cloud/pairing/p256.hpp"
#include "cloud/pairing/service.hpp"
#include "cloud/pairing/signing.hpp"
#include "cloud/pairing/timing.hpp"
#include "cloud_fixture.hpp"
#include "fake_engine_clock.hpp"
#include "quill_nest/build_constants.hpp"
#include "vectors.hpp"

namespace cloud::pairing {
namespace {

using nlohmann::json;

// at() throws for a missing member, so an incomplete vector file fails the test instead of passing
// unchecked.
const json& pairing_vectors() { return test::vectors().at("pairing"); }

std::string text(const json& value) { return value.get<std::string>(); }

// The vectors hold nonces as text, while fixed_random() takes the raw bytes a random source would
// give. Text that does not decode yields no bytes.
std::vector<std::uint8_t> nonce_bytes(const std::string& nonce) {
  auto bytes = clipboard_core::base64url_decode(nonce);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Checks the chain link by link: secret to request key, fields to canonical text, both to the MAC.
// A mismatch then shows which link differs. The same requests go through sign() afterwards, with
// the random source fixed to the vector's nonce.
TEST(PairingVectors, RequestKeyCanonicalTextAndMacMatchTheIndependentImplementation) {
  const json& v = pairing_vectors();
  const json& labels = v.at("labels");
  auto key = request_key(text(v.at("secret")), text(labels.at("rpcKey")));
  ASSERT_TRUE(key);
  EXPECT_EQ(clipboard_core::base64url_encode(key->bytes()), text(v.at("requestKey")));
  const std::string request_label = text(labels.at("request"));
  const std::string rpc_key_label = text(labels.at("rpcKey"));
  const std::string environment = text(labels.at("environment"));
  const SigningLabels signing{request_label, rpc_key_label, environment};
  for (const json& r : v.at("requests")) {
    const std::string raw = text(r.at("raw"));
    const std::string canonical = canonical_text(signing.request_label, signing.environment, text(r.at("path")),
                                                 r.at("time").get<std::int64_t>(), text(r.at("nonce")), raw);
    EXPECT_EQ(canonical, text(r.at("canonical"))) << r.at("path");
    EXPECT_EQ(request_mac(*key, canonical), text(r.at("mac"))) << r.at("path");
    // The one signing routine gives the same from the same nonce bytes.
    auto signed_request =
        sign(signing, text(r.at("path")), WipedString(raw.data(), raw.size()), r.at("time").get<std::int64_t>(),
             text(v.at("secret")), test::fixed_random(nonce_bytes(text(r.at("nonce")))));
    ASSERT_TRUE(signed_request) << signed_request.message();
    // sign() encodes the random bytes back to text, so this equality shows that the nonce it sends
    // is the one it signed.
    EXPECT_EQ(signed_request->nonce, text(r.at("nonce")));
    EXPECT_EQ(signed_request->mac, text(r.at("mac"))) << r.at("path");
  }
}

// These literals do not change when the vector file is generated anew, so a generator and an
// implementation that drift together are still caught here.
TEST(PairingVectors, TheIssuesVectorIsTheCommittedOne) {
  // The vector the service and its simulator check too, written out once more by hand.
  const json& v = pairing_vectors();
  EXPECT_EQ(text(v.at("point")),
            "BJ8UT0OcqnfnVVYItn-4xLkxxjvBlKRp_pmPVVmFfgsDpuzF_zSArJti23IuM3AP6y5nxBQmz_Si3I2uJm-XndM");
  EXPECT_EQ(text(v.at("requestKey")), "tQNbxU0S7X_-FYKVayqDMadHhJX_XGJ9AU1sOdX-PSk");
  EXPECT_EQ(text(v.at("requests")[0].at("mac")), "4xj4yDMFrI-_bMHsieTV6YH3ZvZVOgFNl1d1B-Cos44");
}

TEST(PairingVectors, PublicPointsOfValidScalarsAndRefusalOfInvalidOnes) {
  const json& v = pairing_vectors();
  for (const json& s : v.at("scalars")) {
    auto scalar = decode_signing_secret(text(s.at("secret")));
    ASSERT_TRUE(scalar) << s.at("name");
    auto point = signing_public_key(*scalar);
    ASSERT_TRUE(point) << s.at("name");
    EXPECT_EQ(*point, text(s.at("point"))) << s.at("name");
  }
  for (const json& s : v.at("invalidScalars")) {  // 0, n, 2^256 - 1
    // The invalid scalars are 32 bytes long, so decoding accepts them. The refusal belongs to
    // signing_public_key(), which needs a scalar from 1 to n - 1.
    auto scalar = decode_signing_secret(text(s));
    ASSERT_TRUE(scalar);
    auto point = signing_public_key(*scalar);
    ASSERT_FALSE(point) << s;
    EXPECT_EQ(point.message(), kInvalidSigningSecret);
  }
}

// Two layers refuse a secret. Text that is not canonical base64url fails in the decoder, whose
// message is passed on; text that decodes to other than 32 bytes gets kInvalidSigningSecret.
TEST(SigningSecret, WrongLengthsAndNonCanonicalTextsAreRefused) {
  const std::string valid = text(pairing_vectors().at("secret"));
  const std::string b31 = clipboard_core::base64url_encode(std::vector<std::uint8_t>(31, 7));
  const std::string b33 = clipboard_core::base64url_encode(std::vector<std::uint8_t>(33, 7));
  const std::string b64 = clipboard_core::base64url_encode(std::vector<std::uint8_t>(80, 7));
  // 43 characters carry 258 bits for a secret of 256, so two bits are left over. Canonical text
  // has them at zero, which gives each secret a single spelling.
  std::string trailing = valid;
  trailing.back() = '9';  // the last character's two unused bits set
  struct Case {
    const char* name;
    std::string secret;
    std::optional<std::string> error;  // none: the decoder's own text
  };
  // The first four decode cleanly and fail on length, the empty text as 0 bytes. The last three
  // break the alphabet's rules: "=" is padding, and "+" belongs to standard base64, where
  // base64url has "-".
  const Case cases[] = {
      {"31 bytes", b31, std::string(kInvalidSigningSecret)},
      {"33 bytes", b33, std::string(kInvalidSigningSecret)},
      {"far too long", b64, std::string(kInvalidSigningSecret)},
      {"empty", "", std::string(kInvalidSigningSecret)},
      {"padded", valid + "=", std::nullopt},
      {"trailing bits", trailing, std::nullopt},
      {"standard alphabet", "+" + valid.substr(1), std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = request_key(c.secret);
    ASSERT_FALSE(key) << c.name;
    // For the cases without a text of their own the decoder is asked directly, so the test follows
    // its wording instead of repeating it.
    const std::string expected = c.error ? *c.error : clipboard_core::base64url_decode(c.secret).message();
    EXPECT_EQ(key.message(), expected) << c.name;
    EXPECT_NE(key.message(), "") << c.name;
  }
}

TEST(SignedRequest, EachRequestHasAFreshNonceAndTheBodyDigestIsOfTheRawText) {
  const std::string secret = text(pairing_vectors().at("secret"));
  const auto labels = build_signing_labels("env:v1");
  auto a = sign(labels, "/pair/state", WipedString("{}"), 5, secret);
  auto b = sign(labels, "/pair/state", WipedString("{}"), 5, secret);
  ASSERT_TRUE(a && b);
  // 43 characters without padding are 32 random bytes.
  EXPECT_EQ(a->nonce.size(), 43u);
  EXPECT_NE(a->nonce, b->nonce);
  // Path, body, time and secret are equal in both requests, so the nonce alone makes the MACs
  // differ.
  EXPECT_NE(a->mac, b->mac);
  // The last element is the SHA-256 of the two characters "{}", in lowercase hex. It covers the
  // raw text, so the same JSON with a space in it would be signed differently.
  EXPECT_EQ(canonical_text("L", "E", "/p", 1, "N", "{}"),
            R"(["L","E","/p",1,"N","44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"])");
  // Without random bytes there is no request at all: the error is returned and no substitute nonce
  // is used.
  auto no_random = sign(labels, "/pair/state", WipedString("{}"), 5, secret, test::failing_random());
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.message(), "随机数不可用");
}

TEST(BuildConstants, PairingLabelsAre26PrintableCharactersWithoutQuoteOrBackslash) {
  for (std::string_view label : {quill_nest::build::kRequestLabel, quill_nest::build::kRpcKeyLabel}) {
    EXPECT_EQ(label.size(), 26u) << label;
    for (const char c : label) {
      // A quote, a backslash or a control character would have to be escaped in JSON, and the
      // canonical text would then differ from a plain concatenation.
      EXPECT_TRUE(c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') << label;
    }
  }
  // The labels go into the canonical text as they stand, so the service's concatenation agrees.
  EXPECT_EQ(canonical_text(quill_nest::build::kRequestLabel, "e", "/p", 0, "n", "").substr(0, 29),
            "[\"" + std::string(quill_nest::build::kRequestLabel) + "\"");
}

// Passing nullopt as `type` stands for a reply with no content type, which is a case of its own
// for status 403.
HttpReply reply_of(long status, std::string body, std::optional<std::string> type = "application/json") {
  HttpReply reply;
  reply.status = status;
  reply.body.assign(body.begin(), body.end());
  reply.content_type = std::move(type);
  return reply;
}

TEST(PairResponse, StatusesContentTypesAndErrorCodes) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::optional<std::string> error;
  };
  // A JSON string of two quotes and kPairReplyLimit - 2 letters, so the body is valid JSON of
  // exactly the permitted size.
  const std::string limit_body = "\"" + std::string(kPairReplyLimit - 2, 'a') + "\"";
  // A trailing space is allowed in JSON, so this body would still parse. Its length alone, one
  // byte over, causes the refusal.
  HttpReply over = reply_of(200, limit_body + " ");
  HttpReply cut = reply_of(200, "{\"a\":");
  // The cut body is not valid JSON either. Expecting the transfer's own message shows that a read
  // error is reported before parsing is tried.
  cut.read_error = "Transferred a partial file";
  // The cases fix the order of the rules. A 403 without a JSON content type is refused whatever
  // its body says; otherwise a text `error` member decides, even under status 200; without one the
  // status does. Codes match by exact case, and a number as `error` counts as none.
  const Case cases[] = {
      {"200 state", reply_of(200, R"({"state":"pending"})"), std::nullopt},
      {"200 with PAIR_EXPIRED", reply_of(200, R"({"error":"PAIR_EXPIRED"})"), "二维码已过期，请刷新"},
      {"PAIR_UNAVAILABLE", reply_of(404, R"({"error":"PAIR_UNAVAILABLE"})"), "二维码已过期，请刷新"},
      {"INVALID_LOGIN", reply_of(401, R"({"error":"INVALID_LOGIN"})"), "账号状态已变化，请重新连接"},
      {"ACCOUNT_CHANGED", reply_of(403, R"({"error":"ACCOUNT_CHANGED"})"), "账号状态已变化，请重新连接"},
      {"403 json with charset", reply_of(403, R"({"error":"ACTION_NOT_ALLOWED"})", "application/json; charset=utf-8"),
       "临时连接无权执行此操作"},
      {"403 html", reply_of(403, R"({"error":"ACTION_NOT_ALLOWED"})", "text/html"),
       "扫码服务入口拒绝访问（HTTP 403），请稍后重试"},
      {"403 without type", reply_of(403, R"({"error":"ACTION_NOT_ALLOWED"})", std::nullopt),
       "扫码服务入口拒绝访问（HTTP 403），请稍后重试"},
      {"403 type with a control character", reply_of(403, "{}", "application/json\x01"),
       "扫码服务入口拒绝访问（HTTP 403），请稍后重试"},
      {"PAIR_ALREADY_FINISHED", reply_of(409, R"({"error":"PAIR_ALREADY_FINISHED"})"), "配对已结束，请刷新二维码"},
      {"GRANT_UNAVAILABLE", reply_of(404, R"({"error":"GRANT_UNAVAILABLE"})"), std::string(kExpiredTemporary)},
      {"GRANT_EXPIRED_OR_REVOKED", reply_of(410, R"({"error":"GRANT_EXPIRED_OR_REVOKED"})"),
       std::string(kExpiredTemporary)},
      {"REQUEST_STALE", reply_of(401, R"({"error":"REQUEST_STALE"})"), "此电脑的时间不准确，请校准系统时间后重试"},
      {"unknown code on 500", reply_of(500, R"({"error":"BAD_SIGNATURE"})"), "扫码请求未完成，请重试或刷新二维码"},
      {"code compared exactly", reply_of(200, R"({"error":"pair_expired"})"), "扫码请求未完成，请重试或刷新二维码"},
      {"500 without error", reply_of(500, "{}"), "扫码授权请求失败（HTTP 500），请稍后重试"},
      {"non-text error member", reply_of(500, R"({"error":5})"), "扫码授权请求失败（HTTP 500），请稍后重试"},
      {"not JSON", reply_of(200, "<html>"), "扫码响应格式无效"},
      {"exactly 2 MiB", reply_of(200, limit_body), std::nullopt},
      {"one byte more", over, "扫码响应超过限制"},
      {"read failure", cut, "Transferred a partial file"},
  };
  for (const auto& c : cases) {
    auto value = pair_response(c.reply);
    if (c.error) {
      ASSERT_FALSE(value) << c.name;
      EXPECT_EQ(value.message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(value) << c.name << ": " << (value ? "" : value.message());
    }
  }
  EXPECT_TRUE(is_expired_temporary(expired_temporary()));
  EXPECT_FALSE(is_expired_temporary(clipboard_core::fail("二维码已过期，请刷新")));
}

// The runtime ends a grant on the service's refusal; that must not hang on the sentence's wording.
TEST(PairResponse, ExpiredGrantIsToldByItsCode) {
  for (const char* code : {"GRANT_UNAVAILABLE", "GRANT_EXPIRED_OR_REVOKED"}) {
    auto value = pair_response(reply_of(410, std::string(R"({"error":")") + code + R"("})"));
    ASSERT_FALSE(value) << code;
    EXPECT_TRUE(is_expired_temporary(value.error())) << code;
  }
  EXPECT_TRUE(is_expired_temporary(clipboard_core::fail(clipboard_core::ErrorCode::kGrantExpired, "授权已失效")));
  EXPECT_FALSE(is_expired_temporary(clipboard_core::fail(std::string(kExpiredTemporary))));
}

// The fraction grows in groups of three digits and stops at the first that is exact: 120 ms gives
// .120, 120,001 µs gives .120001 and 1 ns needs all nine. A whole second has none. The nanosecond
// cases need a system_clock that counts that finely, since a coarser duration does not accept them
// implicitly.
TEST(TimingLog, TimesAreRfc3339UtcWithTheShortestExactFraction) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1'700'000'000)};
  struct Case {
    system_clock::duration offset;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2023-11-14T22:13:20+00:00"},
      {milliseconds(120), "2023-11-14T22:13:20.120+00:00"},
      {microseconds(120'001), "2023-11-14T22:13:20.120001+00:00"},
      {nanoseconds(1), "2023-11-14T22:13:20.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(base + c.offset), c.text);
  // The newline belongs to the line itself, so appending the results keeps one JSON object per
  // line.
  EXPECT_EQ(timing_line(base, Millis(7), "/pair/state"),
            R"({"at":"2023-11-14T22:13:20+00:00","elapsedMs":7,"stage":"/pair/state"})"
            "\n");
}

class TimingFile : public ::testing::Test {
 protected:
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir dir_;
  // Initialised from `dir_`, which must therefore stay declared above it: members are set up in
  // order of declaration.
  std::filesystem::path path_ = dir_.path() / kTimingFileName;
  testing::FakeEngineClock clock_;
};

TEST_F(TimingFile, LinesAreAppendedAt0600AndTheElapsedTimeIsRoundedDown) {
  const Instant start = clock_.now();
  clock_.advance(Millis(12));
  pair_timing(path_, clock_, start, "credential");
  // Measured from the same start as the line before. The second call must add to the file, not
  // replace it.
  pair_timing(path_, clock_, start, "install.wait_lock");
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::istringstream lines(read());
  std::vector<json> parsed;
  // Each line is parsed by itself, so a line break inside an entry or a missing one between two
  // would throw here.
  for (std::string line; std::getline(lines, line);) parsed.push_back(json::parse(line));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["elapsedMs"], 12);
  EXPECT_EQ(parsed[0]["stage"], "credential");
  EXPECT_EQ(parsed[1]["stage"], "install.wait_lock");
  EXPECT_TRUE(parsed[0]["at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(TimingFile, AFilePast64KiBIsEmptiedBeforeTheNextLine) {
  // The two sizes sit on either side of the boundary. A file of exactly kTimingLimit bytes is
  // still appended to and so grows past it; one byte more and it is emptied first.
  for (const std::uintmax_t size : {kTimingLimit, kTimingLimit + 1}) {
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(size, 'x'); }
    pair_timing(path_, clock_, clock_.now(), "credential");
    const std::string bytes = read();
    if (size == kTimingLimit) {
      EXPECT_GT(bytes.size(), size);
      EXPECT_EQ(bytes.substr(0, size), std::string(size, 'x'));
      EXPECT_TRUE(bytes.ends_with("\"stage\":\"credential\"}\n"));
    } else {
      // The new line has no letter x in its keys or its stage, so finding one would mean that old
      // content survived.
      EXPECT_EQ(bytes.find('x'), std::string::npos);
      // Without its final newline the rest must parse as a single object, which shows that the
      // file holds this one line.
      EXPECT_TRUE(json::parse(bytes.substr(0, bytes.size() - 1)).is_object());
    }
  }
}

TEST_F(TimingFile, ASymlinkInItsPlaceIsNotFollowedAndNothingFails) {
  const auto target = dir_.path() / "elsewhere";
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, path_);
  pair_timing(path_, clock_, clock_.now(), "credential");
  std::ifstream in(target);
  // The target still reads "keep", so the log line was neither appended to it nor was the file
  // emptied through the link.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  // The directory does not exist, so the file cannot be opened. The call must simply return: a log
  // that cannot be written may not break a pairing.
  pair_timing(dir_.path() / "missing" / kTimingFileName, clock_, clock_.now(), "credential");  // ignored
}

}  // namespace
}  // namespace cloud::pairing
