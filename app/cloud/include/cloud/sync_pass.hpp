// The pieces of one sync pass (Runtime::sync): the upload of one part of the oldest waiting
// capture, then the pull, the receive and the automatic write of the newest live item. The two
// halves meet in a Handover. The size rules and the batch order are pure functions, so their
// edges are tested without a service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard_core/result.hpp"
#include "cloud/runtime.hpp"
#include "cloud/wiping_json.hpp"

namespace cloud::sync_pass {

inline constexpr std::size_t kPartChars = 524'288;
inline constexpr std::size_t kMaxParts = 128;
inline constexpr std::size_t kMaxPayloadBytes = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t kAutomaticLimit = 5'242'880;  // 5 MiB of wireBytes
inline constexpr std::size_t kMaxSealedBytes = 134'217'728;  // 128 MiB assembled
inline constexpr std::size_t kMaxTextBytes = 1'048'576;
inline constexpr std::size_t kMaxRichBytes = 8'388'608;
inline constexpr std::size_t kMaxImageBytes = 33'554'432;
inline constexpr std::size_t kMaxHeldParts = 15'728'640;  // the window's partial parts in all

inline constexpr std::string_view kStopped = "同步已关闭";
inline constexpr std::string_view kEventFormat = "application/x-quillnest-event";

// The earlier event of an upload the service already held, and what this pass uploaded.
struct DuplicateMemo {
  std::string event_id;
  std::string fingerprint;
};

// What the upload half hands to the pull half.
struct Handover {
  std::string scope;
  std::vector<WipingJson> backfill;
  bool upload_finished = false;
  std::optional<DuplicateMemo> memo;
  std::optional<WipingJson> earlier;
};

// Unsigned 64-bit decimal: an optional "+", then digits.
clipboard_core::Result<std::uint64_t> parse_u64(std::string_view text);
// Signed 64-bit decimal: an optional sign, then digits.
clipboard_core::Result<std::int64_t> parse_i64(std::string_view text);
// A UUID in one of its standard text forms.
clipboard_core::Status check_uuid(std::string_view text);

// A waiting payload text may be sealed (at most 64 MiB).
clipboard_core::Status check_payload_size(std::size_t bytes);
// The sealed text in parts of 524,288 characters, at most 128 of them.
clipboard_core::Result<std::vector<std::string_view>> cut_parts(std::string_view sealed);

// The cursor an event sorts by: 0 when absent or not an unsigned decimal.
std::uint64_t sort_cursor(const WipingJson& event);
// Stable order of a pulled batch: events without "_metadataBackfill" first, each group newest first.
void order_batch(std::vector<WipingJson>& batch);
// The cursor of the first ordered event that is neither history-only nor a backfill; 0 when none.
clipboard_core::Result<std::uint64_t> live_cursor(const std::vector<WipingJson>& ordered);
// History mode handles its batch oldest first, so a pass that ends early never leaves older
// events behind "cursor:" (see sync.cpp).
void order_history_batch(std::vector<WipingJson>& batch);

// The marker entry of the program's own pasteboard writes: {"event":"<id>","v":1}.
std::string event_marker(std::string_view event_id);

// The stop flag or the open pairing view ends the pass.
bool stopped(const CloudState& cloud);

// One store call under the data mutex, taken for that call only.
template <class F>
auto with_store(const quill_nest_app::AppState& state, F&& call)
    -> decltype(call(std::declval<clipboard_store::Store&>())) {
  auto inner = state.inner->lock();
  if (!inner) return clipboard_core::fail(std::string(quill_nest_app::kDataLockUnavailable));
  return call((*inner)->store);
}

// The upload half: at most one part request, the commit, and the earlier event of a duplicate.
clipboard_core::Status upload(Runtime& runtime, quill_nest_app::Application& app, const quill_nest_app::AppState& state,
                              CloudState& cloud, Handover& handover);
// The pull half: the batch, each event, the end of the pass.
clipboard_core::Status pull(Runtime& runtime, quill_nest_app::Application& app, const quill_nest_app::AppState& state,
                            CloudState& cloud, Handover& handover);

}  // namespace cloud::sync_pass
