/*
 * Plays the asynchronous HTTP client without a network. start() records the request, asks the
 * test's handler for a script and returns a FakeRead that follows this script on the fake clock.
 * Client and reads share one Book, where each read counts itself out of the running total when it
 * finishes or is aborted. Time matters only when a read is polled: a result falls due by the
 * clock, but nothing is delivered until poll() looks.
 */
#include "fake_async_client.hpp"

namespace cloud::testing {

// What the client and its reads share.
struct FakeAsyncClient::Book {
  // Guards the fields below. Each read holds the Book through a shared_ptr, so a read that
  // outlives the client can still update the counts.
  std::mutex mutex;
  Handler handler;
  std::vector<StartedRead> started;
  std::size_t aborted = 0;
  std::map<std::string, std::size_t> running;
  std::map<std::string, std::size_t> most;
};

namespace {

class FakeRead final : public AsyncRead {
 public:
  // due_ is computed from script_.after because the parameter has been moved from by then, so
  // script_ must stay declared before due_.
  FakeRead(std::shared_ptr<FakeAsyncClient::Book> book, std::shared_ptr<FakeEngineClock> clock, std::string action,
           ScriptedRead script, Instant started)
      : book_(std::move(book)),
        clock_(std::move(clock)),
        action_(std::move(action)),
        script_(std::move(script)),
        due_(started + script_.after) {}

  std::optional<clipboard_core::Result<HttpReply>> poll(Millis wait) override {
    if (auto out = take()) return out;
    // The done_ check matters for a script without a result: take() has just closed the read and
    // returned nothing, and time must not move for a closed read.
    if (wait.count() > 0 && !done_) {
      // The clock moves by the whole wait even if the result falls due earlier: with 30 ms left
      // and a wait of 100 ms, it moves 100 ms and then delivers.
      clock_->advance(wait);
      return take();
    }
    return std::nullopt;
  }
  bool closed() const override { return done_; }
  void abort() override {
    // A read that has already ended is neither counted as aborted nor taken off the running count
    // a second time.
    if (done_) return;
    std::lock_guard lock(book_->mutex);
    ++book_->aborted;
    end_locked();
  }

 private:
  std::optional<clipboard_core::Result<HttpReply>> take() {
    if (done_ || script_.never || clock_->now() < due_) return std::nullopt;
    std::lock_guard lock(book_->mutex);
    end_locked();
    std::optional<clipboard_core::Result<HttpReply>> out = std::move(script_.result);
    // Moving out of an optional leaves it engaged with a moved-from value, so it is emptied
    // explicitly.
    script_.result.reset();
    return out;
  }
  // The caller must hold book_->mutex, and must have checked done_ so that the count drops once
  // per read.
  void end_locked() {
    done_ = true;
    --book_->running[action_];
  }

  std::shared_ptr<FakeAsyncClient::Book> book_;
  std::shared_ptr<FakeEngineClock> clock_;
  std::string action_;
  ScriptedRead script_;
  Instant due_;
  bool done_ = false;
};

}  // namespace

FakeAsyncClient::FakeAsyncClient(std::shared_ptr<FakeEngineClock> clock)
    : clock_(std::move(clock)), book_(std::make_shared<Book>()) {}

void FakeAsyncClient::answer(Handler handler) {
  std::lock_guard lock(book_->mutex);
  book_->handler = std::move(handler);
}

clipboard_core::Result<std::shared_ptr<AsyncRead>> FakeAsyncClient::start(HttpRequest request) {
  StartedRead read;
  read.url = request.url;
  read.total_timeout = request.total_timeout;
  read.at = clock_->now();
  for (const auto& header : request.headers) {
    read.headers.emplace_back(header.name, std::string(header.value.begin(), header.value.end()));
  }
  if (request.body) {
    // Parsing without exceptions yields a discarded value for a malformed body; that is not an
    // object, so the read is recorded with an empty action.
    const auto body = nlohmann::json::parse(request.body->begin(), request.body->end(), nullptr, false);
    if (body.is_object()) {
      read.action = body.value("p_action", "");
      read.data = body.value("p_data", nlohmann::json());
    }
  }
  Handler handler;
  {
    std::lock_guard lock(book_->mutex);
    book_->started.push_back(read);
    handler = book_->handler;
  }
  // Called without the lock, so the handler may itself use count() or running(). It finds this
  // read already in started(), but not yet among the running ones.
  ScriptedRead script = handler ? handler(read) : ScriptedRead{clipboard_core::fail("Couldn't connect to server")};
  {
    std::lock_guard lock(book_->mutex);
    std::size_t& now_running = ++book_->running[read.action];
    book_->most[read.action] = std::max(book_->most[read.action], now_running);
  }
  return std::shared_ptr<AsyncRead>(std::make_shared<FakeRead>(book_, clock_, read.action, std::move(script), read.at));
}

std::vector<StartedRead> FakeAsyncClient::started() const {
  std::lock_guard lock(book_->mutex);
  return book_->started;
}

std::size_t FakeAsyncClient::count(const std::string& action) const {
  std::lock_guard lock(book_->mutex);
  std::size_t n = 0;
  for (const auto& read : book_->started) n += read.action == action ? 1 : 0;
  return n;
}

std::size_t FakeAsyncClient::aborted() const {
  std::lock_guard lock(book_->mutex);
  return book_->aborted;
}

std::size_t FakeAsyncClient::running(const std::string& action) const {
  std::lock_guard lock(book_->mutex);
  auto it = book_->running.find(action);
  return it == book_->running.end() ? 0 : it->second;
}

std::size_t FakeAsyncClient::most_running(const std::string& action) const {
  std::lock_guard lock(book_->mutex);
  auto it = book_->most.find(action);
  return it == book_->most.end() ? 0 : it->second;
}

}  // namespace cloud::testing
