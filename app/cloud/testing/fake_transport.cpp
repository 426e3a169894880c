/*
 * Stands in for the blocking HTTP transport: send() stores a plain copy of each request and
 * returns whatever the test's handler answers. sent() and count() read that record under the same
 * mutex, so tests may look at it while another thread sends. The free functions build the JSON and
 * token replies that handlers can return.
 */
#include "fake_transport.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "clipboard_core/base64.hpp"

namespace cloud::testing {

void FakeTransport::answer(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

clipboard_core::Result<HttpReply> FakeTransport::send(const HttpRequest& request) {
  SentRequest sent;
  sent.url = request.url;
  sent.total_timeout = request.total_timeout;
  if (request.body) sent.body.assign(request.body->begin(), request.body->end());
  for (const auto& header : request.headers)
    sent.headers.emplace_back(header.name, std::string(header.value.begin(), header.value.end()));
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(sent);
    // Copied so that the handler runs without the lock and may call sent() or count(); its own
    // request is already recorded then.
    handler = handler_;
  }
  // With no handler set the request fails like an unreachable server, yet it still appears in
  // sent().
  if (!handler) return clipboard_core::fail("Couldn't connect to server");
  return handler(sent);
}

std::vector<SentRequest> FakeTransport::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t FakeTransport::count(const std::string& suffix) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& request : sent_) n += request.url.ends_with(suffix) ? 1 : 0;
  return n;
}

HttpReply json_reply(long status, const std::string& body) {
  HttpReply reply;
  reply.status = status;
  reply.body.assign(body.begin(), body.end());
  reply.content_type = "application/json";
  return reply;
}

// Only the middle part depends on the arguments; the first and last are fixed text, so equal
// arguments give equal tokens.
std::string jwt(const std::string& sub, std::int64_t exp) {
  const std::string payload = nlohmann::json{{"sub", sub}, {"exp", exp}}.dump();
  return "eyJhbGciOiJub25lIn0." +
         clipboard_core::base64url_encode({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}) +
         ".c2ln";
}

HttpReply api_token_reply(const std::string& owner) {
  // The expiry is 2147483647, the largest signed 32-bit Unix time, which falls in January 2038.
  return json_reply(200, nlohmann::json{{"token", jwt(owner, std::numeric_limits<std::int32_t>::max())}}.dump());
}

}  // namespace cloud::testing
