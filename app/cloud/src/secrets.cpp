/*
 * Converts the session secrets, and the temporary grant that may be nested in them, to wiping JSON
 * and back. Writing builds an object and dumps it as wiped text. Reading parses the text, insists
 * on an object and runs its members through a chained reader that records problems instead of
 * stopping at them. A struct is returned only once that reader's finish() has found neither a
 * wrong value nor a missing key. The nested grant has a reader of its own, whose error counts as a
 * wrong value in the outer one.
 */
#include "cloud/secrets.hpp"

#include <limits>
#include <optional>

#include "clipboard_core/strict_json.hpp"

namespace cloud {
namespace {

using clipboard_core::Error;
using clipboard_core::fail;
using clipboard_core::Status;

Error invalid_type(const WipingJson& value, std::string_view expected) {
  return fail("invalid type: " + clipboard_core::describe_unexpected(value) + ", expected " + std::string(expected));
}

// Reads the present fields of one object in the order asked, then names the first absent
// required one: the first wrong value wins over a missing key.
class Fields {
 public:
  explicit Fields(const WipingJson& object) : object_(object) {}

  // Null covers three cases: an earlier wrong value, an absent optional key and an absent required
  // one. In each the caller leaves its output as it was. A key that is present with a JSON null
  // still yields a pointer, so the caller's type check has to deal with null.
  const WipingJson* find(std::string_view key, bool required) {
    if (wrong_) return nullptr;
    const auto found = object_.find(WipedString(key));
    if (found == object_.end()) {
      if (required && !missing_) missing_ = std::string(key);
      return nullptr;
    }
    return &*found;
  }
  // Public so that read_secrets() can hand in the error of the nested grant.
  void wrong(Error error) {
    if (!wrong_) wrong_ = std::move(error);
  }

  Fields& text(std::string_view key, std::string& out) {
    if (const WipingJson* v = find(key, true)) read_text(*v, out);
    return *this;
  }
  // The type of `out` picks the overload: this one assigns from wiped string to wiped string,
  // without an ordinary std::string in between.
  Fields& text(std::string_view key, WipedString& out) {
    if (const WipingJson* v = find(key, true)) {
      if (v->is_string()) {
        out = v->get_ref<const WipedString&>();
      } else {
        wrong(invalid_type(*v, "a string"));
      }
    }
    return *this;
  }
  // An absent key and an explicit null both leave `out` untouched; to_wiping_json() writes null
  // when there is no key.
  Fields& optional_text(std::string_view key, std::optional<WipedString>& out) {
    if (const WipingJson* v = find(key, false); v && !v->is_null()) {
      if (v->is_string()) {
        out = v->get_ref<const WipedString&>();
      } else {
        wrong(invalid_type(*v, "a string"));
      }
    }
    return *this;
  }
  Fields& boolean(std::string_view key, bool& out) {
    if (const WipingJson* v = find(key, true)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        wrong(invalid_type(*v, "a boolean"));
      }
    }
    return *this;
  }
  template <class Int>
  Fields& integer(std::string_view key, Int& out, bool required, std::string_view expected) {
    const WipingJson* v = find(key, required);
    if (v == nullptr) return *this;
    // This test must come first, because is_number_integer() is true for unsigned values too, and
    // reading a huge one as int64 would change it. With an 8-bit unsigned Int, 255 is stored, 256
    // fails here as an invalid value, -1 fails the minimum check below, and 1.5 ends as an invalid
    // type.
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(n);
        return *this;
      }
      wrong(fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected)));
    } else if (v->is_number_integer()) {
      const auto n = v->get<std::int64_t>();
      if (n >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
        out = static_cast<Int>(n);
        return *this;
      }
      wrong(fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected)));
    } else {
      wrong(invalid_type(*v, expected));
    }
    return *this;
  }

  // Has to end every chain: the readers return only the Fields object, so a recorded error is lost
  // unless this is called.
  Status finish() const {
    if (wrong_) return *wrong_;
    if (missing_) return fail("missing field `" + *missing_ + "`");
    return {};
  }

 private:
  bool read_text(const WipingJson& value, std::string& out) {
    if (!value.is_string()) {
      wrong(invalid_type(value, "a string"));
      return false;
    }
    const auto& text = value.get_ref<const WipedString&>();
    out.assign(text.begin(), text.end());
    return true;
  }

  // Borrowed, not copied: the JSON object must outlive this reader and the pointers find()
  // returns.
  const WipingJson& object_;
  std::optional<Error> wrong_;
  std::optional<std::string> missing_;
};

