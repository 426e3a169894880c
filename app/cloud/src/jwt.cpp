/*
 * Reads the claims in a JWT's middle segment as wiping JSON and compares its subject with an
 * expected owner.
 */
#include "cloud/jwt.hpp"

#include "clipboard_core/base64.hpp"
#include "cloud/transport.hpp"

namespace cloud {

clipboard_core::Result<WipingJson> jwt_payload(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return clipboard_core::fail("登录凭证无效");
  const std::size_t second = token.find('.', first + 1);
  // For "h.p.s" the dots are at 1 and 3, so substr(2, 1) gives "p"; without a second dot, the rest
  // of the token is the payload.
  const std::string_view payload =
      token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  auto decoded = clipboard_core::base64url_decode(payload);
  if (!decoded) return decoded.error();
  return parse_wiping_json(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
}

bool jwt_subject_is(std::string_view token, std::string_view owner) {
  auto payload = jwt_payload(token);
  if (!payload) return false;
  const WipedString* sub = text_member(*payload, "sub");
  return sub != nullptr && std::string_view(sub->data(), sub->size()) == owner;
}

}  // namespace cloud
