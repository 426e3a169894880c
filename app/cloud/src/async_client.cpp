/*
 * Runs HTTP requests on one background thread that drives a libcurl multi handle, while callers
 * poll for results. A started request is configured on the caller's thread, queued under a mutex
 * and announced by a wake-up. The background thread then adds it to the multi handle, drives it
 * and puts the outcome in a channel shared with the read. An abort travels the other way: the read
 * closes the channel, and the thread drops the transfer on its next round. Destroying the client
 * stops and joins the thread, which closes whatever is still pending.
 */
#include "cloud/async_client.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_request.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;
using Outcome = clipboard_core::Result<HttpReply>;

constexpr std::string_view kClientUnavailable = "无法创建云端网络客户端";
// While transfers run, libcurl shortens this to its own next timer.
constexpr int kBusyPollMs = 1'000;

// The one-shot link between a read and its transfer.
class Channel {
 public:
  // A channel starts as running, turns ready when an outcome arrives, and ends as done once that
  // outcome is taken or the channel is closed. Nothing leaves done.
  enum class State { running, ready, done };

  // From the client's thread; ignored once the read was closed.
  void deliver(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::running) return;
      outcome_.emplace(std::move(outcome));
      state_ = State::ready;
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      state_ = State::done;
      // An outcome that was delivered but not yet taken is dropped too.
      outcome_.reset();
    }
    cv_.notify_all();
  }
  // An empty result means either still running or already done; done() tells them apart. A wait of
  // zero or less checks once without blocking.
  std::optional<Outcome> take(Millis wait) {
    std::unique_lock lock(mutex_);
    if (wait.count() > 0) cv_.wait_for(lock, wait, [&] { return state_ != State::running; });
    if (state_ != State::ready) return std::nullopt;
    std::optional<Outcome> out = std::move(outcome_);
    // Moving from an optional leaves it engaged, so it is cleared explicitly.
    outcome_.reset();
    state_ = State::done;
    return out;
  }
  bool done() const {
    std::lock_guard lock(mutex_);
    return state_ == State::done;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::running;
  std::optional<Outcome> outcome_;
};

// Everything one request needs for as long as libcurl works on it. It lives on the heap and can't
// be copied, because the easy handle keeps its address for on_body.
struct Transfer {
  HttpRequest request;
  HttpReply reply;
  curl_slist* headers = nullptr;
  CURL* easy = nullptr;
  std::shared_ptr<Channel> channel;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The handle goes before the header list, since libcurl uses the list without copying it.
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_request::free_headers(headers);
  }
};

// libcurl aborts the transfer when the returned count differs from size * count.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return curl_request::keep_body(transfer->reply, transfer->request.limit, data, size * count);
}

// The multi handle and the thread that drives it. Reads reach it only through a weak pointer,
// to wake it after an abort.
class Core {
 public:
  explicit Core(ClientSettings settings) : settings_(std::move(settings)), multi_(curl_multi_init()) {}
  // The thread must be joined before this runs, because it uses multi_ and a joinable std::thread
  // ends the process when destroyed.
  ~Core() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool ready() const { return multi_ != nullptr; }

