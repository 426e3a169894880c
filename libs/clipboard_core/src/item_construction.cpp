// Construction of new records: identity, times, kind, fingerprint; the group name rule.
#include <array>
#include <string_view>

#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"
#include "clipboard_core/random.hpp"
#include "clipboard_core/records.hpp"
#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"

namespace clipboard_core {
namespace {

// A link is exactly an http(s) address with no white space anywhere; nothing is trimmed first.
bool is_link(std::string_view text) {
  // The match is case-sensitive and at the very start, so a leading space makes the text plain.
  const bool has_scheme = text.starts_with("https://") || text.starts_with("http://");
  return has_scheme && !contains_white_space(text);
}

std::string text_fingerprint(std::string_view text) {
  // The hash covers "text/v1", a zero byte and then the text. Changing the prefix would change the
  // fingerprint of every text. The view stops before the literal's own terminator, so the
  // separator is added by hand.
  static constexpr char kDomain[] = "text/v1";
  const std::array<std::uint8_t, 1> separator{0x00};
  return to_hex(Sha256().update(std::string_view(kDomain)).update(separator).update(text).finish());
}

// The labels of the built-in filters; a group may not look like one of them.
constexpr std::array<std::string_view, 4> kBuiltInFilterLabels = {"全部", "收藏", "图片", "链接"};
constexpr std::size_t kMaxGroupNameLength = 12;

// Covers U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string default_shortcut() { return "Super+Shift+V"; }

std::string all_filter() { return "all"; }

Settings Settings::defaults() { return Settings{}; }

ClipboardItem ClipboardItem::from_text(std::string text, std::string source, std::string source_id, std::string device,
                                       const Clock& clock) {
  // Read once, so that both times of a new item are equal.
  const std::int64_t now = clock.now_ms();
  ClipboardItem item;
  // Kind and fingerprint must be worked out before `text` is moved into the item below.
  item.kind = is_link(text) ? "link" : "text";
  item.fingerprint = text_fingerprint(text);
  item.id = new_uuid_v4();
  item.text = std::move(text);
  item.source = std::move(source);
  item.source_id = std::move(source_id);
  item.device = std::move(device);
  item.captured_at = now;
  item.created_at = now;
  return item;
}

ClipboardItem ClipboardItem::from_image(ImagePayload payload, std::string source, std::string source_id,
                                        std::string device, const Clock& clock) {
  std::string title = "图片 · " + std::to_string(payload.width) + " × " + std::to_string(payload.height);
  // Supplies the id, times and origin. The kind and fingerprint it sets describe the title, so
  // both are replaced below.
  ClipboardItem item = from_text(std::move(title), std::move(source), std::move(source_id), std::move(device), clock);
  item.kind = "image";
  item.fingerprint = payload.fingerprint;
  item.image = ImageInfo{payload.width, payload.height, payload.byte_length};
  // Moved last, because the lines above still read from `payload`.
  item.image_payload = std::move(payload);
  return item;
}

ClipboardItem ClipboardItem::with_formats(ClipboardItem item, FormatMap formats) {
  // Names from earlier formats would otherwise stay in the list. The new names are copied before
  // the map is moved.
  item.rich_formats.clear();
  for (const auto& [name, bytes] : formats) item.rich_formats.push_back(name);
  item.formats = std::move(formats);
  return item;
}

Result<std::string> normalize_group_name(std::string_view name) {
  Result<std::string> normalized = to_nfkc(name);
  if (!normalized) return normalized.error();
  // Trimming follows normalisation because NFKC can itself produce a leading space: U+00A8 becomes
  // a space and U+0308. The result is copied since the trimmed view points into `normalized`.
  const std::string trimmed(trim_white_space(*normalized));
  if (trimmed.empty()) return fail("请输入分组名称");
  // Length comes before the control check, so a long name with a line break reports its length.
  if (count_code_points(trimmed) > kMaxGroupNameLength) return fail("分组名称最多 12 个字");
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    // White space at the ends is already gone, so a line break found here lies inside the name.
    if (is_control(next_code_point(trimmed, pos))) return fail("分组名称不能包含换行或控制字符");
  }
  // Compared after normalising and trimming, so a label with spaces around it is refused too.
  for (std::string_view label : kBuiltInFilterLabels) {
    if (trimmed == label) return fail("这个名称已经存在，请换一个");
  }
  return trimmed;
}

Result<Group> Group::create(std::string_view name, const Clock& clock) {
  // The name is settled first, so a refused one uses up neither an id nor a clock reading.
  Result<std::string> normalized = normalize_group_name(name);
  if (!normalized) return normalized.error();
  Group group;
  group.id = "group-" + new_uuid_v4();
  group.name = std::move(normalized).value();
  group.created_at = clock.now_ms();
  return group;
}

}  // namespace clipboard_core
