/*
 * Turns a P-256 private scalar into its public key as base64url text. The scalar's bytes become a
 * big-endian number, which is checked to lie in the curve's valid range, multiplied by the
 * generator and written out as an uncompressed point. OpenSSL objects are held by owning pointers,
 * so they are released on each early return. A failure at any step gives the same invalid-secret
 * error.
 */
#include "cloud/pairing/p256.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <memory>

#include "clipboard_core/base64.hpp"

namespace cloud::pairing {
namespace {

struct GroupFree {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
// The scalar's number is secret: secure heap, cleared when freed.
struct ClearFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

clipboard_core::Error invalid() { return clipboard_core::fail(std::string(kInvalidSigningSecret)); }

}  // namespace

clipboard_core::Result<std::string> signing_public_key(const SecretKey& scalar) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BIGNUM, ClearFree> d(BN_secure_new());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  if (!group || !d || !ctx) return invalid();
  // Must be set before the multiplication, which then takes the constant-time path for the secret
  // scalar.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(scalar.bytes().data(), static_cast<int>(scalar.bytes().size()), d.get()) == nullptr) return invalid();
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // Valid scalars run from 1 to order - 1. The order is borrowed from the group and must not be
  // freed.
  if (order == nullptr || BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return invalid();
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return invalid();
  // An uncompressed point is one prefix byte 0x04 and two 32-byte coordinates: 1 + 32 + 32 = 65.
  std::array<std::uint8_t, 65> encoded{};
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                         ctx.get()) != encoded.size()) {
    return invalid();
  }
  return clipboard_core::base64url_encode(encoded);
}

}  // namespace cloud::pairing
