/*
 * Appends one JSON line per pairing stage to a timing log, with the wall-clock time, the
 * milliseconds since the start and the stage name. pair_timing measures the elapsed time on the
 * engine's clock but stamps the line from the system clock. Logging is best effort: a file that
 * cannot be opened or written is passed over silently.
 */
#include "cloud/pairing/timing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace cloud::pairing {

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  // Times before 1970 leave a negative remainder, so one second is borrowed. At -0.25 s, seconds 0
  // and nanos -250000000 become -1 and 750000000, which prints 1969-12-31T23:59:59.750+00:00.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = text;
  if (nanos != 0) {
    char fraction[32];
    // The shortest of 3, 6 or 9 digits that loses nothing: 120 ms gives .120, 1500 us gives
    // .001500.
    if (nanos % 1'000'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    }
    out += fraction;
  }
  return out + "+00:00";
}

std::string timing_line(std::chrono::system_clock::time_point at, Millis elapsed, std::string_view stage) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["at"] = rfc3339_utc(at);
  line["elapsedMs"] = elapsed.count() < 0 ? 0 : elapsed.count();
  line["stage"] = std::string(stage);
  // Invalid UTF-8 in the stage is replaced instead of making dump throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void pair_timing(const std::filesystem::path& path, const EngineClock& clock, Instant start, std::string_view stage) {
  const auto elapsed = std::chrono::duration_cast<Millis>(clock.now() - start);  // rounded down
  const std::string line = timing_line(std::chrono::system_clock::now(), elapsed, stage);
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  struct stat info {};
  // The log is emptied, not rotated, once it has grown past the limit. O_NOFOLLOW makes the open
  // fail on a symbolic link.
  if (::lstat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kTimingLimit) flags |= O_TRUNC;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return;
  // One write per line, so lines of concurrent commands interleave only whole.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace cloud::pairing
