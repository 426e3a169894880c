#include "quill_nest_app/capture.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "media/normalize.hpp"
#include "quill_nest_app/cloud.hpp"
#include "quill_nest_app/events.hpp"
#include "rich_text/plain_text.hpp"

namespace quill_nest_app {

namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::Error;
using clipboard_core::ImagePayload;

// The outcome of reading and preparing one snapshot.
struct Nothing {};
struct Prepared {
  platform::Snapshot snapshot;
  std::optional<ImagePayload> image;
  // Built outside the data mutex: a long text's fingerprint is a hash over all of it.
  std::optional<ClipboardItem> item;
};
using Outcome = std::variant<Error, Nothing, Prepared>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The three tests of the first check.
bool skipped(const Inner& inner, std::uint32_t sequence) {
  return inner.settings.paused || inner.ignore_sequence == sequence || !is_newer(sequence, inner.last_sequence);
}

void emit(Application& app, std::string_view event) {
  // A failed emission changes nothing here.
  (void)app.emit(event, nullptr);
}

}  // namespace

bool is_newer(std::uint32_t sequence, std::uint32_t baseline) {
  return static_cast<std::int32_t>(sequence - baseline) >= 1;
}

bool is_excluded(std::string_view source_id, const std::vector<std::string>& excluded_apps) {
  for (const std::string& entry : excluded_apps) {
    if (entry.size() != source_id.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < entry.size() && same; ++i) same = ascii_lower(entry[i]) == ascii_lower(source_id[i]);
    if (same) return true;
  }
  return false;
}

CapturePlatform real_capture_platform() {
  CapturePlatform platform;
  platform.start_listener = platform::start_listener;
  platform.read_content = platform::read_content;
  platform.current_sequence = platform::current_sequence;
  platform.take_overflow = [] { return platform::OVERFLOW.exchange(false); };
  platform.wake_cloud = cloud::wake;
  platform.wake_image_ocr = [] {};
  return platform;
}

CaptureWorker::CaptureWorker(Application& app, const AppState& state, CapturePlatform platform)
    : app_(app), device_name_(state.device_name), inner_(state.inner), platform_(std::move(platform)) {}

void CaptureWorker::process(std::uint32_t sequence) {
  if (!capture(sequence)) return;

  // 6. Overflow. The newest copy is read once more, so it is kept whatever was dropped; the
  // outcome so far is announced first, so an image's refusal is seen before that copy lands.
  if (platform_.take_overflow()) {
    emit(app_, events::kCaptureStatusChanged);
    if (const std::uint32_t current = platform_.current_sequence(); current != sequence) (void)capture(current);
    if (auto inner = inner_->lock()) {
      (*inner)->capture_state = kCaptureError;
      (*inner)->last_error = std::string(kNotificationsDropped);
    }
  }

  // 7.
  emit(app_, events::kCaptureStatusChanged);
}

