// Recognition: reusing stored results, the page's commands, and the worker's loop on a clock
// driven by the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "command_test_support.hpp"
#include "commands/ocr.hpp"
#include "commands/rules.hpp"
#include "quill_nest_app/events.hpp"

namespace {

using clipboard_core::OcrText;
using commands_test::Backend;
using commands_test::TestWorkerClock;
using quill_nest_app::Inner;

// Tests compare whole answers with these two sentences, so a change of wording or punctuation in
// the command fails here.
constexpr std::string_view kRecognizeFirst = "请先识别图片文字";
constexpr std::string_view kNothingToCopy = "没有可复制的文字或文字超过 1 MiB";

// Puts a result straight into the store under the data lock. No recogniser runs and no event is
// sent, so the counts in the tests cover only what the commands did.
void save_result(Backend& b, const std::string& id, OcrText result) {
  b.locked([&](Inner& inner) { ASSERT_TRUE(inner.store.save_ocr(id, result).ok()); });
}

// Reads, under the data lock, the clipboard sequence number the app will skip as its own write;
// empty when none has been noted.
std::optional<std::uint32_t> ignored(Backend& b) {
  return b.locked([](Inner& inner) { return inner.ignore_sequence; });
}

// ---- reusing a stored result ----

TEST(RecognitionStep, ReusesACurrentResultInTheSameOrNoLanguage) {
  Backend b;
  const std::string id = b.add_image({9, 9, 9});
  save_result(b, id, OcrText{2, "hello world", "eng", 1234});
  // Fails the test as soon as it is called, which proves reuse even if the answers happened to
  // look the same.
  const commands::Recognizer never = [](const auto&, const auto&) -> clipboard_core::Result<OcrText> {
    ADD_FAILURE() << "recognised again";
    return clipboard_core::fail("no");
  };
  // No language and an empty one both accept whatever is stored; "eng" matches the language of the
  // stored result.
  for (const std::optional<std::string>& language :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("eng")}) {
    auto outcome = commands::recognition_step(*b.state, id, language, false, never);
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    // Unchanged means there is nothing to tell the page, which is why the command path below sends
    // no event.
    EXPECT_FALSE(outcome->changed);
    EXPECT_EQ(outcome->result, (OcrText{2, "hello world", "eng", 1234}));
  }
  auto through_command = commands::recognize_stored_image(b.app, *b.state, id, std::nullopt, false, never);
  ASSERT_TRUE(through_command.ok());
  EXPECT_EQ(b.app.count(quill_nest_app::events::kOcrChanged), 0u);
}

TEST(RecognitionStep, LanguageOverSixtyFourBytesIsRefusedBeforeTheStore) {
  Backend b;
  try {
    auto held = b.state->inner->lock();
    // Leaving the block by an exception while the lock is held poisons the data mutex. From then
    // on, reaching the data gives an error of its own, which shows how far a call got; the value
    // thrown does not matter.
    throw 1;
  } catch (int) {
  }
  // At 65 bytes the language error comes back instead of the lock error, so the length is checked
  // before the lock is taken. The recogniser may be empty because neither call gets as far as
  // using it.
  auto refused = commands::recognize_stored_image(b.app, *b.state, "any", std::string(65, 'a'), false, {});
  EXPECT_EQ(refused.message(), commands::kOcrLanguageInvalid);
  // 64 bytes passes the check and reaches the (poisoned) data mutex.
  auto checked = commands::recognize_stored_image(b.app, *b.state, "any", std::string(64, 'a'), false, {});
  EXPECT_EQ(checked.message(), quill_nest_app::kDataLockUnavailable);
}

