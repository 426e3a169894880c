// The capture thread's work on the in-memory platform and a real encrypted store: the checks
// in their order, the preparation of rich text and images, the message table, maintenance.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "clipboard_store/item_rows.hpp"
#include "core_test_support.hpp"
#include "fake_application.hpp"
#include "fake_system.hpp"
#include "media/png.hpp"
#include "qn_platform/qn_mac.h"
#include "quill_nest_app/capture.hpp"
#include "quill_nest_app/events.hpp"

namespace {

using namespace quill_nest_app;
using clipboard_core::Bytes;
using fake::bytes;
using Contents = std::vector<std::pair<std::string, Bytes>>;

constexpr std::int64_t kStart = 1'700'000'000'000;

Bytes solid_png(std::uint32_t width, std::uint32_t height) {
  media::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0x80);
  auto png = media::png(image);
  if (!png) throw std::runtime_error(png.message());
  return *png;
}

// Wires a CaptureWorker to the in-memory platform and a store in a temporary directory. A test
// makes a copy, passes the returned count to worker.process itself, then checks the store, the
// status and the emitted events.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qn_mac_start([](std::uint32_t) {});
    fake.applications.front = bridge::FrontApplication{false, "Editor", "org.Example.Editor"};
  }

  // The hooks capture this and touch the fixture's fields at call time, so a test may replace
  // read_content or set overflow after the worker has been built.
  CapturePlatform platform() {
    CapturePlatform p;
    p.read_content = [this](std::uint32_t n) {
      ++reads;
      return read_content ? read_content(n) : platform::read_content(n);
    };
    p.current_sequence = [this] { return static_cast<std::uint32_t>(fake.pasteboard.change_count()); };
    // Taking the flag clears it, so one overflow is reported to one caller and not to the next.
    p.take_overflow = [this] { return std::exchange(overflow, false); };
    p.wake_cloud = [this](Application&) { ++cloud_wakes; };
    p.wake_image_ocr = [this] { ++ocr_wakes; };
    return p;
  }

  // Another application copies; the monitor notices it (and its source) on its next tick.
  std::uint32_t copy(Contents contents) {
    fake.pasteboard.copy(std::move(contents));
    // The loop is advanced by hand, so the monitor's tick has happened before the count is
    // returned. The cast below keeps the low 32 bits: 4294967296 becomes 0.
    fake.loop.advance(std::chrono::milliseconds(250));
    return static_cast<std::uint32_t>(fake.pasteboard.change_count());
  }
  std::uint32_t copy_text(const std::string& text) { return copy({{"UTF8_STRING", bytes(text)}}); }

  // Holds the state lock until f returns. The plain auto return type hands back a value, so no
  // reference into the state outlives the lock. Throws when the mutex is poisoned.
  template <class F>
  auto with(F f) {
    auto locked = state->inner->lock();
    if (!locked) throw std::runtime_error("poisoned");
    return f(**locked);
  }

  std::int64_t live_count() {
    return with([](Inner& i) {
      auto row = i.store.connection().query_row("SELECT count(*) FROM items WHERE deleted_at IS NULL");
      return row ? *row->int64(0) : -1;
    });
  }
  // The query has no order and one row is read, so the answer is definite only while a single live
  // item exists.
  clipboard_core::ClipboardItem only_item() {
    return with([](Inner& i) {
      auto row = i.store.connection().query_row("SELECT id FROM items WHERE deleted_at IS NULL");
      if (!row) throw std::runtime_error(row.message());
      auto item = clipboard_store::read_live_item(i.store.connection(), *row->text(0));
      if (!item) throw std::runtime_error(item.message());
      return *item;
    });
  }
  std::pair<std::string, std::optional<std::string>> status() {
    return with([](Inner& i) { return std::make_pair(i.capture_state, i.last_error); });
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : app.events()) names.push_back(e.name);
    return names;
  }

  // Members are built in this order and destroyed in reverse: state needs dir and clock, and
  // worker, which is given app and state, has to come last.
  fake::FakeSystem fake;
  core_test::TempDir dir;
  clipboard_core::ManualClock clock{kStart};
  std::shared_ptr<AppState> state = core_test::make_state(dir.path(), clock);
  fakes::FakeApplication app;
  std::function<clipboard_core::Result<std::optional<platform::Snapshot>>(std::uint32_t)> read_content;
  int reads = 0, cloud_wakes = 0, ocr_wakes = 0;
  bool overflow = false;
  CaptureWorker worker{app, *state, platform()};
};

