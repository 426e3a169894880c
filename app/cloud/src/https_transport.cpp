#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud/http.hpp"
#include "curl_request.hpp"

namespace cloud {
namespace {

constexpr std::size_t kPoolSize = 4;
constexpr int kCancelCheckMs = 50;
// As curl_easy_perform waits; libcurl shortens it to its own next timer.
constexpr int kIdlePollMs = 1'000;
constexpr std::string_view kClientUnavailable = "无法创建云端网络客户端";
std::atomic<long> g_connections{0};

struct Exchange {
  const HttpRequest* request;
  HttpReply reply;
  std::vector<WipedString> cookies;  // of the reply being read; reset by each status line
  std::optional<std::string> content_type;
};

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

// Connections, TLS sessions and DNS answers shared by every easy handle of one client, so that
// requests made at once from several threads (pairing commands beside the sync thread) reuse
// what any of them opened. libcurl calls the lock functions around each use of shared data.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static std::mutex& mutex_of(void* self, curl_lock_data data) {
    auto& mutexes = static_cast<Share*>(self)->mutexes_;
    return mutexes[static_cast<std::size_t>(data) % mutexes.size()];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) { mutex_of(self, data).lock(); }
  static void unlock(CURL*, curl_lock_data data, void* self) { mutex_of(self, data).unlock(); }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

class HttpsTransport final : public Transport {
 public:
  explicit HttpsTransport(ClientSettings settings) : settings_(std::move(settings)) {}
  ~HttpsTransport() override {
    // The easy handles go before the share they use.
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  clipboard_core::Result<HttpReply> send(const HttpRequest& request) override {
    CURL* handle = acquire();
    if (handle == nullptr) return clipboard_core::fail(std::string(kClientUnavailable));
    Exchange exchange{&request, {}, {}, {}};
    curl_slist* headers = curl_request::header_list(request);
    curl_request::apply(handle, request, settings_, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    if (share_.get() != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share_.get());

    const CURLcode code = perform(handle, request.cancelled);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl keeps no pointer to our buffers once reset.
    curl_easy_reset(handle);
    curl_request::free_headers(headers);
    release(handle);

    if (code == CURLE_ABORTED_BY_CALLBACK) return clipboard_core::fail(std::string(kRequestCancelled));
    if (status == 0) return clipboard_core::fail(curl_request::failure_text(code, false));
    exchange.reply.status = status;
    if (code != CURLE_OK && !exchange.reply.over_limit)
      exchange.reply.read_error = curl_request::failure_text(code, true);
    exchange.reply.set_cookies = std::move(exchange.cookies);
    exchange.reply.content_type = std::move(exchange.content_type);
    return std::move(exchange.reply);
  }

 private:
  // The transfer as curl_easy_perform runs it, on a multi handle of its own, but woken every
  // 50 ms to look at `cancelled`: curl_easy_perform waits up to a second between its callbacks
  // while the peer is silent. A cancelled transfer is dropped (CURLE_ABORTED_BY_CALLBACK).
  static CURLcode perform(CURL* handle, const std::function<bool()>& cancelled) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    CURLcode code = CURLE_OK;
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
      curl_multi_cleanup(multi);
      return CURLE_OUT_OF_MEMORY;
    }
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) {
        int left = 0;
        CURLMsg* message = curl_multi_info_read(multi, &left);
        code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_GOT_NOTHING;
        break;
      }
      if (cancelled && cancelled()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, cancelled ? kCancelCheckMs : kIdlePollMs, nullptr);
    }
    curl_multi_remove_handle(multi, handle);
    curl_multi_cleanup(multi);
    return code;
  }

  CURL* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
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
  Share share_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace

clipboard_core::Result<std::shared_ptr<Transport>> make_https_transport(const ClientSettings& settings) {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) return clipboard_core::fail(std::string(kClientUnavailable));
  return std::shared_ptr<Transport>(std::make_shared<HttpsTransport>(settings));
}

long https_connections_opened() { return g_connections.load(); }

}  // namespace cloud
