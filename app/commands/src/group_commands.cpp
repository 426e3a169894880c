// The group commands: one store call each under the data mutex, the store's own message on
// failure, and "groups_changed" after every change (a failed emit is ignored).
#include <utility>

#include "command_support.hpp"

namespace commands::detail {

namespace {

using quill_nest_app::blocking;
using quill_nest_app::with_inner;

// Stands in for the store's message in list_groups, the one group command that does not pass it
// on.
inline constexpr std::string_view kGroupsUnreadable = "无法读取分组，请重试";

// The body is an argument and so is complete before this runs: the store call is over and its
// mutex released when the event goes out. An error answer passes through without an event, so the
// page does not reload for a change that did not happen.
Answer after_change(Call& call, Answer body) {
  if (!body.is_error()) emit(call, quill_nest_app::events::kGroupsChanged);
  return body;
}

// Reads only, so it skips after_change; sending the event here could make a page that reloads on
// it ask again without end.
Answer list_groups(Call& call) {
  const AppState* state = call.state();
  if (!call.ok()) return call.refusal();
  return blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      auto groups = inner.store.groups();
      return groups ? Answer::value(*groups) : Answer::error(kGroupsUnreadable);
    });
  });
}

// Answers with the group as the store made it, so the page gets the stored form and not just its
// own input. Both arguments are required, so a call without members still has to send itemIds, as
// an empty list.
Answer create_group(Call& call) {
  const AppState* state = call.state();
  auto name = call.arg<std::string>("name");
  auto item_ids = call.arg<std::vector<std::string>>("itemIds");
  if (!call.ok()) return call.refusal();
  return after_change(call, blocking([&] {
                        return with_inner(*state, [&](Inner& inner) {
                          auto group = inner.store.create_group(name, item_ids);
                          return group ? Answer::value(*group) : error_of(group.error());
                        });
                      }));
}

// Answers null on success; the new name reaches the page through the reload that groups_changed
// prompts.
Answer rename_group(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  auto name = call.arg<std::string>("name");
  if (!call.ok()) return call.refusal();
  // The lambdas capture id, name and state by reference, which works because blocking hands back
  // the finished answer before these locals go away.
  return after_change(call, blocking([&] {
                        return with_inner(*state, [&](Inner& inner) {
                          auto renamed = inner.store.rename_group(id, name);
                          return renamed ? Answer::null() : error_of(renamed.error());
                        });
                      }));
}

Answer delete_group(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  if (!call.ok()) return call.refusal();
  return after_change(call, blocking([&] {
                        return with_inner(*state, [&](Inner& inner) {
                          auto deleted = inner.store.delete_group(id);
                          return deleted ? Answer::null() : error_of(deleted.error());
                        });
                      }));
}

// Looks from the record's side: id names a history record, and the answer lists ids of groups
// rather than whole groups. Like list_groups it changes nothing and sends no event.
Answer get_item_groups(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  if (!call.ok()) return call.refusal();
  return blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      auto ids = inner.store.item_group_ids(id);
      return ids ? Answer::value(*ids) : error_of(ids.error());
    });
  });
}

// Hands over the whole list in a single store call, so the page does not need one call for each
// group added or removed.
Answer set_item_groups(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  auto group_ids = call.arg<std::vector<std::string>>("groupIds");
  if (!call.ok()) return call.refusal();
  return after_change(call, blocking([&] {
                        return with_inner(*state, [&](Inner& inner) {
                          auto set = inner.store.set_item_groups(id, group_ids);
                          return set ? Answer::null() : error_of(set.error());
                        });
                      }));
}

}  // namespace

// The platform parameter is unnamed because these bodies need only the store; it is there so that
// install_all can call each group of commands in the same way.
void install_groups(Registrar& registrar, const PlatformRef&) {
  registrar.add("list_groups", list_groups);
  registrar.add("create_group", create_group);
  registrar.add("rename_group", rename_group);
  registrar.add("delete_group", delete_group);
  registrar.add("get_item_groups", get_item_groups);
  registrar.add("set_item_groups", set_item_groups);
  (void)registrar;
}

}  // namespace commands::detail
