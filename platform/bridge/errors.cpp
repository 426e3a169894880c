/*
 * Turns error kinds into the sentences that replies carry. Kinds with a full sentence of their own
 * return it as it stands; the others pass a short description to failure(), which puts
 * kFailurePrefix in front. System errors are first laid out as domain, code and quoted
 * description, then take the same prefix, and parameter_error builds on that form. The overload
 * for platform_services::Failure writes no text itself and only forwards to the function for the
 * kind it holds.
 */
#include "errors.hpp"

namespace bridge {
namespace {

Error failure(std::string_view description) {
  std::string text(kFailurePrefix);
  text += description;
  return Error{std::move(text)};
}

}  // namespace

Error error(ClipboardError kind) {
  switch (kind) {
    case ClipboardError::unsupportedContent: return failure("unsupportedContent");
    case ClipboardError::writeFailed: return failure("writeFailed");
    case ClipboardError::invalidImage: return failure("invalidImage");
    case ClipboardError::displayLost: return Error{"无法启动剪贴板监听，请退出后重试"};
  }
  // Reached only by a value outside the named enumerators, which an enum class can still hold
  // after a cast; the function then has an answer instead of running off its end.
  return failure("unsupportedContent");
}

Error error(PasteError kind) {
  switch (kind) {
    case PasteError::accessibilityPermissionRequired:
      return Error{"当前桌面不支持模拟按键（需要 X11 的 XTEST 扩展），请手动按 Ctrl+V 粘贴"};
    case PasteError::targetUnavailable: return Error{"原应用已退出，请在目标应用手动粘贴"};
    case PasteError::activationFailed: return Error{"无法恢复原应用焦点，请手动粘贴"};
    case PasteError::clipboardChanged: return Error{"剪贴板已变化，请重新选择记录后粘贴"};
    case PasteError::eventCreationFailed: return failure("eventCreationFailed");
  }
  return failure("eventCreationFailed");
}

Error error(LoginItemError kind) {
  switch (kind) {
    case LoginItemError::approvalRequired: return Error{"请在系统的开机启动设置中允许 Quill Nest"};
    case LoginItemError::unavailable: return Error{"登录启动尚未生效，请从已安装的应用中操作"};
  }
  return Error{"登录启动尚未生效，请从已安装的应用中操作"};
}

Error ocr_unsupported_language(std::string_view tag) {
  std::string description = "unsupportedLanguage(\"";
  description += tag;
  description += "\")";
  return failure(description);
}

Error ocr_invalid_image() { return failure("invalidImage"); }

// std::visit picks the operator() matching the alternative held. An alternative that no overload
// accepts does not compile, so a new kind of failure needs its own line in Render.
Error error(const platform_services::Failure& failure) {
  struct Render {
    Error operator()(PasteError kind) const { return error(kind); }
    Error operator()(LoginItemError kind) const { return error(kind); }
    Error operator()(const platform_services::UnsupportedLanguage& e) const { return ocr_unsupported_language(e.tag); }
    Error operator()(const platform_services::InvalidImage&) const { return ocr_invalid_image(); }
    Error operator()(const platform_services::SystemFailure& e) const {
      return system_error(e.domain, e.code, e.description);
    }
  };
  return std::visit(Render{}, failure);
}

Error system_error(std::string_view domain, long code, std::string_view description) {
  std::string text = "Error Domain=";
  text += domain;
  text += " Code=" + std::to_string(code) + " \"";
  text += description;
  text += "\"";
  return failure(text);
}

Error system_error(SystemCode code, std::string_view description) {
  return system_error(kErrorDomain, static_cast<long>(code), description);
}

// For the key "text" the result reads: 系统操作失败：Error Domain=QuillNestPlatform Code=1
// "系统请求参数无效：text".
Error parameter_error(std::string_view key) {
  std::string description = "系统请求参数无效：";
  description += key;
  return system_error(SystemCode::invalidParameter, description);
}

}  // namespace bridge