TEST(RecognizeImage, RecognisesAgainForAnotherLanguageOrForceAndEmits) {
  Backend b;
  const std::string id = b.add_image({1, 2, 3});
  // The stored language is "auto", so asking for "eng" cannot reuse it.
  save_result(b, id, OcrText{2, "auto text", "auto", 1000});

  auto english = b.value("recognize_image", {{"id", id}, {"language", "eng"}, {"force", false}});
  EXPECT_EQ(english["language"], "eng");
  EXPECT_EQ(b.platform.recognitions(), (std::vector<std::optional<std::string>>{"eng"}));
  ASSERT_EQ(b.app.count(quill_nest_app::events::kOcrChanged), 1u);
  EXPECT_EQ(b.app.events().back().payload["id"], id);

  // The same tag again: the stored result.
  EXPECT_EQ(b.value("recognize_image", {{"id", id}, {"language", "eng"}, {"force", false}}), english);
  EXPECT_EQ(b.platform.recognitions().size(), 1u);

  // With no language the stored "eng" result would do, so only force can cause this run.
  auto forced = b.value("recognize_image", {{"id", id}, {"language", nullptr}, {"force", true}});
  // A strictly later time tells the new result from the stored one; the event has to carry that
  // same time.
  EXPECT_GT(forced["recognizedAt"].get<std::int64_t>(), english["recognizedAt"].get<std::int64_t>());
  EXPECT_EQ(b.app.count(quill_nest_app::events::kOcrChanged), 2u);
  EXPECT_EQ(b.app.events().back().payload["recognizedAt"], forced["recognizedAt"]);
}

TEST(RecognizeImage, VersionZeroResultIsRecognisedAgainAndATextRecordHasNoImage) {
  Backend b;
  const std::string image = b.add_image({4, 5});
  // The language would match here, so the version 0 alone is what makes the result unusable.
  save_result(b, image, OcrText{0, "old", "auto", 1});
  b.platform.script_recognitions({"a   b\nc"});
  auto fresh = b.value("recognize_image", {{"id", image}, {"language", nullptr}, {"force", false}});
  EXPECT_EQ(fresh["text"], "a   b\nc");
  // For the title, runs of white space become single spaces: "a   b\nc" turns into "a b c". The
  // stored text keeps its spacing.
  EXPECT_EQ(b.app.events().back().payload["title"], "a b c");

  const std::string text = b.add_text("just text");
  EXPECT_EQ(b.call("recognize_image", {{"id", text}, {"language", nullptr}, {"force", false}}).text(),
            commands::kOcrImageGone);
}

TEST(ConvertOcrToText, StoresATextRecordFromTheRecognitionSource) {
  Backend b;
  const std::string image = b.add_image({7});
  // The spaces around the text must survive: it is checked for being usable but stored untrimmed.
  auto item = b.value("convert_ocr_to_text", {{"id", image}, {"text", "  识别的文字  "}});
  EXPECT_EQ(item["text"], "  识别的文字  ");
  EXPECT_EQ(item["kind"], "text");
  EXPECT_EQ(item["source"], "图片文字识别");
  EXPECT_EQ(item["sourceId"], "quillnest.ocr");
  EXPECT_EQ(item["device"], "测试电脑");
  EXPECT_EQ(b.app.count(quill_nest_app::events::kHistoryChanged), 1u);

  // The kind is worked out from the text, so a lone web address becomes a link although it came
  // from an image.
  auto link = b.value("convert_ocr_to_text", {{"id", image}, {"text", "https://example.com/"}});
  EXPECT_EQ(link["kind"], "link");

  // The same text again answers the existing record.
  const std::string existing = b.add_text("已有的文字");
  EXPECT_EQ(b.value("convert_ocr_to_text", {{"id", image}, {"text", "已有的文字"}})["id"], existing);

  EXPECT_EQ(b.call("convert_ocr_to_text", {{"id", image}, {"text", " \n "}}).text(), "请输入 1 MiB 以内的有效文字");
  // The text is fine here; the call is refused because the image it should come from must still
  // exist.
  EXPECT_EQ(b.call("convert_ocr_to_text", {{"id", "gone"}, {"text", "x"}}).text(), "原图片已不存在");
}

// ---- copying recognised text ----

TEST(CopyOcrText, NeedsACurrentResult) {
  Backend b;
  const std::string fresh = b.add_image({1});
  EXPECT_EQ(b.call("copy_ocr_text", {{"id", fresh}, {"text", nullptr}}).text(), kRecognizeFirst);
  const std::string old = b.add_image({2});
  save_result(b, old, OcrText{0, "old text", "auto", 1});
  EXPECT_EQ(b.call("copy_ocr_text", {{"id", old}, {"text", nullptr}}).text(), kRecognizeFirst);
  // Text supplied by the page does not replace the need for a current result on the image.
  EXPECT_EQ(b.call("copy_ocr_text", {{"id", old}, {"text", "given"}}).text(), kRecognizeFirst);
  // All three refusals come before the platform is asked to write, so the user's clipboard is left
  // as it was.
  EXPECT_TRUE(b.platform.writes().empty());
}