// The order matters: the history change is announced before the status. A copy that is excluded or
// cannot be saved emits just the status event, as in kProcessed.
const std::vector<std::string> kStored = {"history_changed", "capture_status_changed"};
const std::vector<std::string> kProcessed = {"capture_status_changed"};

TEST_F(CaptureTest, ATextCopyIsStoredWithItsSourceAndDevice) {
  worker.process(copy_text("hello"));
  ASSERT_EQ(live_count(), 1);
  auto item = only_item();
  EXPECT_EQ(item.text, "hello");
  EXPECT_EQ(item.kind, "text");
  EXPECT_EQ(item.source_id, "org.example.editor");
  EXPECT_EQ(item.device, "测试电脑");
  EXPECT_EQ(item.captured_at, kStart);
  EXPECT_EQ(status(), std::make_pair(std::string("recording"), std::optional<std::string>()));
  EXPECT_EQ(event_names(), kStored);
  EXPECT_EQ(cloud_wakes, 1);
  EXPECT_EQ(ocr_wakes, 0);
}

TEST_F(CaptureTest, TheSameTextTwiceIsOneRecordAndTwoAnnouncements) {
  worker.process(copy_text("twice"));
  worker.process(copy_text("twice"));
  EXPECT_EQ(live_count(), 1);
  EXPECT_EQ(app.count(events::kHistoryChanged), 2u);
  EXPECT_EQ(status().first, "recording");
}

TEST_F(CaptureTest, APausedCaptureReadsNothing) {
  with([](Inner& i) { i.settings.paused = true; });
  const std::uint32_t n = copy_text("secret");
  fake.pasteboard.clear_log();
  worker.process(n);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(fake.pasteboard.log().empty()) << "the pasteboard is not read at all";
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(live_count(), 0);
}

TEST_F(CaptureTest, TheProgramsOwnWriteIsSkippedAndTheNextCopyTaken) {
  const std::uint32_t own = copy_text("written by us");
  // The match with ignore_sequence suppresses this one copy before any read; the next copy has a
  // different count and goes through.
  with([&](Inner& i) { i.ignore_sequence = own; });
  worker.process(own);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(app.events().empty());
  worker.process(copy_text("the user's next copy"));
  EXPECT_EQ(live_count(), 1);
  EXPECT_EQ(only_item().text, "the user's next copy");
}

