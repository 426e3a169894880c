/*
 * Reads a record payload by matching its text from left to right against one fixed key order,
 * without building a JSON tree. Each Scanner call consumes what it accepts and moves a shared
 * position on, so the order of calls in scan_written_record is the format itself. The first
 * mismatch drops the half-filled record, and read_stored_payload then hands the whole text to the
 * full parser.
 */
#include "stored_payload.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace clipboard_store {

using clipboard_core::sync::SharedPayload;

namespace {

// After a false result, literal and boolean leave the position where it was, so another
// alternative can be tried; string and u32 may have moved it, so the scan must be given up.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return at_ == text_.size(); }

  bool literal(std::string_view expected) {
    // at_ never passes the end, so substr cannot throw; near the end it yields a shorter piece,
    // which compares unequal.
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  // A JSON string of printable ASCII without escapes: its text is its bytes.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++at_;
    }
    if (at_ == text_.size()) return false;
    out.assign(text_.substr(start, at_ - start));
    ++at_;
    return true;
  }

  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  // A JSON integer token without sign, fraction or exponent, within 32 bits unsigned.
  bool u32(std::uint32_t& out) {
    const std::size_t start = at_;
    std::uint64_t value = 0;
    // Stopping at 11 digits keeps value from overflowing while still showing the number is too
    // long: 42949672950 fails on length, 4294967296 on range.
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 11) {
      value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
      ++at_;
    }
    const std::size_t length = at_ - start;
    if (length == 0 || length > 10) return false;
    if (length > 1 && text_[start] == '0') return false;  // JSON has no leading zeros
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    // A fraction or exponent would make it no integer token.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
      return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<SharedPayload::Record> scan_written_record(std::string_view text) {
  Scanner scan(text);
  SharedPayload::Record record;
  if (!scan.literal("{\"kind\":\"record\",\"version\":") || !scan.u32(record.version) ||
      !scan.literal(",\"fingerprint\":") || !scan.string(record.fingerprint) || !scan.literal(",\"favorite\":") ||
      !scan.boolean(record.favorite) || !scan.literal(",\"groupIds\":[")) {
    return std::nullopt;
  }
  // An empty array closes here; otherwise a comma must be followed by another string, so ["a",] is
  // refused.
  if (!scan.literal("]")) {
    for (;;) {
      std::string id;
      if (!scan.string(id)) return std::nullopt;
      record.group_ids.push_back(std::move(id));
      if (scan.literal("]")) break;
      if (!scan.literal(",")) return std::nullopt;
    }
  }
  if (!scan.literal(",\"deleted\":") || !scan.boolean(record.deleted) || !scan.literal(",\"reason\":") ||
      !scan.string(record.reason) || !scan.literal("}") || !scan.done()) {
    return std::nullopt;
  }
  return record;
}

clipboard_core::Result<SharedPayload> read_stored_payload(std::string_view text) {
  if (auto record = scan_written_record(text)) return SharedPayload{std::move(*record)};
  return clipboard_core::sync::parse_shared_payload(text);
}

}  // namespace clipboard_store