TEST(CopyOcrText, CopiesTheTextExactlyAndSkipsItsOwnWrite) {
  Backend b;
  const std::string id = b.add_image({1});
  save_result(b, id, OcrText{2, "stored text", "auto", 1});
  // Each write raises the sequence by one: from 41, two copies end at 43. The number to ignore
  // must follow the latest write, or the app would record its own text as a new copy.
  b.platform.set_sequence(41);

  EXPECT_EQ(b.value("copy_ocr_text", {{"id", id}, {"text", nullptr}}), nullptr);
  EXPECT_EQ(b.value("copy_ocr_text", {{"id", id}, {"text", "  edited  "}}), nullptr);
  auto writes = b.platform.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].text, "stored text");
  EXPECT_EQ(writes[1].text, "  edited  ");
  // Only plain text is offered, with no other formats and no picture, although the record is an
  // image.
  EXPECT_TRUE(writes[1].formats.empty());
  EXPECT_FALSE(writes[1].png.has_value());
  EXPECT_EQ(ignored(b), 43u);
}

TEST(CopyOcrText, RefusesUnusableTextAndReportsAFailedWrite) {
  Backend b;
  const std::string id = b.add_image({1});
  save_result(b, id, OcrText{2, "stored", "auto", 1});
  // White space only, an embedded NUL, and one byte over 1 MiB (1,048,576 + 1). The explicit
  // length 3 is needed because the literal would otherwise end at the NUL.
  for (const std::string& text : {std::string("   "), std::string("a\0b", 3), std::string(1'048'577, 'x')}) {
    EXPECT_EQ(b.call("copy_ocr_text", {{"id", id}, {"text", text}}).text(), kNothingToCopy);
  }
  EXPECT_TRUE(b.platform.writes().empty());

  b.platform.fail_write(true);
  EXPECT_EQ(b.call("copy_ocr_text", {{"id", id}, {"text", nullptr}}).text(), "写入剪贴板失败，请重试");
  // After a failed write there is no write of our own to skip, so no sequence number may be noted.
  EXPECT_FALSE(ignored(b).has_value());
}

TEST(OcrLanguages, AnswersThePlatformsListInItsOrder) {
  Backend b;
  b.platform.set_languages({{"eng", "eng"}, {"chi_sim", "chi_sim"}});
  // "eng" stays ahead of "chi_sim", so the list is passed on as given and not sorted.
  EXPECT_EQ(b.call("get_ocr_languages").text(), R"([{"tag":"eng","name":"eng"},{"tag":"chi_sim","name":"chi_sim"}])");
  b.platform.set_languages({}, "系统操作失败：tesseract");
  EXPECT_EQ(b.call("get_ocr_languages").text(), "系统操作失败：tesseract");
}

// ---- the wake channel and the worker ----