// Counts are 32-bit and wrap. A count is newer when count minus baseline, modulo 2^32, lies
// between 1 and 2147483647. With baseline 4294967295, count 2147483646 gives a distance of
// 2147483647 and is newer, while 2147483647 gives 2147483648 and is not. An equal count has
// distance 0 and is not newer either.
TEST_F(CaptureTest, OnlyCountsNewerThanTheBaselineAreTaken) {
  struct Case {
    std::uint32_t baseline, count;
    bool newer;
  } cases[] = {
      {10, 10, false},
      {10, 11, true},
      {10, 9, false},
      {4294967295u, 0, true},
      {4294967295u, 2147483646u, true},
      {4294967295u, 2147483647u, false},
      {0, 2147483647u, true},
      {0, 2147483648u, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_newer(c.count, c.baseline), c.newer) << c.baseline << " " << c.count;

  // Through the worker: a pause toggle set the baseline to the current count L.
  const std::uint32_t l = copy_text("before the toggle");
  with([&](Inner& i) { i.last_sequence = l; });
  worker.process(l);
  EXPECT_EQ(reads, 0);
  worker.process(copy_text("after the toggle"));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(only_item().text, "after the toggle");

  // Wrap-around: with the baseline at the top of the range, count 0 is newer.
  fake.pasteboard.set_change_count(4294967295ull);
  with([](Inner& i) { i.last_sequence = 4294967295u; });
  // The copy moves the count to 4294967296, which truncates to 0. Its distance from the baseline
  // is 1, so it is taken and becomes the second live item.
  const std::uint32_t wrapped = copy_text("after the wrap");
  ASSERT_EQ(wrapped, 0u);
  worker.process(wrapped);
  EXPECT_EQ(live_count(), 2);
}

// Entries match when the lengths are equal and the letters agree apart from ASCII case. The É in
// CAFÉ.APP is not folded to é, so that entry does not match café.app, but CAFé.APP does. The extra
// entry in front shows that the search goes past the first element.
TEST_F(CaptureTest, ExcludedApplicationsMatchByLengthAndAsciiCase) {
  struct Case {
    std::string source, entry;
    bool excluded;
  } cases[] = {
      {"org.example.editor", "ORG.Example.EDITOR", true},
      {"org.example.editor", "org.example", false},
      {"org.example.editor", "org.example.editor2", false},
      {"org.example", "org.example.editor", false},
      {"café.app", "CAFÉ.APP", false},
      {"café.app", "CAFé.APP", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_excluded(c.source, {"other", c.entry}), c.excluded) << c.source << " / " << c.entry;
  }

  with([](Inner& i) { i.settings.excluded_apps = {"ORG.EXAMPLE.EDITOR"}; });
  worker.process(copy_text("from an excluded app"));
  EXPECT_EQ(reads, 1) << "the exclusion is decided on the snapshot";
  EXPECT_EQ(live_count(), 0);
  EXPECT_EQ(event_names(), kProcessed);

  with([](Inner& i) { i.settings.excluded_apps = {"org.example.edito"}; });
  worker.process(copy_text("a prefix does not exclude"));
  EXPECT_EQ(live_count(), 1);
}

TEST_F(CaptureTest, RichTextIsStoredWithTheTextDerivedFromIt) {
  worker.process(copy({{"text/html", bytes("<p>Hello <span>rich</span> world</p>")}}));
  ASSERT_EQ(live_count(), 1);
  auto item = only_item();
  EXPECT_EQ(item.text, "Hello rich world");
  EXPECT_EQ(item.rich_formats, std::vector<std::string>{"HTML Format"});

  // Markup with only spaces yields no text, which counts as an error and not as an empty item; the
  // first item stays the only live one.
  worker.process(copy({{"text/html", bytes("<p>   </p>")}}));
  auto [capture_state, last_error] = status();
  EXPECT_EQ(capture_state, "error");
  ASSERT_TRUE(last_error);
  EXPECT_FALSE(last_error->empty()) << "the rich text reader's own sentence";
  EXPECT_EQ(live_count(), 1);
}

// The image wins over text and markup in the same copy, so rich_formats stays empty. Even a 1 by 1
// source yields a 180 by 180 thumbnail, while the item keeps its own width of 1.
TEST_F(CaptureTest, AnImageWithTextIsStoredAsTheImageAlone) {
  worker.process(copy(
      {{"image/png", solid_png(1, 1)}, {"UTF8_STRING", bytes("caption")}, {"text/html", bytes("<b>caption</b>")}}));
  ASSERT_EQ(live_count(), 1);
  auto item = only_item();
  EXPECT_EQ(item.kind, "image");
  EXPECT_TRUE(item.rich_formats.empty());
  ASSERT_TRUE(item.image);
  EXPECT_EQ(item.image->width, 1u);
  EXPECT_EQ(ocr_wakes, 1);
  auto thumbnail = with([&](Inner& i) {
    auto row = i.store.connection().query_row("SELECT thumbnail FROM item_assets WHERE item_id=?1", item.id);
    return *row->blob(0);
  });
  auto decoded = media::decode(thumbnail);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 180u);
  EXPECT_EQ(decoded->height, 180u);
}

// The normaliser's refusal of the copy at `image`; every other count is read from the pasteboard.
void refuse_image_at(std::function<clipboard_core::Result<std::optional<platform::Snapshot>>(std::uint32_t)>& read,
                     std::uint32_t image) {
  // The count is captured by value because the function outlives this call. The snapshot carries
  // the requested count, so it is not discarded as belonging to another copy; it fails later,
  // because its bytes start like a PNG but hold no image.
  read = [image](std::uint32_t sequence) -> clipboard_core::Result<std::optional<platform::Snapshot>> {
    if (sequence != image) return platform::read_content(sequence);
    platform::Snapshot snapshot;
    snapshot.sequence = sequence;
    snapshot.png = Bytes{0x89, 'P', 'N', 'G', 1, 2, 3};
    return std::optional<platform::Snapshot>(snapshot);
  };
}

