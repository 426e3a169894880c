// The page's recognition commands: recognise one image, copy or keep its text, list the
// recogniser's languages.
#include <utility>

#include "command_support.hpp"
#include "commands/rules.hpp"

namespace commands::detail {

namespace {

using quill_nest_app::blocking;

// Also the answer when a stored result exists but comes from another engine version.
inline constexpr std::string_view kRecognizeFirst = "请先识别图片文字";
inline constexpr std::string_view kNothingToCopy = "没有可复制的文字或文字超过 1 MiB";
inline constexpr std::string_view kCopyWriteFailed = "写入剪贴板失败，请重试";
inline constexpr std::string_view kConvertTextInvalid = "请输入 1 MiB 以内的有效文字";
inline constexpr std::string_view kSourceImageGone = "原图片已不存在";
inline constexpr std::string_view kTextRecordNotSaved = "文字记录未保存";
inline constexpr std::string_view kTextRecordUnreadable = "无法读取文字记录";
// Recorded as the source application and its id for text taken from an image, so such records can
// be told from text copied elsewhere.
inline constexpr std::string_view kOcrSource = "图片文字识别";
inline constexpr std::string_view kOcrSourceId = "quillnest.ocr";

// Runs without blocking around it: recognize_stored_image turns exceptions into an error itself
// and sends the change event, so none is sent here.
Answer recognize_image(Call& call, const CommandPlatform& platform) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  auto language = call.optional_arg<std::string>("language");
  const bool force = call.arg<bool>("force");
  if (!call.ok()) return call.refusal();
  // An empty std::function would throw when called, so a missing recogniser is answered as
  // unavailable first.
  if (!platform.recognize_image) return unavailable(call);
  auto result = recognize_stored_image(call.app(), *state, id, language, force, platform.recognize_image);
  return result ? Answer::value(*result) : error_of(result.error());
}

// Stores the text as a new record beside the image, which stays as it is. The text comes from the
// page and may have been edited since recognition.
Answer convert_ocr_to_text(Call& call) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  auto text = call.arg<std::string>("text");
  if (!call.ok()) return call.refusal();
  if (!is_usable_text(text)) return Answer::error(kConvertTextInvalid);
  Answer body = blocking([&] {
    return quill_nest_app::with_inner(*state, [&](Inner& inner) {
      // Only checks that the image still exists; the thumbnail is requested because its bytes are
      // thrown away and it is the smaller read.
      if (!inner.store.image_bytes(id, true)) return Answer::error(kSourceImageGone);
      auto item = clipboard_core::ClipboardItem::from_text(text, std::string(kOcrSource), std::string(kOcrSourceId),
                                                           state->device_name, inner.store.clock());
      if (!inner.store.capture(item)) return Answer::error(kTextRecordNotSaved);
      // The record is looked up by fingerprint instead of by item's own id, so the answer is the
      // one the store holds for this content, even if capture kept an existing record.
      auto stored_id = inner.store.id_for_fingerprint(item.fingerprint);
      if (!stored_id) return Answer::error(kTextRecordUnreadable);
      auto stored = inner.store.get(*stored_id);
      return stored ? Answer::value(*stored) : Answer::error(kTextRecordUnreadable);
    });
  });
  // Sent after the locked section has ended, and a failed emit is ignored so that the page still
  // receives the record.
  if (!body.is_error()) emit(call, quill_nest_app::events::kHistoryChanged);
  return body;
}

// Copies the stored text or, if the page sends one, its own version. A stored result of the
// current engine version is required in both cases.
Answer copy_ocr_text(Call& call, const CommandPlatform& platform) {
  const AppState* state = call.state();
  auto id = call.arg<std::string>("id");
  auto given = call.optional_arg<std::string>("text");
  if (!call.ok()) return call.refusal();
  return blocking([&] {
    std::string text;
    {
      auto inner = state->inner->lock();
      if (!inner) return Answer::error(quill_nest_app::kDataLockUnavailable);
      auto stored = (*inner)->store.ocr(id);
      if (!stored) return Answer::error(kOcrResultUnreadable);
      // The first test is for an image without a result, the second for a result of another engine
      // version. Their order matters, as the second dereferences the optional.
      if (!*stored || (*stored)->engine_version != clipboard_store::kOcrEngineVersion) {
        return Answer::error(kRecognizeFirst);
      }
      // A given empty string still replaces the stored text and is then refused by the check
      // below.
      text = given ? *given : (*stored)->text;
    }
    // Checked trimmed, copied exactly as given.
    if (!is_usable_text(text)) return Answer::error(kNothingToCopy);
    // Written outside the lock, so a slow pasteboard does not hold up the store. Text only: no
    // formats and no image.
    auto sequence = platform.write_content(text, {}, std::nullopt);
    if (!sequence) return Answer::error(kCopyWriteFailed);
    // Locked again to record the change count, so that the capture thread skips this write and
    // does not add it to the history as a new copy.
    auto inner = state->inner->lock();
    if (!inner) return Answer::error(quill_nest_app::kDataLockUnavailable);
    (*inner)->ignore_sequence = *sequence;
    return Answer::null();
  });
}

Answer get_ocr_languages(Call& call, const CommandPlatform& platform) {
  if (!call.ok()) return call.refusal();
  if (!platform.ocr_languages) return unavailable(call);
  return blocking([&] {
    auto languages = platform.ocr_languages();
    if (!languages) return error_of(languages.error());
    // Starts as an explicit array, so a recogniser without languages yields [] and not null.
    // Ordered objects keep tag before name in the output.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const OcrLanguage& language : *languages) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["tag"] = language.tag;
      entry["name"] = language.name;
      list.push_back(std::move(entry));
    }
    return Answer::json_text(clipboard_core::dump_json(list));
  });
}

}  // namespace

void install_ocr(Registrar& registrar, const PlatformRef& platform) {
  registrar.add("recognize_image", [platform](Call& call) { return recognize_image(call, *platform); });
  registrar.add("copy_ocr_text", [platform](Call& call) { return copy_ocr_text(call, *platform); });
  // Needs no platform function and is registered directly, without a capturing lambda.
  registrar.add("convert_ocr_to_text", convert_ocr_to_text);
  registrar.add("get_ocr_languages", [platform](Call& call) { return get_ocr_languages(call, *platform); });
}

}  // namespace commands::detail
