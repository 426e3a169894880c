/*
 * Turns the service's HTTP replies into JSON values or sentences for the user, and picks the
 * session cookie out of the reply headers. The member lookups return null for an absent key or a
 * wrong type, and their pointers lead into the value passed in, so they last no longer than it
 * does.
 */
#include "cloud/transport.hpp"

#include <string>

namespace cloud {
namespace {

using clipboard_core::fail;

std::string service_sentence(long status, const WipingJson* value) {
  const WipedString* code = value ? text_member(*value, "code") : nullptr;
  if (code != nullptr) {
    if (*code == "TOO_MANY_ATTEMPTS") return "尝试次数过多，请稍后重新获取验证码";
    if (*code == "INVALID_OTP" || *code == "OTP_EXPIRED" || *code == "INVALID_VERIFICATION_CODE") {
      return "验证码无效或已过期，请重新获取";
    }
  }
  const WipedString* message = value ? text_member(*value, "message") : nullptr;
  if (message != nullptr && (*message == "Project cloud quota reached" || *message == "Cloud quota reached")) {
    return "开发环境云存储已达容量上限，本机数据仍可使用";
  }
  return "云端请求失败（HTTP " + std::to_string(status) + "），请检查登录状态或稍后重试";
}

// Accepts tab and 0x20 to 0x7e. The cast matters where char is signed, as bytes from 0x80 up would
// otherwise be negative.
bool visible_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

}  // namespace

const WipingJson* member(const WipingJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(WipedString(key));
  return it == value.end() ? nullptr : &*it;
}

const WipedString* text_member(const WipingJson& value, std::string_view key) {
  const WipingJson* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const WipedString*>() : nullptr;
}

// Size and read errors come first, so a cut-off body is never parsed. An unreadable body has its
// own error only for a 2xx status; otherwise the sentence falls back to the status number.
clipboard_core::Result<WipingJson> response(const HttpReply& reply, std::size_t limit) {
  if (reply.over_limit || reply.body.size() > limit) return fail(std::string(kReplyTooLarge));
  if (reply.read_error) return fail(*reply.read_error);
  auto parsed = parse_wiping_json(std::string_view(reply.body.data(), reply.body.size()));
  if (reply.status >= 200 && reply.status <= 299) {
    if (!parsed) return fail(std::string(kInvalidReply));
    return std::move(*parsed);
  }
  return fail(service_sentence(reply.status, parsed ? &*parsed : nullptr));
}

// The last matching cookie wins, and its attributes are cut off: "a.session_token=xyz; Path=/"
// gives "a.session_token=xyz". A cookie with an empty value is skipped.
std::optional<WipedString> session_cookie(const std::vector<WipedString>& set_cookies) {
  std::optional<WipedString> chosen;
  for (const WipedString& value : set_cookies) {
    if (!visible_text(value)) continue;
    std::string_view pair(value.data(), value.size());
    pair = pair.substr(0, pair.find(';'));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, equals);
    if (!name.ends_with(".session_token") || equals + 1 == pair.size()) continue;
    chosen = WipedString(pair);
  }
  return chosen;
}

}  // namespace cloud