WipingJson text_value(const std::string& text) { return WipingJson(WipedString(text.begin(), text.end())); }

}  // namespace

// The key names must match those asked for in read_temporary_grant(), or written sessions can no
// longer be read.
WipingJson to_wiping_json(const TemporaryGrant& grant) {
  WipingJson out = WipingJson::object();
  out["id"] = text_value(grant.id);
  out["token"] = grant.token;
  out["signingSecret"] = grant.signing_secret;
  out["expiresAt"] = grant.expires_at;
  out["transportVersion"] = grant.transport_version;
  return out;
}

WipingJson to_wiping_json(const Secrets& secrets) {
  WipingJson out = WipingJson::object();
  out["cookie"] = secrets.cookie;
  out["owner"] = text_value(secrets.owner);
  out["email"] = text_value(secrets.email);
  // Written as null rather than left out, so the object has the same keys whether or not there is
  // a key or a grant.
  out["key"] = secrets.key ? WipingJson(*secrets.key) : WipingJson(nullptr);
  out["enabled"] = secrets.enabled;
  out["device"] = text_value(secrets.device);
  out["environment"] = text_value(secrets.environment);
  out["temporary"] = secrets.temporary ? to_wiping_json(*secrets.temporary) : WipingJson(nullptr);
  return out;
}

WipedString write_secrets(const Secrets& secrets) { return dump_wiping_json(to_wiping_json(secrets)); }

clipboard_core::Result<TemporaryGrant> read_temporary_grant(const WipingJson& value) {
  if (!value.is_object()) return invalid_type(value, "struct TemporaryGrant");
  TemporaryGrant grant;
  // transportVersion is the one optional member: without it the grant keeps the value a fresh
  // TemporaryGrant starts with.
  Status status = Fields(value)
                      .text("id", grant.id)
                      .text("token", grant.token)
                      .text("signingSecret", grant.signing_secret)
                      .integer("expiresAt", grant.expires_at, true, "i64")
                      .integer("transportVersion", grant.transport_version, false, "u8")
                      .finish();
  if (!status) return status.error();
  return grant;
}

clipboard_core::Result<Secrets> read_secrets(const WipingJson& value) {
  if (!value.is_object()) return invalid_type(value, "struct Secrets");
  Secrets secrets;
  Fields fields(value);
  fields.text("cookie", secrets.cookie)
      .text("owner", secrets.owner)
      .text("email", secrets.email)
      .optional_text("key", secrets.key)
      .boolean("enabled", secrets.enabled)
      .text("device", secrets.device)
      .text("environment", secrets.environment);
  // A missing key above does not stop this step, but a wrong value does, as find() then returns
  // null. Any grant error outranks a missing outer key: with no "cookie" and a grant lacking "id",
  // the report is the missing `id`.
  if (const WipingJson* grant = fields.find("temporary", false); grant && !grant->is_null()) {
    auto read = read_temporary_grant(*grant);
    if (read) {
      secrets.temporary = std::move(*read);
    } else {
      fields.wrong(read.error());
    }
  }
  Status status = fields.finish();
  if (!status) return status.error();
  return secrets;
}

clipboard_core::Result<Secrets> parse_secrets(std::string_view text) {
  auto value = parse_wiping_json(text);
  if (!value) return value.error();
  return read_secrets(*value);
}

// Views the bytes as characters in place, so no further copy of the plaintext is made here.
clipboard_core::Result<Secrets> parse_secrets(std::span<const std::uint8_t> bytes) {
  return parse_secrets(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace cloud
