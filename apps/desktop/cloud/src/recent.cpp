/*
 * Answers the calls about recent downloads and events without keeping or fetching anything. An
 * offer fails, no item counts as valid, forget has nothing to drop and the bytes held are zero.
 * The Runtime calls fail with a text that names the call, so a caller gets no events, part or
 * running read.
 */
#include "cloud/recent.hpp"

#include "cloud/async_client.hpp"
#include "cloud/runtime.hpp"

namespace cloud {

using clipboard_core::fail;

clipboard_core::Result<std::size_t> RecentDownloads::offer(const WipingJson&, Instant) {
  return fail("暂不可用：recent");
}
bool RecentDownloads::valid(const WipingJson&, Instant) const { return false; }
void RecentDownloads::forget(const WipingJson&) {}
std::size_t RecentDownloads::held_bytes() const { return 0; }

clipboard_core::Result<std::vector<WipingJson>> Runtime::recent_events(const std::string&, bool) {
  return fail("暂不可用：recent_events");
}
clipboard_core::Status Runtime::skip_recent(const quill_nest_app::AppState&, const std::string&, const WipingJson&,
                                            std::string_view) {
  return fail("暂不可用：skip_recent");
}
clipboard_core::Result<RecentPart> Runtime::recent_part(CloudState&, std::string_view, std::uint64_t) {
  return fail("暂不可用：recent_part");
}
clipboard_core::Result<std::shared_ptr<AsyncRead>> Runtime::start_recent_read(std::string_view, const WipingJson&) {
  return fail("暂不可用：start_recent_read");
}

}  // namespace cloud
