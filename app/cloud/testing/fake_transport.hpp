// A transport that answers from a function the test sets, and records every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/http.hpp"

namespace cloud::testing {

struct SentRequest {
  std::string url;
  std::string body;  // empty for a GET
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> total_timeout;
};

class FakeTransport final : public Transport {
 public:
  using Handler = std::function<clipboard_core::Result<HttpReply>(const SentRequest&)>;
  void answer(Handler handler);
  clipboard_core::Result<HttpReply> send(const HttpRequest& request) override;
  std::vector<SentRequest> sent() const;
  // Requests whose URL ends with `suffix`.
  std::size_t count(const std::string& suffix) const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<SentRequest> sent_;
};

// A JSON reply with the given status.
HttpReply json_reply(long status, const std::string& body);

// An unsigned JWT whose payload names `sub` and `exp` (epoch seconds), as an API token reads.
std::string jwt(const std::string& sub, std::int64_t exp);
// The reply of "auth/token" with an API token of `owner`'s account that outlasts every test.
HttpReply api_token_reply(const std::string& owner);

}  // namespace cloud::testing
