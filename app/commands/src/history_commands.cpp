// The history commands: thin bodies over one store operation each, the clear receipt with its
// undo record, and "history_changed" after every change.
#include <utility>

#include "clipboard_core/random.hpp"
#include "command_support.hpp"
#include "commands/rules.hpp"

namespace commands::detail {

namespace {

using clipboard_core::ClipboardItem;
using quill_nest_app::blocking;
using quill_nest_app::with_inner;

// Most bodies below answer with one of these fixed sentences in place of the store's message, so
// the cause of the failure does not reach the page. edit_item and undo_clear_history pass the
// store's message on.
inline constexpr std::string_view kQueryFailed = "查询失败，请重试";
inline constexpr std::string_view kImageGone = "图片已不存在，请刷新历史";
inline constexpr std::string_view kDeleteFailed = "删除失败，请重试";
inline constexpr std::string_view kUndoDeleteFailed = "撤销期限已过或记录已变化";
inline constexpr std::string_view kFavoriteFailed = "收藏未保存，请重试";
inline constexpr std::string_view kClearFailed = "清理失败，请重试";
inline constexpr std::string_view kDevicesUnreadable = "无法读取来源设备";
inline constexpr std::string_view kSourcesUnreadable = "无法读取来源应用";

// After a change whose answer is null: a failed emit is the answer.
[[maybe_unused]] Answer null_after_change(Call& call, const Answer& body) {
  // A failed body is returned first, so its own message is kept and no event is sent. If the emit
  // fails the change in the store stands, and the error tells the page that its view was not
  // refreshed.
  if (body.is_error()) return body;
  if (!emit(call, quill_nest_app::events::kHistoryChanged)) return Answer::error(quill_nest_app::kRefreshFailed);
  return Answer::null();
}

// After a change whose answer is a value: a failed emit is ignored.
[[maybe_unused]] Answer value_after_change(Call& call, Answer body) {
  // The value, such as the undo token of a clear, would be lost if a failed emit replaced the
  // answer, so the result of emit is dropped.
  if (!body.is_error()) emit(call, quill_nest_app::events::kHistoryChanged);
  return body;
}

Answer query_history(Call& call) {
  const AppState* state = call.state();
  auto query = call.arg<clipboard_core::HistoryQuery>("query");
  if (!call.ok()) return call.refusal();
  return blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      auto page = inner.store.query(query);
      return page ? Answer::value(*page) : Answer::error(kQueryFailed);
    });
  });
}

Answer get_item(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  if (!call.ok()) return call.refusal();
  return blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      auto item = inner.store.get(id);
      // Any failure of get ends up here, so a read error is also reported as a record that is
      // gone.
      return item ? Answer::value(*item) : Answer::error(kRecordGone);
    });
  });
}

// The same flag reaches the store as in the other image reads: true asks for the thumbnail, false
// for the full picture.
Answer get_image(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  const bool thumbnail = call.arg<bool>("thumbnail");
  if (!call.ok()) return call.refusal();
  return blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      auto png = inner.store.image_bytes(id, thumbnail);
      // Sent as raw bytes and not as a JSON value; the buffer is moved out of the result to avoid
      // copying a whole picture.
      return png ? Answer::bytes(std::move(*png)) : Answer::error(kImageGone);
    });
  });
}

Answer list_devices(Call& call) {
  const AppState* state = call.state();
  if (!call.ok()) return call.refusal();
  // Read after call.ok(), because state must not be dereferenced for a refused call.
  const std::string local = state->device_name;
  return blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      auto devices = inner.store.devices(local);
      if (!devices) return Answer::error(kDevicesUnreadable);
      // The local name is used twice: for the store's query and again for the finished list, which
      // is adjusted by with_local_device before it is sent.
      return Answer::value(with_local_device(std::move(*devices), local));
    });
  });
}

Answer list_sources(Call& call) {
  const AppState* state = call.state();
  if (!call.ok()) return call.refusal();
  return blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      auto sources = inner.store.sources();
      return sources ? Answer::value(*sources) : Answer::error(kSourcesUnreadable);
    });
  });
}