// All three copies exist before the first process call, so the worker handles them late. The
// refusal is set for image, survives passed, whose content is gone from the pasteboard, and gives
// way to recording only when newest is stored.
TEST_F(CaptureTest, AnImageRefusalStaysUntilANewerCopyIsStored) {
  const std::uint32_t image = copy_text("placeholder");
  refuse_image_at(read_content, image);
  // Two copies came while the image was prepared: the refusal is still the user's to read.
  const std::uint32_t passed = copy_text("passed over");
  const std::uint32_t newest = copy_text("newest");
  worker.process(image);
  const auto refused = std::make_pair(std::string("error"), std::optional<std::string>("图片格式损坏或不受支持"));
  EXPECT_EQ(status(), refused);
  EXPECT_EQ(event_names(), kProcessed);

  worker.process(passed);  // the pasteboard moved on: nothing to store, nothing replaced
  EXPECT_EQ(status(), refused);
  worker.process(newest);
  EXPECT_EQ(status(), std::make_pair(std::string("recording"), std::optional<std::string>()));
  EXPECT_EQ(only_item().text, "newest");
}

// The thread fell behind an image: the newest copy is read at once, after the image's refusal
// was announced, and the sentence still asks for the copies in between.
TEST_F(CaptureTest, AfterDroppedNotificationsTheNewestCopyIsReadOnce) {
  const std::uint32_t image = copy_text("placeholder");
  const std::uint32_t dropped = copy_text("dropped");
  const std::uint32_t newest = copy_text("newest");
  std::optional<std::pair<std::string, std::optional<std::string>>> while_reading_newest;
  std::size_t events_before_newest = 0;
  std::function<clipboard_core::Result<std::optional<platform::Snapshot>>(std::uint32_t)> refusing;
  refuse_image_at(refusing, image);
  read_content = [&](std::uint32_t sequence) {
    if (sequence == newest) {
      while_reading_newest = status();
      events_before_newest = app.events().size();
    }
    return refusing(sequence);
  };
  // With the overflow flag up, process(image) goes on to read the newest copy by itself, so one
  // call accounts for both reads.
  overflow = true;
  worker.process(image);

  EXPECT_EQ(reads, 2) << "the image, then the newest copy";
  EXPECT_EQ(only_item().text, "newest");
  ASSERT_TRUE(while_reading_newest);
  EXPECT_EQ(*while_reading_newest,
            std::make_pair(std::string("error"), std::optional<std::string>("图片格式损坏或不受支持")));
  EXPECT_EQ(events_before_newest, 1u) << "the refusal was announced before the newest copy was read";
  const std::vector<std::string> announced = {"capture_status_changed", "history_changed", "capture_status_changed"};
  EXPECT_EQ(event_names(), announced);
  // Storing newest does not end in recording: a copy in between was lost, so the overflow sentence
  // replaces the refusal.
  const auto dropped_sentence =
      std::make_pair(std::string("error"), std::optional<std::string>(std::string(kNotificationsDropped)));
  EXPECT_EQ(status(), dropped_sentence);

  // A notification that got into the channel before it filled finds the pasteboard moved on.
  worker.process(dropped);
  EXPECT_EQ(status(), dropped_sentence);
  EXPECT_EQ(live_count(), 1);
}

// A read error becomes the last error word for word. A snapshot whose own count differs from the
// requested one, here sequence + 1, belongs to another copy, so it is dropped before anything is
// stored or announced.
TEST_F(CaptureTest, ReadFailuresAndSnapshotsOfAnotherCountAreHandled) {
  read_content = [](std::uint32_t) -> clipboard_core::Result<std::optional<platform::Snapshot>> {
    return clipboard_core::fail("系统操作失败：unsupportedContent");
  };
  worker.process(copy_text("unreadable"));
  EXPECT_EQ(status(),
            std::make_pair(std::string("error"), std::optional<std::string>("系统操作失败：unsupportedContent")));

  // A snapshot that does not belong to the count is discarded without any event.
  read_content = [](std::uint32_t sequence) -> clipboard_core::Result<std::optional<platform::Snapshot>> {
    platform::Snapshot snapshot;
    snapshot.sequence = sequence + 1;
    snapshot.text = "elsewhere";
    return std::optional<platform::Snapshot>(snapshot);
  };
  const auto before = app.events().size();
  worker.process(copy_text("mismatch"));
  EXPECT_EQ(app.events().size(), before);
  EXPECT_EQ(live_count(), 0);
}