bool CaptureWorker::capture(std::uint32_t sequence) {
  // 1. First check; a poisoned mutex skips the tests and the copy is still read.
  if (auto inner = inner_->lock()) {
    if (skipped(**inner, sequence)) return false;
  }

  // 2. Read, outside the mutex.
  Outcome outcome = Nothing{};
  auto read = platform_.read_content(sequence);
  if (!read) {
    outcome = read.error();
  } else if (read->has_value()) {
    outcome = Prepared{std::move(**read), std::nullopt, std::nullopt};
  }

  // 3. Second check. The store's clock outlives the store and reads without the mutex.
  const clipboard_core::Clock* clock = nullptr;
  if (auto* prepared = std::get_if<Prepared>(&outcome)) {
    auto inner = inner_->lock();
    if (!inner) {
      outcome = clipboard_core::fail(std::string(kStatusLockUnavailable));
    } else if ((*inner)->settings.paused ||
               is_excluded(prepared->snapshot.source_id, (*inner)->settings.excluded_apps)) {
      outcome = Nothing{};
    } else {
      clock = &(*inner)->store.clock();
    }
  }

  // 4. Prepare, outside the mutex.
  if (auto* prepared = std::get_if<Prepared>(&outcome)) {
    platform::Snapshot& snapshot = prepared->snapshot;
    if (!snapshot.png) {
      if (snapshot.text.empty()) {
        auto text = rich_text::plain_text(snapshot.formats);
        if (text) {
          snapshot.text = std::move(*text);
        } else {
          outcome = text.error();
        }
      }
    } else {
      // A refusal is reported even when the pasteboard has moved on: the copy was read whole,
      // so it is this image that cannot be kept, and only a stored newer copy replaces that.
      auto image = media::normalize(std::span<const std::uint8_t>(*snapshot.png));
      if (image) {
        prepared->image = std::move(*image);
      } else {
        outcome = image.error();
      }
    }
  }
  if (auto* prepared = std::get_if<Prepared>(&outcome)) {
    platform::Snapshot& snapshot = prepared->snapshot;
    prepared->item = prepared->image ? ClipboardItem::from_image(std::move(*prepared->image), snapshot.source,
                                                                 snapshot.source_id, device_name_, *clock)
                                     : ClipboardItem::with_formats(
                                           ClipboardItem::from_text(std::move(snapshot.text), snapshot.source,
                                                                    snapshot.source_id, device_name_, *clock),
                                           std::move(snapshot.formats));
  }

  // 5. Record.
  if (auto inner = inner_->lock()) {
    Inner& data = **inner;
    if (skipped(data, sequence)) return false;
    if (auto* error = std::get_if<Error>(&outcome)) {
      data.last_error = error->message;
      data.capture_state = kCaptureError;
    } else if (auto* prepared = std::get_if<Prepared>(&outcome)) {
      const platform::Snapshot& snapshot = prepared->snapshot;
      if (snapshot.sequence != sequence || is_excluded(snapshot.source_id, data.settings.excluded_apps)) return false;
      const ClipboardItem& item = *prepared->item;
      if (auto stored = data.store.capture(item); !stored) {
        data.last_error = std::string(kSaveFailed);
        data.capture_state = kCaptureError;
      } else {
        platform_.wake_cloud(app_);
        if (item.kind == "image") platform_.wake_image_ocr();
        data.last_error.reset();
        data.capture_state = kCaptureRecording;
        emit(app_, events::kHistoryChanged);
      }
    }
  }

  return true;
}

void CaptureWorker::maintain() {
  clipboard_store::MaintainPass pass;
  std::shared_ptr<clipboard_store::WalCheckpointer> checkpointer;
  bool first = true;
  while (!pass.done()) {
    {
      auto inner = inner_->lock();
      if (!inner) return;
      Inner& data = **inner;
      if (first) {
        first = false;
        checkpointer = data.store.wal_checkpointer();
        if (data.pending_clear && data.store.now_ms() - data.pending_clear->cleared_at >= kClearUndoMs) {
          data.pending_clear.reset();
        }
      }
      if (auto step = data.store.maintain_chunk(pass); !step) {
        data.last_error = std::string(kMaintainFailed);
        emit(app_, events::kCaptureStatusChanged);
        return;
      }
      if (pass.done() && pass.changed() > 0) emit(app_, events::kHistoryChanged);
    }
    // Copying and syncing the -wal's pages takes longer than a chunk; commands and captures
    // go on meanwhile. A failed checkpoint leaves the frames for the next one.
    if (pass.checkpoint_due() && checkpointer) (void)checkpointer->passive();
  }
}

void CaptureWorker::run(platform::ChangeReceiver changes) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_maintenance = Clock::now();
  for (;;) {
    try {
      if (Clock::now() - last_maintenance >= kMaintainInterval) {
        maintain();
        last_maintenance = Clock::now();
      }
      platform::Received next = changes.recv_until(Clock::now() + kMaintainInterval);
      if (next.kind == platform::Received::Kind::disconnected) break;
      if (next.kind == platform::Received::Kind::value) process(next.sequence);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", kCaptureThreadName.data(), error.what());
    } catch (...) {
      std::fprintf(stderr, "%s: unexpected failure\n", kCaptureThreadName.data());
    }
  }
}

clipboard_core::Status start_capture(Application& app, const AppState& state, CapturePlatform platform) {
  auto changes = platform.start_listener();
  if (!changes) return changes.error();
  // Everything the thread holds goes before it reports its end: whoever waits for that end may
  // then release the application and the state at once.
  struct Held {
    AppState state;
    CapturePlatform platform;
    platform::ChangeReceiver changes;
  };
  try {
    auto held = std::make_unique<Held>(Held{state, std::move(platform), std::move(*changes)});
    std::thread thread([&app, held = std::move(held)]() mutable {
      // Thread names are at most 15 bytes on Linux.
      pthread_setname_np(pthread_self(), std::string(kCaptureThreadName.substr(0, 15)).c_str());
      std::function<void()> on_end = held->platform.on_thread_end;
      {
        CaptureWorker worker(app, held->state, std::move(held->platform));
        worker.run(std::move(held->changes));
      }
      held.reset();
      if (on_end) on_end();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return clipboard_core::fail(error.what());
  }
  return {};
}

}  // namespace quill_nest_app