Answer edit_item(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  // The text the page believes is stored goes along with the edit, so the store can compare it
  // with the record under the same lock that covers the write.
  auto expected = call.arg<std::string>("expectedText");
  // Optional, unlike the other arguments: a call without text reaches the store as nullopt, which
  // is distinct from an empty string.
  auto text = call.optional_arg<std::string>("text");
  auto action = call.arg<std::string>("action");
  if (!call.ok()) return call.refusal();
  Answer body = blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      auto item = inner.store.edit_text(id, expected, text, action);
      return item ? Answer::value(*item) : error_of(item.error());
    });
  });
  return value_after_change(call, std::move(body));
}

Answer delete_item(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  if (!call.ok()) return call.refusal();
  Answer body = blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      return inner.store.delete_item(id) ? Answer::null() : Answer::error(kDeleteFailed);
    });
  });
  // The answer is null either way, so a failed emit can be reported here without losing anything
  // the page needs.
  return null_after_change(call, body);
}

Answer undo_delete(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  if (!call.ok()) return call.refusal();
  Answer body = blocking([&] {
    return with_inner(
        *state, [&](Inner& inner) { return inner.store.undo(id) ? Answer::null() : Answer::error(kUndoDeleteFailed); });
  });
  // A restored image may still be waiting for recognition, and the wake spares it the worker's
  // idle wait. It comes before the event, so a failed emit does not suppress it.
  if (!body.is_error()) wake_image_ocr();
  return null_after_change(call, body);
}

// Clears and writes the undo record in one locked section, so no other command can see the history
// cleared while pending_clear still describes an earlier clear.
Answer clear_history(Call& call) {
  const AppState* state = call.state();
  if (!call.ok()) return call.refusal();
  Answer body = blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      auto cleared = inner.store.clear_normal();
      if (!cleared) return Answer::error(kClearFailed);
      // The ids and the clear time go into pending_clear; the page gets the receipt, whose fresh
      // UUID serves as the token that undo_clear_history must present.
      ClearReceipt receipt = record_clear(inner.pending_clear, std::move(cleared->ids), cleared->cleared_at,
                                          clipboard_core::new_uuid_v4());
      return Answer::json_text(receipt_json(receipt));
    });
  });
  return value_after_change(call, std::move(body));
}

Answer undo_clear_history(Call& call) {
  const AppState* state = call.state();
  auto token = call.arg<std::string>("token");
  if (!call.ok()) return call.refusal();
  Answer body = blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      // The token is checked against pending_clear before the store is touched, so a refused token
      // restores nothing.
      auto record = undo_record_for(inner.pending_clear, token);
      if (!record) return error_of(record.error());
      auto restored = inner.store.undo_clear(record->ids, record->cleared_at);
      if (!restored) return error_of(restored.error());
      // Dropped only after the restore succeeded: a failed restore leaves the record in place for
      // another try with the same token, while a success uses it up.
      inner.pending_clear.reset();
      // The number of restored records, widened to a fixed 64-bit type for the JSON value.
      return Answer::value(static_cast<std::uint64_t>(*restored));
    });
  });
  // Cleared images can come back unrecognised, so the worker is woken as after undo_delete, once
  // for the whole set.
  if (!body.is_error()) wake_image_ocr();
  return value_after_change(call, std::move(body));
}

// Sets the state given in value and does not toggle it, so repeating a call asks for the same
// result.
Answer set_favorite(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  const bool value = call.arg<bool>("value");
  if (!call.ok()) return call.refusal();
  Answer body = blocking([&] {
    return with_inner(*state, [&](Inner& inner) {
      return inner.store.favorite(id, value) ? Answer::null() : Answer::error(kFavoriteFailed);
    });
  });
  return null_after_change(call, body);
}

}  // namespace

// The names must match what the page calls. The platform goes unused because these bodies work on
// the store alone.
void install_history(Registrar& registrar, const PlatformRef&) {
  registrar.add("query_history", query_history);
  registrar.add("get_item", get_item);
  registrar.add("get_image", get_image);
  registrar.add("edit_item", edit_item);
  registrar.add("delete_item", delete_item);
  registrar.add("undo_delete", undo_delete);
  registrar.add("set_favorite", set_favorite);
  registrar.add("clear_history", clear_history);
  registrar.add("undo_clear_history", undo_clear_history);
  registrar.add("list_devices", list_devices);
  registrar.add("list_sources", list_sources);
  (void)registrar;
}

}  // namespace commands::detail
