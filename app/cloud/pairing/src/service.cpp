/*
 * Builds, sends and interprets signed pairing requests. Each request carries a bearer token,
 * either the caller's API token or an anonymous one cached for the whole process. pair_request
 * assembles the request and pair_send also sends it; the reply then goes to pair_response, which
 * returns the parsed JSON or a message for the user. A 401 there empties the token cache, so the
 * next request without an API token fetches a new one.
 */
#include "cloud/pairing/service.hpp"

#include <chrono>
#include <mutex>

#include "cloud/transport.hpp"

namespace cloud::pairing {
namespace {

using clipboard_core::fail;

// 3000 seconds is 50 minutes, counted from the moment the token is stored.
constexpr std::chrono::seconds kAnonymousLifetime{3000};

// The mutex guards both other fields. The deadline means something only while a token is present.
struct AnonymousSlot {
  std::mutex mutex;
  std::optional<WipedString> token;
  std::chrono::steady_clock::time_point deadline{};
};

AnonymousSlot& slot() {
  static AnonymousSlot instance;
  return instance;
}

WipedString wiped(std::string_view text) { return WipedString(text.data(), text.size()); }

// Accepts tab and printable ASCII, 0x20 to 0x7e. Empty text passes.
bool visible_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// Unknown codes fall through to the general retry message. The two grant codes also carry
// kGrantExpired, the mark is_expired_temporary looks for, so callers need not compare message
// text.
clipboard_core::Error refusal(std::string_view code) {
  if (code == "PAIR_EXPIRED" || code == "PAIR_UNAVAILABLE") return fail("二维码已过期，请刷新");
  if (code == "INVALID_LOGIN" || code == "ACCOUNT_CHANGED") return fail("账号状态已变化，请重新连接");
  if (code == "ACTION_NOT_ALLOWED") return fail("临时连接无权执行此操作");
  if (code == "PAIR_ALREADY_FINISHED") return fail("配对已结束，请刷新二维码");
  if (code == "GRANT_UNAVAILABLE" || code == "GRANT_EXPIRED_OR_REVOKED") {
    return fail(clipboard_core::ErrorCode::kGrantExpired, std::string(kExpiredTemporary));
  }
  // The service takes a signed request only within minutes of its own clock.
  if (code == "REQUEST_STALE") return fail("此电脑的时间不准确，请校准系统时间后重试");
  return fail("扫码请求未完成，请重试或刷新二维码");
}

}  // namespace

clipboard_core::Error expired_temporary() { return refusal("GRANT_EXPIRED_OR_REVOKED"); }

bool is_expired_temporary(const clipboard_core::Error& error) {
  return error.code == clipboard_core::ErrorCode::kGrantExpired;
}

// The lock is not held during the network call, so a slow fetch does not block other users of the
// cache. Two callers that both find it empty may both fetch; the later store wins, and each
// returns its own token. The steady clock keeps the deadline independent of changes to the system
// time.
clipboard_core::Result<WipedString> anonymous_token(Transport& client, const Config& config) {
  AnonymousSlot& cache = slot();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.token && std::chrono::steady_clock::now() < cache.deadline) return *cache.token;
  }
  HttpRequest request;
  request.url = config.auth_base() + "/token/anonymous";
  request.limit = kSmallReplyLimit;
  auto reply = client.send(request);
  if (!reply) return reply.error();
  auto value = response(*reply, kSmallReplyLimit);
  if (!value) return value.error();
  const WipedString* token = text_member(*value, "token");
  if (token == nullptr) return fail("无法获取扫码连接凭证");
  std::lock_guard lock(cache.mutex);
  cache.token = *token;
  cache.deadline = std::chrono::steady_clock::now() + kAnonymousLifetime;
  return *token;
}

void forget_anonymous_token() {
  AnonymousSlot& cache = slot();
  std::lock_guard lock(cache.mutex);
  cache.token.reset();
}

clipboard_core::Result<HttpRequest> pair_request(Transport& client, const Config& config,
                                                 const std::optional<WipedString>& api_token,
                                                 const SignedRequest& signed_request,
                                                 const std::optional<std::string>& key) {
  WipedString bearer;
  if (api_token) {
    bearer = *api_token;
  } else {
    auto anonymous = anonymous_token(client, config);
    if (!anonymous) return anonymous.error();
    bearer = std::move(*anonymous);
  }
  WipingJson body = WipingJson::object();
  // Without a key the member is still sent, as an explicit null.
  body["p_key"] = key ? WipingJson(wiped(*key)) : WipingJson(nullptr);
  body["p_mac"] = wiped(signed_request.mac);
  body["p_nonce"] = wiped(signed_request.nonce);
  body["p_path"] = wiped(signed_request.path);
  body["p_raw"] = signed_request.raw;
  body["p_time"] = signed_request.time;
  HttpRequest request;
  request.url = config.rest_base() + std::string(kPairingFunction);
  request.headers.push_back({"Authorization", wiped("Bearer ") + bearer});
  request.body = dump_wiping_json(body);
  request.limit = kPairReplyLimit;
  return request;
}

clipboard_core::Result<HttpReply> pair_send(Transport& client, const Config& config,
                                            const std::optional<WipedString>& api_token,
                                            const SignedRequest& signed_request,
                                            const std::optional<std::string>& key) {
  auto request = pair_request(client, config, api_token, signed_request, key);
  if (!request) return request.error();
  auto reply = client.send(*request);
  if (!reply) return fail("无法连接扫码授权服务");
  return reply;
}

clipboard_core::Result<WipingJson> pair_response(const HttpReply& reply) {
  if (reply.status == 401) forget_anonymous_token();
  // A 403 without a JSON content type gets its own message here. A JSON 403 goes on, so that its
  // error code can be read below.
  if (reply.status == 403) {
    const bool json = reply.content_type && visible_text(*reply.content_type) &&
                      reply.content_type->find("application/json") != std::string::npos;
    if (!json) return fail("扫码服务入口拒绝访问（HTTP 403），请稍后重试");
  }
  if (reply.over_limit || reply.body.size() > kPairReplyLimit) return fail("扫码响应超过限制");
  if (reply.read_error) return fail(*reply.read_error);
  auto parsed = parse_wiping_json(std::string_view(reply.body.data(), reply.body.size()));
  if (!parsed) return fail("扫码响应格式无效");
  // The error member is looked at before the status, so a 200 reply that carries an error text
  // still counts as a refusal.
  if (const WipedString* code = text_member(*parsed, "error")) {
    return refusal(std::string_view(code->data(), code->size()));
  }
  if (reply.status >= 200 && reply.status <= 299) return std::move(*parsed);
  return fail("扫码授权请求失败（HTTP " + std::to_string(reply.status) + "），请稍后重试");
}

WipedString grant_body(const TemporaryGrant& grant, std::string_view channel, std::string_view action,
                       const WipingJson& data) {
  WipingJson body = WipingJson::object();
  body["action"] = wiped(action);
  body["channel"] = wiped(channel);
  body["data"] = data;
  body["id"] = wiped(grant.id);
  body["token"] = grant.token;
  return dump_wiping_json(body);
}

}  // namespace cloud::pairing
