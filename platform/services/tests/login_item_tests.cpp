/*
 * Checks switching autostart on and off against a fake login item. A table row gives the starting
 * status, the status left by the change and the calls expected; `set_autostart` must skip needless
 * changes and judge the outcome by the status afterwards, not just by the call's own success. A
 * last test covers how the statuses read as on or off.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_services.hpp"
#include "platform_services/login_item.hpp"

namespace platform_services {
namespace {

using fake::FakeLoginItem;
using S = LoginItemStatus;

// One row of the table. `change_fails` is looked at before `error`, so a refused change carries no
// `error` and is still expected to fail.
struct Case {
  const char* name;
  bool enable;
  S start;
  S after_change;  // the status the register or unregister leaves
  bool change_fails;
  std::vector<std::string> calls;
  std::optional<LoginItemError> error;  // none: success (unless change_fails)
};

class LoginItemTable : public testing::TestWithParam<Case> {};

TEST_P(LoginItemTable, ChangesOnlyWhatDiffersAndChecksTheResult) {
  const Case& c = GetParam();
  FakeLoginItem item;
  item.current = c.start;
  // Both directions get the same resulting status; `enable` decides which of them is used.
  item.after_register = c.after_change;
  item.after_unregister = c.after_change;
  if (c.change_fails) {
    item.register_failure = system_failure(10, "refused");
    item.unregister_failure = system_failure(10, "refused");
  }
  Done result = set_autostart(item, c.enable);
  // Compares the whole log, so an empty list shows that nothing was registered or unregistered.
  EXPECT_EQ(item.log, c.calls);
  if (c.change_fails) {
    ASSERT_FALSE(result);
    // The system's failure must arrive with its description, not be replaced by a
    // `LoginItemError`.
    EXPECT_EQ(std::get<SystemFailure>(result.failure()).description, "refused");
  } else if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(std::get<LoginItemError>(result.failure()), *c.error);
  } else {
    EXPECT_TRUE(result);
  }
}

// `notFound` stands for a foreign item: enabling registers over it and disabling unregisters it,
// whereas `notRegistered` needs no call to disable. A call that succeeds but leaves the wrong
// status is an error: enabling that ends in `requiresApproval` answers `approvalRequired`, and a
// status that did not move answers `unavailable`.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginItemTable,
    testing::Values(
        Case{"enable_registers", true, S::notRegistered, S::enabled, false, {"register"}, std::nullopt},
        Case{"enable_when_enabled_registers_nothing", true, S::enabled, S::enabled, false, {}, std::nullopt},
        Case{"enable_rewrites_a_foreign_item", true, S::notFound, S::enabled, false, {"register"}, std::nullopt},
        Case{"enable_awaiting_approval",
             true,
             S::notRegistered,
             S::requiresApproval,
             false,
             {"register"},
             LoginItemError::approvalRequired},
        Case{"enable_without_effect",
             true,
             S::notRegistered,
             S::notRegistered,
             false,
             {"register"},
             LoginItemError::unavailable},
        Case{"enable_refused", true, S::notRegistered, S::enabled, true, {"register"}, std::nullopt},
        Case{"disable_unregisters", false, S::enabled, S::notRegistered, false, {"unregister"}, std::nullopt},
        Case{"disable_when_not_registered_does_nothing",
             false,
             S::notRegistered,
             S::notRegistered,
             false,
             {},
             std::nullopt},
        Case{"disable_removes_a_foreign_item",
             false,
             S::notFound,
             S::notRegistered,
             false,
             {"unregister"},
             std::nullopt},
        Case{"disable_without_effect",
             false,
             S::enabled,
             S::enabled,
             false,
             {"unregister"},
             LoginItemError::unavailable},
        Case{"disable_refused", false, S::enabled, S::notRegistered, true, {"unregister"}, std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LoginItemState, OnlyEnabledCountsAsOn) {
  FakeLoginItem item;
  // Goes through the statuses one by one; an item still waiting for approval reads as off.
  for (S status : {S::notRegistered, S::enabled, S::requiresApproval, S::notFound}) {
    item.current = status;
    EXPECT_EQ(autostart_enabled(item), status == S::enabled);
  }
}

}  // namespace
}  // namespace platform_services
