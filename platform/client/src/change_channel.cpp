/*
 * Carries change counts between threads through a bounded queue in a ChannelState that both ends
 * share. The sending side appends or reports why it could not, without waiting for room; the
 * receiving side blocks until a count arrives, its deadline passes or the last sender is gone. One
 * mutex guards the queue, the sender count and the receiver flag.
 */
#include "platform/change_channel.hpp"

namespace platform {

std::pair<ChangeSender, ChangeReceiver> change_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>();
  state->capacity = capacity;
  return {ChangeSender(state), ChangeReceiver(state)};
}

ChangeSender::ChangeSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ChangeSender::~ChangeSender() {
  // A moved-from sender has no state and was never counted twice, so it must not lower the count.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Wakes a receiver blocked in recv, which has no deadline and would otherwise wait forever.
  if (--state_->senders == 0) state_->readable.notify_all();
}

SendResult ChangeSender::try_send(std::uint32_t sequence) {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver) return SendResult::disconnected;
  if (state_->queue.size() >= state_->capacity) return SendResult::full;
  state_->queue.push_back(sequence);
  state_->readable.notify_one();
  return SendResult::sent;
}

ChangeReceiver& ChangeReceiver::operator=(ChangeReceiver&& other) noexcept {
  if (this != &other) {
    this->~ChangeReceiver();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChangeReceiver::~ChangeReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver = false;
  state_->queue.clear();
}

Received ChangeReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  const bool ready =
      state_->readable.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // The queue is looked at before the reason for waking, so counts sent before the last sender
  // went are still delivered.
  if (!state_->queue.empty()) {
    const std::uint32_t sequence = state_->queue.front();
    state_->queue.pop_front();
    return {Received::Kind::value, sequence};
  }
  return {ready ? Received::Kind::disconnected : Received::Kind::timeout, 0};
}

Received ChangeReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return {Received::Kind::disconnected, 0};
  const std::uint32_t sequence = state_->queue.front();
  state_->queue.pop_front();
  return {Received::Kind::value, sequence};
}

}  // namespace platform
