// The development service's certificate verifies against the test CA and only against it:
// the program reaches the service through its CA-file setting, never the system bundle.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Result {
  CURLcode code;
  long status;
};

// One GET of a path on the service; ca_file empty = libcurl's own trust store.
Result get(const std::string& url, const std::optional<std::string>& ca_file) {
  CURL* curl = curl_easy_init();
  EXPECT_NE(curl, nullptr);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
  Result result{curl_easy_perform(curl), 0};
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  return result;
}

class ServiceTls : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = setting("QN_CLOUD_REST_HOST");
    ca_file_ = setting("QN_CLOUD_CA_FILE");
    ASSERT_FALSE(host_.empty() || ca_file_.empty()) << "run inside scripts/with-cloud-service.sh";
  }
  std::string url(const std::string& host) const { return "https://" + host + "/neondb/auth/get-session"; }
  std::string host_;
  std::string ca_file_;
};

TEST_F(ServiceTls, TestCaVerifiesTheServiceByAddressAndByName) {
  const std::string port = host_.substr(host_.rfind(':'));
  for (const std::string& host : {host_, "localhost" + port}) {
    Result r = get(url(host), ca_file_);
    EXPECT_EQ(r.code, CURLE_OK) << host << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200) << host;
  }
}

TEST_F(ServiceTls, SystemBundleRefusesTheService) {
  Result r = get(url(host_), std::nullopt);
  EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
