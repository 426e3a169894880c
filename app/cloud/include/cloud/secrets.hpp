// The cloud session record (the plaintext of the session file) and the temporary grant it may
// hold. Writers put every key in declared order, null for an absent value; readers take the
// keys in any order, ignore keys they do not know and refuse a key given twice. Their JSON
// passes only through wiping buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "cloud/wiping.hpp"
#include "cloud/wiping_json.hpp"

namespace cloud {

// A desktop's time-limited authorisation by a phone, in place of an account session.
struct TemporaryGrant {
  std::string id;                      // the pairing session's id
  WipedString token;                   // the pairing session's token
  WipedString signing_secret;          // URL-safe base64 of the signing key's private scalar
  std::int64_t expires_at = 0;         // epoch ms
  std::uint8_t transport_version = 0;  // 2 for every grant this system installs; absent reads 0

  bool operator==(const TemporaryGrant&) const = default;
};

struct Secrets {
  WipedString cookie;  // the auth service's session cookie, name=value; empty while logged out
  std::string owner;   // the account's owner id; empty while logged out
  std::string email;
  std::optional<WipedString> key;  // the recovery key text
  bool enabled = false;            // synchronisation is on
  std::string device;              // this device's id, a lower-case hyphenated UUID
  std::string environment;         // the environment identifier the session belongs to
  std::optional<TemporaryGrant> temporary;

  bool operator==(const Secrets&) const = default;
};

WipingJson to_wiping_json(const TemporaryGrant& grant);
WipingJson to_wiping_json(const Secrets& secrets);

// Compact JSON text.
WipedString write_secrets(const Secrets& secrets);

clipboard_core::Result<TemporaryGrant> read_temporary_grant(const WipingJson& value);
clipboard_core::Result<Secrets> read_secrets(const WipingJson& value);
clipboard_core::Result<Secrets> parse_secrets(std::string_view text);
clipboard_core::Result<Secrets> parse_secrets(std::span<const std::uint8_t> bytes);

}  // namespace cloud
