// The recent window of the live receive: the events the service committed in the last five
// minutes, held between passes with the parts already read of multi-part events, and the gaps
// of the recent feed still to be asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard_core/result.hpp"
#include "cloud/engine_clock.hpp"
#include "cloud/wiping.hpp"
#include "cloud/wiping_json.hpp"

namespace cloud {

inline constexpr std::int64_t kReceiveWindowMs = 300'000;

struct RecentDownloads {
  std::string scope;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> backfill;  // (after, before) still missing
  std::optional<Instant> seen_at;
  std::uint64_t head = 0;
  double window_start = 0;  // service epoch ms; 0: not fixed yet
  double server_now = 0;
  std::map<std::uint64_t, WipingJson> events;             // by cursor
  std::map<std::string, std::vector<WipedString>> parts;  // by event id
  std::uint64_t calls = 0;

  // Takes the events of a "recent" reply that lie inside the window; answers how many the reply
  // held. The first reply after a restart fixes the window's start; a reply whose service time
  // lies before that start or more than a window away from the estimate fixes it again.
  clipboard_core::Result<std::size_t> offer(const WipingJson& reply, Instant now);
  // The event's commit time lies inside the receive window at `now`.
  bool valid(const WipingJson& event, Instant now) const;
  // The service's clock at `now`: the last reply's "serverNow" plus the time since it arrived.
  double estimated_time(Instant now) const;
  // Drops the event (by "cursor") and its held parts (by "id").
  void forget(const WipingJson& event);
  // Bytes of all held parts.
  std::size_t held_bytes() const;
};

}  // namespace cloud