// The copy is stored, yet the state ends as error because other copies were lost. Taking the flag
// clears it, so the following copy brings recording back.
TEST_F(CaptureTest, DroppedNotificationsEndInTheOverflowSentenceEvenWhenStored) {
  overflow = true;
  worker.process(copy_text("kept anyway"));
  EXPECT_EQ(live_count(), 1);
  EXPECT_EQ(status(),
            std::make_pair(std::string("error"), std::optional<std::string>(std::string(kNotificationsDropped))));
  EXPECT_FALSE(overflow) << "the flag is taken";
  worker.process(copy_text("next"));
  EXPECT_EQ(status().first, "recording");
}

TEST_F(CaptureTest, AFailedSaveReportsTheSaveSentence) {
  with([](Inner& i) {
    // The trigger aborts each insert into items, so the save fails after a good read, and the
    // cloud is not woken. ASSERT_TRUE returns from the lambda alone, so the test body would go on
    // after a failure here.
    ASSERT_TRUE(i.store.connection().exec_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  });
  worker.process(copy_text("not saved"));
  EXPECT_EQ(status(), std::make_pair(std::string("error"), std::optional<std::string>(std::string(kSaveFailed))));
  EXPECT_EQ(event_names(), kProcessed);
  EXPECT_EQ(cloud_wakes, 0);
}

TEST_F(CaptureTest, APoisonedMutexStopsRecordingButNotTheEvents) {
  std::thread([&] {
    try {
      // The guard is destroyed while the exception unwinds, which poisons the mutex. The catch
      // sits inside the thread because an exception leaving a thread function ends the program.
      auto held = state->inner->lock();
      throw std::runtime_error("holder failed");
    } catch (const std::exception&) {
    }
  }).join();
  ASSERT_TRUE(state->inner->is_poisoned());
  worker.process(copy_text("while poisoned"));
  // status and live_count would throw on the poisoned mutex, so reads and events are the evidence
  // here.
  EXPECT_EQ(reads, 1) << "notifications are still read";
  EXPECT_EQ(event_names(), kProcessed);
  worker.maintain();
  EXPECT_EQ(event_names(), kProcessed) << "maintenance does nothing";
}

// The limit itself counts as expired: an age of 9999 ms keeps the undo, 10000 ms drops it. Each
// case stores a fresh pending_clear, and dropping one emits no event.
TEST_F(CaptureTest, MaintenanceDropsTheClearUndoAtTenSeconds) {
  struct Case {
    std::int64_t age;
    bool kept;
  } cases[] = {{9'999, true}, {10'000, false}};
  for (const Case& c : cases) {
    with([&](Inner& i) { i.pending_clear = PendingClear{"token", {"a"}, clock.now_ms() - c.age}; });
    worker.maintain();
    EXPECT_EQ(with([](Inner& i) { return i.pending_clear.has_value(); }), c.kept) << c.age;
  }
  EXPECT_TRUE(app.events().empty()) << "a pass that removed nothing announces nothing";
}

TEST_F(CaptureTest, MaintenanceAnnouncesRemovalsAndReportsFailures) {
  worker.process(copy_text("old"));
  // The LL suffix matters: 31 days are 2678400000 ms, more than a 32-bit int holds.
  clock.advance(31LL * 24 * 3600 * 1000);
  with([](Inner& i) {
    // Maintenance removes an old item by updating its row, not by deleting it, so a trigger on
    // UPDATE is enough to make the pass fail.
    ASSERT_TRUE(i.store.connection().exec_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'read only'); END;"));
  });
  const auto before = app.events().size();
  worker.maintain();
  EXPECT_EQ(status(),
            std::make_pair(std::string("recording"), std::optional<std::string>(std::string(kMaintainFailed))))
      << "the capture state is not changed";
  ASSERT_EQ(app.events().size(), before + 1);
  EXPECT_EQ(app.events().back().name, "capture_status_changed");

  with([](Inner& i) { ASSERT_TRUE(i.store.connection().exec_batch("DROP TRIGGER refuse;")); });
  worker.maintain();
  EXPECT_EQ(live_count(), 0);
  EXPECT_EQ(app.events().back().name, "history_changed");
}

}  // namespace
