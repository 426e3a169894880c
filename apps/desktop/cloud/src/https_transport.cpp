/*
 * Sends blocking HTTPS requests through libcurl easy handles and gives back the reply or libcurl's
 * error text. send takes an idle handle or makes one, points it at an Exchange on its own stack
 * and runs the transfer, while the callbacks fill that Exchange from header lines and body bytes.
 * The handle is then reset and goes back to the pool, keeping its live connections for a later
 * request. The mutex guards only the pool, so several threads can send at once.
 */
#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string_view>

#include "cloud/http.hpp"
#include "curl_request.hpp"

namespace cloud {
namespace {

// Limits the idle handles, not the transfers running at once: a handle that comes back to a full
// pool is cleaned up.
constexpr std::size_t kPoolSize = 4;
std::atomic<long> g_connections{0};

struct Exchange {
  const HttpRequest* request;
  HttpReply reply;
  std::vector<WipedString> cookies;  // of the reply being read; reset by each status line
  std::optional<std::string> content_type;
};

// Only text is folded to lower case, so prefix must already be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// libcurl ends the transfer with a write error when a callback returns anything but size * count,
// so the answer of keep_body decides whether reading goes on.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  return curl_request::keep_body(exchange->reply, exchange->request->limit, data, size * count);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim reply): only the final reply's headers count.
    exchange->cookies.clear();
    exchange->content_type.reset();
  } else if (starts_with_ci(line, "set-cookie:")) {
    // 11 is the length of "set-cookie:", as 13 below is that of "content-type:".
    std::string_view value = trimmed(line.substr(11));
    exchange->cookies.emplace_back(value.data(), value.size());
  } else if (starts_with_ci(line, "content-type:")) {
    exchange->content_type = std::string(trimmed(line.substr(13)));
  }
  return bytes;
}

// Counts the connections opened; a reused one opens none.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  g_connections.fetch_add(1);
  return ::socket(address->family, address->socktype, address->protocol);
}

class HttpsTransport final : public Transport {
 public:
  explicit HttpsTransport(ClientSettings settings) : settings_(std::move(settings)) {}
  ~HttpsTransport() override {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  clipboard_core::Result<HttpReply> send(const HttpRequest& request) override {
    CURL* handle = acquire();
    if (handle == nullptr) return clipboard_core::fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    Exchange exchange{&request, {}, {}, {}};
    curl_slist* headers = curl_request::header_list(request);
    curl_request::apply(handle, request, settings_, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);

    const CURLcode code = curl_easy_perform(handle);
    // Stays 0 when no status line arrived, which is how the code below tells a failed request from
    // a reply.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl keeps no pointer to our buffers once reset.
    curl_easy_reset(handle);
    // libcurl does not copy the header list, so it may go only after the transfer and the reset.
    curl_request::free_headers(headers);
    release(handle);

    // A transfer that ended well but without a status has no error text of its own, so
    // CURLE_GOT_NOTHING supplies one.
    if (status == 0) return clipboard_core::fail(curl_easy_strerror(code == CURLE_OK ? CURLE_GOT_NOTHING : code));
    exchange.reply.status = status;
    // Once the limit is passed, over_limit already tells the caller why the body is incomplete, so
    // an error then is not reported as a failed read.
    if (code != CURLE_OK && !exchange.reply.over_limit) exchange.reply.read_error = curl_easy_strerror(code);
    exchange.reply.set_cookies = std::move(exchange.cookies);
    exchange.reply.content_type = std::move(exchange.content_type);
    return std::move(exchange.reply);
  }

 private:
  CURL* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        // The handle released last is taken first, as its connections are the likeliest to be
        // still open.
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* handle) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kPoolSize) {
      idle_.push_back(handle);
      return;
    }
    curl_easy_cleanup(handle);
  }

  ClientSettings settings_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace

clipboard_core::Result<std::shared_ptr<Transport>> make_https_transport(const ClientSettings& settings) {
  // Runs once per process, even when several threads come here together; later calls see the same
  // outcome, a failure included.
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) return clipboard_core::fail("无法创建云端网络客户端");
  return std::shared_ptr<Transport>(std::make_shared<HttpsTransport>(settings));
}

long https_connections_opened() { return g_connections.load(); }

}  // namespace cloud
