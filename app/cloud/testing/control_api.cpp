/*
 * Finds a running development cloud service through QN_CLOUD_* environment variables and drives
 * its control endpoints over libcurl. service_config() turns some of those variables into a client
 * Config, while ControlApi takes its URL and token from two others. The remaining ControlApi
 * methods all end in request(), which uses a fresh curl handle per call and throws
 * std::runtime_error unless the transfer completes with status 200.
 */
#include "control_api.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>

namespace cloud::testing {
namespace {

// An empty value counts as unset, so a half-prepared environment stops here with the variable's
// name instead of failing later in a connection.
std::string setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    throw std::runtime_error(std::string(name) + " is not set: run inside scripts/with-cloud-service.sh");
  return value;
}

// libcurl may hand over one body in several pieces, hence the append. Returning any number other
// than the bytes offered would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Config service_config() {
  Config config;
  config.rest_host = setting("QN_CLOUD_REST_HOST");
  config.auth_host = setting("QN_CLOUD_AUTH_HOST");
  config.ca_file = setting("QN_CLOUD_CA_FILE");
  config.environment = setting("QN_CLOUD_ENVIRONMENT");
  config.timeouts.connect = Millis(3'000);
  config.timeouts.total = Millis(3'000);
  return config;
}

ControlApi::ControlApi() : url_(setting("QN_CLOUD_CONTROL_URL")), token_(setting("QN_CLOUD_CONTROL_TOKEN")) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

nlohmann::json ControlApi::request(const std::string& method, const std::string& path, const nlohmann::json& body) {
  CURL* curl = curl_easy_init();
  std::string reply;
  const std::string url = url_ + path;
  // A null body means that none is sent. The string has to live until curl_easy_perform returns,
  // because CURLOPT_POSTFIELDS keeps only the pointer.
  const std::string text = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (!body.is_null()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Without any HTTP response the status is still 0, so the message then reads "control GET /log:
  // 0 ".
  if (code != CURLE_OK || status != 200) {
    throw std::runtime_error("control " + method + " " + path + ": " + std::to_string(status) + " " + reply);
  }
  return nlohmann::json::parse(reply);
}

std::string ControlApi::otp(const std::string& email) {
  // Escaping keeps a "+" in the address from being read as a space in the query: "a+b" is sent as
  // "a%2Bb".
  char* escaped = curl_easy_escape(nullptr, email.c_str(), static_cast<int>(email.size()));
  const std::string path = "/otp?email=" + std::string(escaped);
  curl_free(escaped);
  return request("GET", path)["code"].get<std::string>();
}

void ControlApi::add_fault(const nlohmann::json& rule) { request("POST", "/faults", rule); }
void ControlApi::clear_faults() { request("DELETE", "/faults"); }
void ControlApi::clear_log() { request("DELETE", "/log"); }
nlohmann::json ControlApi::log() { return request("GET", "/log")["entries"]; }

std::size_t ControlApi::logged(const std::string& suffix) {
  std::size_t n = 0;
  for (const auto& entry : log()) n += entry["path"].get<std::string>().ends_with(suffix) ? 1 : 0;
  return n;
}

}  // namespace cloud::testing
