// A bounded channel of change counts: the main thread sends without ever waiting, the
// capture thread receives with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

class ChangeSender;
class ChangeReceiver;

enum class SendResult { sent, full, disconnected };

struct Received {
  enum class Kind { value, timeout, disconnected };
  Kind kind;
  std::uint32_t sequence = 0;
};

// Both ends of a new channel holding at most `capacity` unread counts.
std::pair<ChangeSender, ChangeReceiver> change_channel(std::size_t capacity);

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<std::uint32_t> queue;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver = true;
};
}  // namespace detail

class ChangeSender {
 public:
  ChangeSender(ChangeSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChangeSender& operator=(ChangeSender&&) = delete;
  ChangeSender(const ChangeSender&) = delete;
  ~ChangeSender();

  // Never blocks.
  SendResult try_send(std::uint32_t sequence);

 private:
  friend std::pair<ChangeSender, ChangeReceiver> change_channel(std::size_t);
  explicit ChangeSender(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

class ChangeReceiver {
 public:
  ChangeReceiver(ChangeReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  ChangeReceiver& operator=(ChangeReceiver&& other) noexcept;
  ChangeReceiver(const ChangeReceiver&) = delete;
  ~ChangeReceiver();

  // The next count; waits until `deadline` (then timeout) or until every sender is gone and
  // the queue is empty (then disconnected).
  Received recv_until(std::chrono::steady_clock::time_point deadline);
  Received recv();  // waits without a limit

 private:
  friend std::pair<ChangeSender, ChangeReceiver> change_channel(std::size_t);
  explicit ChangeReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace platform
