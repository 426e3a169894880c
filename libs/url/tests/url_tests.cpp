// The URL parser against vectors from an independent implementation (tools/gen_url_vectors.mjs).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace {

using url::parse;

// Every field is a plain string so it compares directly with the vector's JSON strings; an absent
// part and an empty one look the same here.
struct Components {
  std::string href, protocol, username, password, hostname, port, pathname, search, hash;
};

// The URL class's getters, from our record.
Components components_of(const url::Url& u) {
  Components c;
  c.href = u.href();
  c.protocol = u.scheme + ":";
  c.username = u.username;
  c.password = u.password;
  c.hostname = u.host.value_or("");
  c.port = u.port ? std::to_string(*u.port) : "";
  c.pathname = u.pathname();
  // Both an absent query and a present but empty one give "", and the "?" is added only before
  // real text: "a=1" becomes "?a=1". The fragment follows the same rule with "#".
  c.search = (u.query && !u.query->empty()) ? "?" + *u.query : "";
  c.hash = (u.fragment && !u.fragment->empty()) ? "#" + *u.fragment : "";
  return c;
}

TEST(UrlVectors, MatchTheIndependentParser) {
  std::ifstream file(QN_URL_VECTORS);
  ASSERT_TRUE(file) << QN_URL_VECTORS;
  std::stringstream text;
  text << file.rdbuf();
  const auto vectors = nlohmann::json::parse(text.str()).at("vectors");
  // With an empty list the loop would check nothing and the test would still pass.
  ASSERT_GT(vectors.size(), 0u);
  for (const auto& v : vectors) {
    const std::string input = v.at("input");
    SCOPED_TRACE("input: " + input);
    auto parsed = parse(input);
    // A vector without a "failure" key counts as one that must parse.
    if (v.value("failure", false)) {
      // The message is evaluated only when the expectation fails, which is when parsed holds a
      // value, so the dereference is valid there.
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      continue;
    }
    // ASSERT leaves the whole test, so the dereference below is never reached without a value, and
    // later vectors do not run.
    ASSERT_TRUE(parsed.has_value()) << "expected " << v.at("href").get<std::string>();
    const Components c = components_of(*parsed);
    EXPECT_EQ(c.href, v.at("href").get<std::string>());
    EXPECT_EQ(c.protocol, v.at("protocol").get<std::string>());
    EXPECT_EQ(c.username, v.at("username").get<std::string>());
    EXPECT_EQ(c.password, v.at("password").get<std::string>());
    EXPECT_EQ(c.hostname, v.at("hostname").get<std::string>());
    EXPECT_EQ(c.port, v.at("port").get<std::string>());
    EXPECT_EQ(c.pathname, v.at("pathname").get<std::string>());
    EXPECT_EQ(c.search, v.at("search").get<std::string>());
    EXPECT_EQ(c.hash, v.at("hash").get<std::string>());
  }
}

TEST(UrlHost, OpaqueHostsKeepCaseAndEncodeNonAscii) {
  EXPECT_EQ(url::parse_host("HoSt", true), "HoSt");
  // "ä" is the two UTF-8 bytes C3 A4, and each is percent-encoded on its own.
  EXPECT_EQ(url::parse_host("ä", true), "%C3%A4");
  EXPECT_FALSE(url::parse_host("a b", true).has_value());
  EXPECT_EQ(url::parse_host("HoSt", false), "host");
}

}  // namespace

namespace {

// Node's parser skips the Bidi rule here; the standard (and ICU) apply it.
TEST(UrlHost, LabelMixingDirectionsFailsTheBidiRule) {
  EXPECT_FALSE(url::parse("http://a\u05D0.com/").has_value());
  // These are Arabic-Indic digits: a label that starts with one breaks the rule even though it
  // mixes in no Latin letter.
  EXPECT_FALSE(url::parse("http://\u0661\u0662\u0663.com/").has_value());
  EXPECT_EQ(url::parse("http://\u05D0\u05D1.com/")->href(), "http://xn--4dbc.com/");
}

}  // namespace
