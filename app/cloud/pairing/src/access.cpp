// The API token of the pairing commands, fetched on a snapshot copy without the runtime lock.
#include <algorithm>
#include <chrono>

#include "cloud/engine.hpp"
#include "cloud/jwt.hpp"
#include "cloud/transport.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;

// Seconds taken off the token's remaining life, so one about to lapse is refused here rather than
// sent.
constexpr std::int64_t kTokenMargin = 30;
// Upper bound on reuse, however long the token itself would last.
constexpr std::int64_t kTokenCacheSeconds = 300;

}  // namespace

// Answers from the cached token, or trades the session cookie for a new one. An empty optional
// means logged out, which is not an error: pair_send then uses the anonymous bearer. The new token
// is cached in this object alone, so a caller working on a copy must hand it back through
// retain_token.
clipboard_core::Result<std::optional<WipedString>> PairingAccess::token() {
  if (temporary) return fail("临时授权设备不能继续授权其他设备");
  if (owner.empty()) return std::optional<WipedString>();
  const Config& config = engine->config;
  // Read before the request, so the time the request takes shortens the cached life instead of
  // extending it.
  const Instant now = config.clock->now();
  if (api_token && now < api_token->deadline) return std::optional<WipedString>(api_token->token);

  const std::string base = config.auth_base();
  HttpRequest request;
  request.url = base + "/token";
  request.headers.push_back({"Cookie", cookie});
  const std::string origin = base.substr(0, base.find("/neondb"));
  request.headers.push_back({"Origin", WipedString(origin.data(), origin.size())});
  request.limit = kSmallReplyLimit;
  auto reply = client->send(request);
  if (!reply) return reply.error();
  auto value = response(*reply, kSmallReplyLimit);
  if (!value) return value.error();
  const WipedString* token = text_member(*value, "token");
  if (token == nullptr) return fail("登录服务未返回凭证");

  auto payload = jwt_payload(std::string_view(token->data(), token->size()));
  if (!payload) return payload.error();
  const WipedString* sub = text_member(*payload, "sub");
  // The cookie may by now belong to another account; its token must not be used for this owner.
  if (sub == nullptr || std::string_view(sub->data(), sub->size()) != owner) return fail("账号已变化，请重新连接");
  const WipingJson* exp = member(*payload, "exp");
  std::int64_t expires = 0;
  if (exp != nullptr && exp->is_number_integer()) {
    expires = exp->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                              exp->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                                        : exp->get<std::int64_t>();
  }
  const std::int64_t now_seconds = config.clock->epoch_ms() / 1000;
  // Saturating: an "exp" near the integer limits must not wrap around.
  const std::int64_t remaining = expires < std::numeric_limits<std::int64_t>::min() + now_seconds + kTokenMargin
                                     ? 0
                                     : expires - now_seconds - kTokenMargin;
  // With "exp" 1000 s ahead, 970 remain and the cache holds 300; at 200 s ahead it holds 170; at
  // 25 s ahead the result is -5 and the token is refused. A missing or non-integer "exp" stays 0
  // and is refused too.
  if (remaining <= 0) return fail("登录已过期，请重新连接");
  api_token = ApiToken{*token, now + std::chrono::seconds(std::min(remaining, kTokenCacheSeconds))};
  return std::optional<WipedString>(api_token->token);
}

}  // namespace cloud