  clipboard_core::Status launch() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return fail(std::string(kClientUnavailable));
    }
    pthread_setname_np(thread_.native_handle(), "cloud-async");
    return {};
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // The thread may be asleep with no timeout to speak of. A wake-up sent just before it starts
    // to poll still counts, so none is lost.
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  void wake() { curl_multi_wakeup(multi_); }

  clipboard_core::Result<std::shared_ptr<Channel>> submit(HttpRequest request) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr) return fail(std::string(kClientUnavailable));
    configure(*transfer);
    transfer->channel = std::make_shared<Channel>();
    // Copied before the transfer is queued: once the lock is released, the thread may already have
    // finished and freed it.
    std::shared_ptr<Channel> channel = transfer->channel;
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock that guards the queue, so a request is either refused here or
      // found by run() when it clears up.
      if (stopping_) return fail(std::string(kClientUnavailable));
      submitted_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
    return channel;
  }

 private:
  void configure(Transfer& t) {
    t.headers = curl_request::header_list(t.request);
    curl_request::apply(t.easy, t.request, settings_, t.headers);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  }

  // An exception in a round closes the active transfers, so their readers don't wait forever, and
  // the loop goes on. After a stop, active and queued channels are both closed.
  void run() {
    for (;;) {
      try {
        if (!turn()) break;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "cloud-async: %s\n", error.what());
        close_active();
      } catch (...) {
        std::fprintf(stderr, "cloud-async: unexpected failure\n");
        close_active();
      }
    }
    try {
      close_active();
      std::vector<std::unique_ptr<Transfer>> left;
      {
        std::lock_guard lock(mutex_);
        left.swap(submitted_);
      }
      for (auto& transfer : left) transfer->channel->close();
    } catch (...) {
      std::fprintf(stderr, "cloud-async: unexpected failure while stopping\n");
    }
  }

  // One round: take new and aborted requests, drive the transfers, hand out what finished, and
  // sleep until libcurl's next timer, socket activity or a wake-up. False once stopping.
  bool turn() {
    std::vector<std::unique_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      // Swapping the queue out keeps the lock short, so submit() never waits for network work.
      fresh.swap(submitted_);
    }
    for (auto& transfer : fresh) {
      if (transfer->channel->done()) continue;  // aborted before it started
      if (const CURLMcode added = curl_multi_add_handle(multi_, transfer->easy); added != CURLM_OK) {
        transfer->channel->deliver(fail(std::string(kClientUnavailable)));
        continue;
      }
      CURL* easy = transfer->easy;
      active_.emplace(easy, std::move(transfer));
    }
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->second->channel->done()) {
        // The handle must leave the multi handle before erasing the transfer cleans it up.
        curl_multi_remove_handle(multi_, it->first);
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      // Both values are passed by copy, because removing the handle in finish() invalidates the
      // message.
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
    // With nothing active only a wake-up ends the sleep early, which is why submit, abort and stop
    // each send one.
    curl_multi_poll(multi_, nullptr, 0, active_.empty() ? INT_MAX : kBusyPollMs, nullptr);
    return true;
  }

  // A status of 0 means no response arrived, so the outcome is an error. If a 200 arrives and the
  // connection then breaks, the reply is still delivered, with status 200, the body so far and
  // read_error set.
  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    active_.erase(it);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi_, easy);
    if (status == 0) {
      transfer->channel->deliver(fail(curl_request::failure_text(code, false)));
      return;
    }
    transfer->reply.status = status;
    if (code != CURLE_OK && !transfer->reply.over_limit)
      transfer->reply.read_error = curl_request::failure_text(code, true);
    transfer->channel->deliver(std::move(transfer->reply));
  }

  void close_active() {
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->channel->close();
    }
    active_.clear();
  }

  ClientSettings settings_;
  // Other threads may only call curl_multi_wakeup on it while the thread runs.
  CURLM* multi_;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;                              // under mutex_
  std::vector<std::unique_ptr<Transfer>> submitted_;   // under mutex_
  std::map<CURL*, std::unique_ptr<Transfer>> active_;  // the thread's own
};

// The caller's end of a request; destroying it aborts a request that is still open. The weak
// pointer lets a read outlive the client without keeping the core alive.
class CurlRead final : public AsyncRead {
 public:
  CurlRead(std::shared_ptr<Channel> channel, std::weak_ptr<Core> core)
      : channel_(std::move(channel)), core_(std::move(core)) {}
  ~CurlRead() override { abort(); }

  std::optional<Outcome> poll(Millis wait) override { return channel_->take(wait); }
  bool closed() const override { return channel_->done(); }
  void abort() override {
    // A finished read needs no wake-up, since its transfer has already left the thread or will be
    // dropped.
    if (channel_->done()) return;
    channel_->close();
    if (auto core = core_.lock()) core->wake();
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::weak_ptr<Core> core_;
};

class CurlAsyncClient final : public AsyncClient {
 public:
  explicit CurlAsyncClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Blocks until the thread has ended its current round; reads still waiting then find their
  // channel closed.
  ~CurlAsyncClient() override { core_->stop(); }
  CurlAsyncClient(const CurlAsyncClient&) = delete;
  CurlAsyncClient& operator=(const CurlAsyncClient&) = delete;

  clipboard_core::Result<std::shared_ptr<AsyncRead>> start(HttpRequest request) override {
    auto channel = core_->submit(std::move(request));
    if (!channel) return channel.error();
    return std::shared_ptr<AsyncRead>(std::make_shared<CurlRead>(std::move(*channel), core_));
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

clipboard_core::Result<std::shared_ptr<AsyncClient>> make_async_client(const ClientSettings& settings) {
  // The static runs the global setup once, even with concurrent callers, and a failure is
  // remembered for later calls.
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) return fail(std::string(kClientUnavailable));
  auto core = std::make_shared<Core>(settings);
  if (!core->ready()) return fail(std::string(kClientUnavailable));
  if (auto launched = core->launch(); !launched) return launched.error();
  return std::shared_ptr<AsyncClient>(std::make_shared<CurlAsyncClient>(std::move(core)));
}

}  // namespace cloud
