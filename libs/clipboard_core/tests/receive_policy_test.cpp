// The receive decision: which received events also go to the system clipboard.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "clipboard_core/receive_policy.hpp"

namespace clipboard_core::sync {
namespace {

// The largest cursor, where adding one would wrap to zero.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 2^63 is one more than a signed 64-bit integer can hold.
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

struct DecideCase {
  // Becomes part of the test's name, so it must be unique and free of spaces and punctuation.
  const char* name;
  // Applied on top of a state that permits the write, so a different decision comes from this
  // change alone.
  std::function<void(ReceivePolicy&, ReceivedEvent&)> change;
  ReceiveDecision expected;
};

// Everything allows a write: the event is the live one, above the floor, from another device.
void allowing(ReceivePolicy& policy, ReceivedEvent& event) {
  policy.binding = {"env:v1", "owner-1", "this-device"};
  policy.floor = 10;
  policy.live = 11;
  policy.auto_receive = true;
  policy.caught_up = true;
  // Cursor 11 equals live and lies one above floor 10, the closest to the floor that still permits
  // a write.
  event = {"env:v1", "owner-1", "other-device", 11, false, true};
}

// The arguments follow the order floor, cursor, live. All three have the same type, so a swapped
// pair would compile unnoticed.
void cursors(ReceivePolicy& policy, ReceivedEvent& event, std::uint64_t floor, std::uint64_t cursor,
             std::uint64_t live) {
  policy.floor = floor;
  policy.live = live;
  event.cursor = cursor;
}

class DecideTest : public ::testing::TestWithParam<DecideCase> {};

TEST_P(DecideTest, DecidesInOrder) {
  ReceivePolicy policy;
  ReceivedEvent event;
  // Must run before the change, as it overwrites both objects.
  allowing(policy, event);
  GetParam().change(policy, event);
  EXPECT_EQ(policy.decide(event), GetParam().expected);
}

using enum ReceiveDecision;

// A write needs the cursor above the floor and equal to live. In AllAtTheMaximum the cursor equals
// the floor, so the item is kept; a test written as floor + 1 would wrap to zero there and let it
// through.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecideTest,
    ::testing::Values(
        DecideCase{"AllAllowing", [](auto&, auto&) {}, WriteToClipboard},
        DecideCase{"OtherEnvironment", [](auto&, auto& e) { e.environment = "env:v2"; }, NotForBinding},
        DecideCase{"OtherOwner", [](auto&, auto& e) { e.owner = "owner-2"; }, NotForBinding},
        // "é" precomposed in the binding, decomposed in the event: equal text, different bytes.
        DecideCase{"CanonicallyEqualOwner",
                   [](auto& p, auto& e) {
                     // C3 A9 against 65 CC 81: owners are compared as bytes, without
                     // normalisation.
                     p.binding.owner = "caf\xC3\xA9";
                     e.owner = "cafe\xCC\x81";
                   },
                   NotForBinding},
        DecideCase{"OtherOwnerEvenIfAutoReceiveIsOff",
                   [](auto& p, auto& e) {
                     // Two reasons against a write hold at once, and the owner mismatch has to
                     // win, so the binding is checked before the setting.
                     p.auto_receive = false;
                     e.owner = "x";
                   },
                   NotForBinding},
        DecideCase{"AutoReceiveOff", [](auto& p, auto&) { p.auto_receive = false; }, KeepInHistory},
        DecideCase{"NotCaughtUp", [](auto& p, auto&) { p.caught_up = false; }, KeepInHistory},
        DecideCase{"NotEligible", [](auto&, auto& e) { e.eligible = false; }, KeepInHistory},
        DecideCase{"OwnDevice", [](auto&, auto& e) { e.device = "this-device"; }, KeepInHistory},
        DecideCase{"Suppressed", [](auto&, auto& e) { e.suppressed = true; }, KeepInHistory},
        DecideCase{"AtTheFloor", [](auto& p, auto& e) { cursors(p, e, 10, 10, 10); }, KeepInHistory},
        DecideCase{"AboveLive", [](auto& p, auto& e) { cursors(p, e, 10, 12, 11); }, KeepInHistory},
        DecideCase{"BelowLive", [](auto& p, auto& e) { cursors(p, e, 10, 11, 12); }, KeepInHistory},
        DecideCase{"OneAboveTheFloor", [](auto& p, auto& e) { cursors(p, e, 10, 11, 11); }, WriteToClipboard},
        DecideCase{"UnsignedAboveTwoToThe63", [](auto& p, auto& e) { cursors(p, e, kHalf, kHalf + 1, kHalf + 1); },
                   WriteToClipboard},
        DecideCase{"AllAtTheMaximum", [](auto& p, auto& e) { cursors(p, e, kMax, kMax, kMax); }, KeepInHistory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveDecisionTest, IsOneByteWithTheWireValues) {
  // Checked at compile time, so a wider underlying type stops the build.
  static_assert(sizeof(ReceiveDecision) == 1);
  // Fixes the numbers themselves, so reordering the enumerators fails even though the code would
  // still compile.
  EXPECT_EQ(static_cast<int>(NotForBinding), 0);
  EXPECT_EQ(static_cast<int>(KeepInHistory), 1);
  EXPECT_EQ(static_cast<int>(WriteToClipboard), 2);
}

}  // namespace
}  // namespace clipboard_core::sync
