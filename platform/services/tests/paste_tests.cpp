/*
 * Drives the paste sequence against a fake desktop and a fake pauser, so a test neither activates
 * a real window nor spends time waiting. A request runs until it needs a pause, and resume_all on
 * the pauser then carries it on to its report. Rig holds both fakes and stores the reported
 * result, and the tests read the outcome from that result, the desktop log and the recorded
 * pauses. The later tests cover how a target is identified and recorded, and the blocking form
 * that a worker thread calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_services.hpp"
#include "platform_services/paste.hpp"

namespace platform_services {
namespace {

using fake::FakeDesktop;
using fake::FakePauser;

// The number is also spelled out in the "keys 7" log entry that keys_posted looks for, so the two
// must change together.
constexpr std::int32_t kTarget = 7;
constexpr std::int32_t kThird = 9;
// A launch time whose neighbours a microsecond away compare as a microsecond apart in doubles.
constexpr double kLaunched = 3.0;
// The clipboard change count a request is made with. A paste goes ahead while the low 32 bits of
// desktop.count still equal it.
constexpr std::uint32_t kExpected = 5;

// Starts in a state where every check passes, so a case needs to break just the one condition it
// is about. The report callback and several hooks point back into the Rig, so it must stay where
// it is until the request has ended.
struct Rig {
  FakeDesktop desktop;
  FakePauser pauser;
  int reports = 0;
  // Empty until something is reported, which keeps "no report yet" apart from a reported failure.
  std::optional<Done> result;

  Rig() {
    desktop.front = desktop.self;  // the panel is in front while the user chooses
    desktop.processes[kTarget] = {std::string("gedit"), kLaunched, false};
    desktop.processes[kThird] = {std::string("xterm"), 5.0, false};
    desktop.count = kExpected;
  }

  // The callback holds a pointer to this Rig, so it must not be called after the Rig is gone.
  std::function<void(Done)> report() {
    return [this](Done r) {
      // Counted as well as stored, because a second report would overwrite the first result
      // without a trace.
      ++reports;
      result = std::move(r);
    };
  }

  // The launch time given here is the one the request claims. The process in the fake desktop
  // keeps kLaunched, so passing another value sets up a mismatch.
  void request(double launched = kLaunched) {
    paste_request(desktop, pauser, kTarget, launched, kExpected, report());
    // One call sees the request through to its end, even in the row that takes ten pauses, because
    // pauses asked for while it runs are resumed too.
    pauser.resume_all();
  }

  int keys_posted() const {
    int n = 0;
    // The comparison adds 1 or 0. Keys sent to another process would be logged under another
    // number and would not count here.
    for (const auto& entry : desktop.log) n += entry == "keys 7";
    return n;
  }
  // Looks for an activation attempt, whether or not it worked: the activation_refused row expects
  // true here together with a failure.
  bool activated() const {
    for (const auto& entry : desktop.log) {
      // rfind with start position 0 can match at the beginning of the entry and nowhere else, so
      // this is a prefix test.
      if (entry.rfind("activate", 0) == 0) return true;
    }
    return false;
  }
};

// Turns a result into something comparable with StepCase::error, where none stands for a
// successful paste.
std::optional<PasteError> paste_error(const Done& result) {
  if (result) return std::nullopt;
  if (const auto* e = std::get_if<PasteError>(&result.failure())) return *e;
  // Returning none alone would look like success to the caller, so a failure of another kind also
  // fails the test here.
  ADD_FAILURE() << "not a paste error: " << describe(result.failure());
  return std::nullopt;
}

// One row of the table. setup changes the fresh Rig before the request is made, and the other
// fields say how far the sequence must get.
struct StepCase {
  const char* name;
  std::function<void(Rig&)> setup;
  std::optional<PasteError> error;  // none: pasted
  std::size_t pauses;
  bool activates;
  double launched = kLaunched;
};

class PasteSteps : public testing::TestWithParam<StepCase> {};

TEST_P(PasteSteps, StopAtTheFirstFailingCheck) {
  const StepCase& c = GetParam();
  Rig rig;
  c.setup(rig);
  rig.request(c.launched);
  // Has to stop the test on failure, since the next line dereferences the result and it is empty
  // when nothing was reported.
  ASSERT_EQ(rig.reports, 1) << "reports exactly once";
  EXPECT_EQ(paste_error(*rig.result), c.error);
  EXPECT_EQ(rig.pauser.pauses.size(), c.pauses);
  for (auto pause : rig.pauser.pauses) EXPECT_EQ(pause, kActivationPause);
  EXPECT_EQ(rig.activated(), c.activates);
  EXPECT_EQ(rig.keys_posted(), c.error ? 0 : 1) << "keys are posted only on success, once";
}

// Lets activation be accepted without bringing the target to the front, then puts it there just
// before the given pause ends. Pauses count from 1: with 2, the look right after activation and
// the one after the first pause both miss, and the third look succeeds after two pauses.
void front_after(Rig& rig, int pauses) {
  rig.desktop.activation_brings_front = false;
  // The count is captured by value because the hook runs after this function has returned, while
  // the Rig is still alive then.
  rig.pauser.before_resume = [&rig, pauses](int n) {
    if (n == pauses) rig.desktop.front = kTarget;
  };
}

// Rows with activates false must stop before the target is activated, and the later ones fail or
// succeed after it. Launch times differing by 0.000001 are refused while 0.0000004 passes. A count
// of 2^32 + 5 still pastes, because its low 32 bits are 5. A target that stays in the background
// is given up after ten pauses.
INSTANTIATE_TEST_SUITE_P(
    Table, PasteSteps,
    testing::Values(StepCase{"pastes_when_every_check_holds", [](Rig&) {}, std::nullopt, 0, true},
                    StepCase{"permission", [](Rig& r) { r.desktop.keys_allowed = false; },
                             PasteError::accessibilityPermissionRequired, 0, false},
                    StepCase{"target_gone", [](Rig& r) { r.desktop.processes.erase(kTarget); },
                             PasteError::targetUnavailable, 0, false},
                    StepCase{"target_terminated", [](Rig& r) { r.desktop.processes[kTarget].terminated = true; },
                             PasteError::targetUnavailable, 0, false},
                    StepCase{"launch_time_off_by_a_microsecond", [](Rig&) {}, PasteError::targetUnavailable, 0, false,
                             kLaunched + 0.000001},
                    StepCase{"launch_time_within_tolerance", [](Rig&) {}, std::nullopt, 0, true, kLaunched + 0.0000004},
                    StepCase{"count_changed_before", [](Rig& r) { r.desktop.count = kExpected + 1; },
                             PasteError::clipboardChanged, 0, false},
                    StepCase{"count_compared_in_its_low_32_bits",
                             [](Rig& r) { r.desktop.count = (1ull << 32) + kExpected; }, std::nullopt, 0, true},
                    StepCase{"third_application_in_front", [](Rig& r) { r.desktop.front = kThird; },
                             PasteError::activationFailed, 0, false},
                    StepCase{"nothing_in_front_is_no_third_application", [](Rig& r) { r.desktop.front.reset(); },
                             std::nullopt, 0, true},
                    StepCase{"activation_refused", [](Rig& r) { r.desktop.activation_accepted = false; },
                             PasteError::activationFailed, 0, true},
                    StepCase{"in_front_on_the_third_try", [](Rig& r) { front_after(r, 2); }, std::nullopt, 2, true},
                    StepCase{"never_in_front", [](Rig& r) { r.desktop.activation_brings_front = false; },
                             PasteError::activationFailed, 10, true},
                    StepCase{"quits_during_the_wait",
                             [](Rig& r) {
                               r.desktop.activation_brings_front = false;
                               // The target comes to the front and terminates in the same step, so
                               // being in front is not enough by itself: the process must still be
                               // running when the wait ends.
                               r.pauser.before_resume = [&r](int) {
                                 r.desktop.front = kTarget;
                                 r.desktop.processes[kTarget].terminated = true;
                               };
                             },
                             PasteError::activationFailed, 1, true},
                    StepCase{"count_changed_during_the_wait",
                             [](Rig& r) {
                               r.desktop.activation_brings_front = false;
                               // The count matched before activation and changes during the wait,
                               // so this row passes only if the count is compared again before
                               // keys are posted.
                               r.pauser.before_resume = [&r](int) {
                                 r.desktop.front = kTarget;
                                 r.desktop.count = kExpected + 1;
                               };
                             },
                             PasteError::clipboardChanged, 1, true},
                    StepCase{"events_not_created",
                             [](Rig& r) { r.desktop.post_failure = Failure(PasteError::eventCreationFailed); },
                             PasteError::eventCreationFailed, 0, true}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// Calls paste with a whole PasteTarget, since paste_request takes no application identifier. A
// missing identifier or launch time on one side counts as a difference.
TEST(PasteIdentity, AnotherApplicationIdOrLaunchTimeIsAnotherApplication) {
  struct Case {
    std::optional<std::string> app_id;
    std::optional<double> launched;
    bool pastes;
  };
  const Case cases[] = {
      {std::string("gedit"), kLaunched, true},
      {std::string("Gedit"), kLaunched, false},  // identifiers compare exactly
      {std::nullopt, kLaunched, false},          // absent against present
      {std::string("gedit"), std::nullopt, false},
      {std::string("gedit"), kLaunched - 0.000001, false},
      {std::string("gedit"), kLaunched, true},
  };
  for (const Case& c : cases) {
    // A new Rig for each case, so the report count and the log start empty.
    Rig rig;
    paste(rig.desktop, rig.pauser, PasteTarget{kTarget, c.app_id, c.launched}, kExpected, rig.report());
    rig.pauser.resume_all();
    ASSERT_EQ(rig.reports, 1);
    EXPECT_EQ(rig.result->ok(), c.pastes) << c.app_id.value_or("(none)");
  }

  // Two absent identifiers are equal.
  Rig rig;
  rig.desktop.processes[kTarget].app_id.reset();
  // No resume_all is needed: the fake brings the target to the front at once, so the request
  // reports before paste returns.
  paste(rig.desktop, rig.pauser, PasteTarget{kTarget, std::nullopt, kLaunched}, kExpected, rig.report());
  EXPECT_TRUE(rig.result && rig.result->ok());
}

TEST(PasteTargetRecording, TheFrontApplicationOtherThanThisOne) {
  FakeDesktop desktop;
  desktop.processes[kTarget] = {std::string("gedit"), kLaunched, false};
  desktop.processes[kThird] = {std::string("xterm"), std::nullopt, false};

  desktop.front.reset();
  EXPECT_FALSE(current_target(desktop));
  EXPECT_TRUE(target_value(desktop).is_null());
  EXPECT_FALSE(owns_foreground(desktop));

  desktop.front = desktop.self;
  EXPECT_FALSE(current_target(desktop));
  EXPECT_TRUE(target_value(desktop).is_null());
  EXPECT_TRUE(owns_foreground(desktop));

  desktop.front = kThird;  // no launch time: no target worth keeping
  EXPECT_TRUE(current_target(desktop));
  EXPECT_TRUE(target_value(desktop).is_null());

  desktop.front = kTarget;
  // The recorded value holds the process number and the launch time, and the exact comparison
  // rules out further keys such as the identifier.
  EXPECT_EQ(target_value(desktop), (nlohmann::json{{"pid", kTarget}, {"launched", kLaunched}}));
  EXPECT_FALSE(owns_foreground(desktop));
}

// Both threads use the Rig, but in turns: the worker starts the request, and this thread takes
// over once the promise is set.
TEST(PasteAndWait, TheCallingThreadWaitsThroughThePauses) {
  Rig rig;
  front_after(rig, 3);
  std::promise<void> handed_over;
  std::optional<Done> result;
  // The worker hands the task over and waits; this thread then plays the main thread.
  std::thread worker([&] {
    result = paste_and_wait(
        [&](const std::function<void()>& task) {
          task();
          // Set after the task has returned, so the first pause is already queued when the other
          // thread resumes. Signalling earlier could let resume_all find nothing to do, and the
          // worker would then wait without end.
          handed_over.set_value();
        },
        rig.desktop, rig.pauser, kTarget, kLaunched, kExpected);
  });
  handed_over.get_future().wait();
  rig.pauser.resume_all();
  // The worker writes result, so it may be read here only after the join.
  worker.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(rig.pauser.pauses.size(), 3u);
  EXPECT_EQ(rig.keys_posted(), 1);
}

TEST(PasteAndWait, ReportsTheFailureOfTheTask) {
  Rig rig;
  rig.desktop.processes.erase(kTarget);
  // Runs the task directly on the calling thread. That works because a missing target is reported
  // before the first pause; a request that paused would block here with nobody to resume it.
  Done result = paste_and_wait([](const std::function<void()>& task) { task(); }, rig.desktop, rig.pauser, kTarget,
                               kLaunched, kExpected);
  EXPECT_EQ(paste_error(result), PasteError::targetUnavailable);
}

}  // namespace
}  // namespace platform_services