TEST(WakeChannel, HoldsOneWakeUpAndTimesOutOnItsClock) {
  TestWorkerClock clock;
  commands::WakeChannel channel;
  // The channel has room for a single pending wake-up. A refused send loses nothing, since one
  // wake-up is enough to make the receiver look at the queue again.
  EXPECT_TRUE(channel.try_send());
  EXPECT_FALSE(channel.try_send());  // merged into the pending one
  // Takes the pending wake-up without waiting and leaves the channel empty, so the next receive
  // really has to wait.
  EXPECT_EQ(channel.receive_for(commands::kOcrIdleWait, clock), commands::WakeChannel::Wait::woken);

  std::thread waiter(
      [&] { EXPECT_EQ(channel.receive_for(commands::kOcrIdleWait, clock), commands::WakeChannel::Wait::timed_out); });
  // The wait must have begun before the clock moves; otherwise the advance could come first and
  // not count towards it. The argument is a running total, which is why the next call asks for 2.
  ASSERT_TRUE(clock.wait_for_idle(1));
  clock.advance(std::chrono::milliseconds(59'999));
  ASSERT_TRUE(clock.wait_for_idle(2));  // woke, saw it was early, waits again
  // 59,999 + 1 makes the full 60,000 ms, so only this step ends the wait.
  clock.advance(std::chrono::milliseconds(1));
  waiter.join();

  channel.close();
  EXPECT_EQ(channel.receive_for(commands::kOcrIdleWait, clock), commands::WakeChannel::Wait::closed);
  EXPECT_FALSE(channel.try_send());
}

// The worker on a thread of the test's, stopped by closing its channel.
class WorkerRun {
 public:
  // Members are built in the order they are declared, not as listed here: clock, wake and worker_
  // exist before thread_ starts using them. Keep the thread last.
  WorkerRun(Backend& b, commands::Recognizer recognize)
      : worker_(b.app, *b.state, std::move(recognize), clock), thread_([this] { worker_.run(wake); }) {}
  ~WorkerRun() {
    // Closing comes before joining: the worker leaves its loop only when the channel is closed,
    // and join would otherwise wait forever.
    wake->close();
    thread_.join();
  }
  TestWorkerClock clock;
  std::shared_ptr<commands::WakeChannel> wake = std::make_shared<commands::WakeChannel>();

 private:
  commands::OcrWorker worker_;
  std::thread thread_;
};

// The worker pauses once after each image, whether it succeeded or failed, so this count is the
// number of attempts.
std::size_t pauses_between_images(TestWorkerClock& clock) {
  auto sleeps = clock.sleeps();
  return static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), commands::kOcrPauseBetweenImages));
}

TEST(OcrWorker, WorksThroughNineImagesAsEightThenOneWithoutWaiting) {
  Backend b;
  std::vector<std::string> ids;
  // The first byte differs each time, so the nine images are separate records and not one copied
  // again.
  for (std::uint8_t i = 0; i < 9; ++i) ids.push_back(b.add_image({i, 1, 2}));
  const commands::CommandPlatform platform = b.platform.platform();
  WorkerRun run(b, platform.recognize_image);
  // The first idle wait may only come once the queue is empty. If the worker went idle after a
  // full batch of eight, the counts below would be 8 instead of 9.
  ASSERT_TRUE(run.clock.wait_for_idle(1));
  EXPECT_EQ(pauses_between_images(run.clock), 9u);
  EXPECT_EQ(b.platform.recognitions().size(), 9u);
  EXPECT_EQ(b.app.count(quill_nest_app::events::kOcrChanged), 9u);
  auto events = b.app.events();
  EXPECT_EQ(events.front().payload["id"], ids.back());  // newest first
  EXPECT_EQ(events.back().payload["id"], ids.front());
}

TEST(OcrWorker, DefersAFailedImageAndRetriesItOnSchedule) {
  Backend b;
  b.add_image({5, 5});
  const commands::Recognizer failing = [](const auto&, const auto&) -> clipboard_core::Result<OcrText> {
    return clipboard_core::fail("OCR 识别失败");
  };
  WorkerRun run(b, failing);
  ASSERT_TRUE(run.clock.wait_for_idle(1));
  EXPECT_EQ(pauses_between_images(run.clock), 1u);

  // A wake-up before the retry time finds nothing to do.
  run.wake->try_send();
  ASSERT_TRUE(run.clock.wait_for_idle(2));
  EXPECT_EQ(pauses_between_images(run.clock), 1u);

  // 60 s later (store time and worker time): the second attempt.
  b.clock.advance(60'000);
  run.clock.advance(commands::kOcrIdleWait);
  ASSERT_TRUE(run.clock.wait_for_idle(3));
  EXPECT_EQ(pauses_between_images(run.clock), 2u);

  // Then 300 s; after the third failure it is left alone.
  b.clock.advance(300'000);
  // One idle wait is enough on the worker's clock even though the store's moved by 300 s; the
  // worker only has to wake once to find the image due.
  run.clock.advance(commands::kOcrIdleWait);
  ASSERT_TRUE(run.clock.wait_for_idle(4));
  EXPECT_EQ(pauses_between_images(run.clock), 3u);
  b.clock.advance(3'600'000);
  run.clock.advance(commands::kOcrIdleWait);
  ASSERT_TRUE(run.clock.wait_for_idle(5));
  // An hour later the worker woke and went idle for the fifth time, but the attempts stay at
  // three.
  EXPECT_EQ(pauses_between_images(run.clock), 3u);
}

}  // namespace
