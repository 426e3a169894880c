/*
 * Decides what may be taken from the system clipboard and what is put on it. read checks marker
 * types first, then fetches text, rich formats and an image within time limits, and gives an empty
 * answer when the content is to be skipped or the clipboard has moved on. write builds a single
 * item stamped with an owner token, which read later uses to recognise this object's own content.
 * observe_change records the front application for a change count, and read uses that record only
 * for the same count.
 */
#include "clipboard.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "clipboard_core/random.hpp"
#include "clipboard_core/utf8.hpp"
#include "errors.hpp"
#include "image.hpp"

namespace bridge {
namespace {

bool offers(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

template <std::size_t N>
bool offers_any(const std::vector<std::string>& types, const std::string_view (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](std::string_view n) { return offers(types, n); });
}

std::string lower_ascii(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Accepts a JSON object whose "v" is the integer 1 and whose "event" is UUID text in either letter
// case. Malformed JSON is not an object and so gives false; {"v": 1.0} fails too, as that is a
// floating-point number.
bool is_event_marker(const Bytes& data) {
  auto parsed = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (!parsed.is_object()) return false;
  auto v = parsed.find("v");
  if (v == parsed.end() || !(v->is_number_integer() || v->is_number_unsigned()) || v->get<std::int64_t>() != 1) {
    return false;
  }
  auto event = parsed.find("event");
  return event != parsed.end() && event->is_string() &&
         clipboard_core::is_uuid_text(lower_ascii(event->get<std::string>()));
}

// Made on first use and then kept, so write and read compare the same token for the life of this
// object.
const std::string& Clipboard::owner_token() {
  if (owner_token_.empty()) {
    owner_token_ = clipboard_core::new_uuid_v4();
    for (char& c : owner_token_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return owner_token_;
}

void Clipboard::observe_change(std::uint64_t sequence) {
  std::optional<FrontApplication> front = system_.applications.frontmost();
  // This application itself, or one without an id, is recorded as unknown with an empty id.
  if (front && !front->is_self && front->id && !front->id->empty()) {
    // The id stands in for a missing name, and the suffix marks the source as inferred.
    std::string name = front->name && !front->name->empty() ? *front->name : *front->id;
    name += kInferredSuffix;
    observed_ = ObservedSource{sequence, std::move(name), lower_ascii(*front->id)};
  } else {
    observed_ = ObservedSource{sequence, std::string(kUnknownApplication), std::string()};
  }
}

Result<std::optional<ClipboardSnapshot>> Clipboard::read(std::uint64_t expected_sequence) {
  using Answer = std::optional<ClipboardSnapshot>;
  Pasteboard& pasteboard = system_.pasteboard;
  if (pasteboard.change_count() != expected_sequence) return Answer{};

  // The destructor closes the snapshot on every way out of this function, including the many early
  // returns. It is declared before begin_snapshot, so it also runs if that call throws.
  struct Bracket {
    Pasteboard& pasteboard;
    ~Bracket() { pasteboard.end_snapshot(); }
  } bracket{pasteboard};
  const auto began = std::chrono::steady_clock::now();
  // Both deadlines count from the same instant, so time spent on text also uses up the image's
  // allowance.
  pasteboard.begin_snapshot(expected_sequence, {began + kSnapshotLimit, began + kImageSnapshotLimit});

  auto types = pasteboard.types();
  if (!types) return types.error();

  if (offers(*types, kOwnerType)) {
    auto token = pasteboard.data(std::string(kOwnerType), 256);
    if (!token) return token.error();
    const std::string& ours = owner_token();
    // The four-iterator form of equal also compares lengths, so a token that is only a prefix of
    // ours does not match.
    if (*token && std::equal((*token)->begin(), (*token)->end(), ours.begin(), ours.end())) return Answer{};
  }
  if (offers(*types, kRemoteType)) return Answer{};
  if (offers(*types, kMarkerType)) {
    auto marker = pasteboard.data(std::string(kMarkerType), 65'536);
    if (!marker) return marker.error();
    if (*marker && (*marker)->size() <= 65'536 && is_event_marker(**marker)) return Answer{};
  }
  // These type checks come before any content is fetched, so private data and file lists are
  // skipped without being read.
  if (offers_any(*types, kPrivateTypes)) return Answer{};
  if (offers_any(*types, kFileListTypes)) return Answer{};

  ClipboardSnapshot snapshot;
  auto text = pasteboard.flavor(Flavor::text, kMaxTextBytes);
  if (!text) return text.error();
  if (*text) {
    // The limit was already passed to flavor; the size is checked again here before the bytes are
    // copied.
    if ((*text)->size() > kMaxTextBytes) return error(ClipboardError::unsupportedContent);
    snapshot.text.assign((*text)->begin(), (*text)->end());
  }

  for (auto [flavor, key] : {std::pair{Flavor::html, "text/html"}, std::pair{Flavor::rtf, "text/rtf"}}) {
    auto data = pasteboard.flavor(flavor, kMaxRichBytes);
    if (!data) return data.error();
    if (!*data) continue;
    if ((*data)->size() > kMaxRichBytes) return error(ClipboardError::unsupportedContent);
    snapshot.formats.emplace(key, std::move(**data));
  }

  auto png = pasteboard.flavor(Flavor::png, kMaxImageBytes);
  if (!png) return png.error();
  if (*png) {
    snapshot.png = std::move(**png);
  } else {
    // Another image type is fetched only when no PNG is offered, and it is validated before it
    // reaches the converter.
    auto other = pasteboard.flavor(Flavor::other_image, kMaxImageBytes);
    if (!other) return other.error();
    if (*other) {
      if (Status valid = validate_image(**other); !valid) return valid.error();
      auto converted = convert_to_png(**other);
      if (!converted) return converted.error();
      snapshot.png = std::move(*converted);
    }
  }
  if (snapshot.png) {
    // Covers both routes: a PNG taken as it was and one that came out of the conversion.
    if (Status valid = validate_image(*snapshot.png); !valid) return valid.error();
  }

  // The parts were fetched in separate calls, so a change in between could have mixed two
  // clipboards; such a snapshot is dropped.
  if (pasteboard.change_count() != expected_sequence) return Answer{};
  if (snapshot.text.empty() && snapshot.formats.empty() && !snapshot.png) return Answer{};

  snapshot.sequence = expected_sequence;
  // An observation for another count may name the wrong application, so the source is then given
  // as unknown.
  if (observed_ && observed_->sequence == expected_sequence) {
    snapshot.source = observed_->name;
    snapshot.source_id = observed_->id;
  } else {
    snapshot.source = kUnknownApplication;
  }
  return Answer{std::move(snapshot)};
}

Result<std::uint64_t> Clipboard::write(const std::string& text, const std::map<std::string, Bytes>& formats,
                                       const std::optional<Bytes>& png) {
  if (text.size() > kMaxTextBytes) return error(ClipboardError::unsupportedContent);

  PasteboardItem item;
  item.owner_token = owner_token();
  // Set only by text, a rich format or an image. A marker or password hint alone does not make a
  // write valid.
  bool content = false;
  if (!png && !text.empty()) {
    item.text = text;
    content = true;
  }
  // An image excludes text and rich formats: when png is given, neither is put in the item.
  if (!png) {
    for (auto [key, slot] : {std::pair{"text/html", &item.html}, std::pair{"text/rtf", &item.rtf}}) {
      auto it = formats.find(key);
      if (it == formats.end() || it->second.empty()) continue;
      if (it->second.size() > kMaxRichBytes) return error(ClipboardError::unsupportedContent);
      *slot = it->second;
      content = true;
    }
  }
  if (png) {
    if (Status valid = validate_image(*png); !valid) return valid.error();
    item.png = *png;
    content = true;
  }
  auto marker = formats.find(std::string(kMarkerType));
  // An oversized marker is left out without failing the write, and the password hint below is
  // treated likewise.
  if (marker != formats.end() && marker->second.size() <= kMaxMarkerBytes) item.marker = marker->second;
  auto hint = formats.find(std::string(kPasswordHintType));
  if (hint != formats.end() && hint->second.size() <= kMaxPasswordHintBytes) item.password_hint = hint->second;
  if (!content) return error(ClipboardError::unsupportedContent);

  // This follows from the marker key being present in `formats`, whatever its size.
  item.host_only = marker != formats.end();
  return system_.pasteboard.write(item);
}

}  // namespace bridge
