// An asynchronous client whose reads the test answers, on the test clock. Every started read is
// recorded with its action; the handler decides what it answers and when. A poll that waits
// while nothing is due moves the test clock by its wait, as the real wait lets time pass.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/async_client.hpp"
#include "fake_engine_clock.hpp"

namespace cloud::testing {

struct StartedRead {
  std::string url;
  std::string action;   // the body's "p_action"
  nlohmann::json data;  // the body's "p_data"
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<Millis> total_timeout;
  Instant at;  // on the test clock
};

// What a read answers: `result` once the clock has moved `after` past its start; without a
// result it closes then. `never`: it runs until aborted.
struct ScriptedRead {
  std::optional<clipboard_core::Result<HttpReply>> result;
  Millis after{0};
  bool never = false;
};

class FakeAsyncClient final : public AsyncClient {
 public:
  using Handler = std::function<ScriptedRead(const StartedRead&)>;
  explicit FakeAsyncClient(std::shared_ptr<FakeEngineClock> clock);

  void answer(Handler handler);
  clipboard_core::Result<std::shared_ptr<AsyncRead>> start(HttpRequest request) override;

  std::vector<StartedRead> started() const;
  std::size_t count(const std::string& action) const;
  // Reads aborted while they still ran.
  std::size_t aborted() const;
  // Reads of `action` running now, and the most that ever ran at once.
  std::size_t running(const std::string& action) const;
  std::size_t most_running(const std::string& action) const;

  struct Book;

 private:
  std::shared_ptr<FakeEngineClock> clock_;
  std::shared_ptr<Book> book_;
};

}  // namespace cloud::testing
