/*
 * Turns a Failure into text by visiting the variant, one overload for each kind it can hold.
 */
#include "platform_services/outcome.hpp"

namespace platform_services {
namespace {

const char* paste_case(PasteError e) {
  switch (e) {
    case PasteError::accessibilityPermissionRequired: return "accessibilityPermissionRequired";
    case PasteError::targetUnavailable: return "targetUnavailable";
    case PasteError::activationFailed: return "activationFailed";
    case PasteError::clipboardChanged: return "clipboardChanged";
    case PasteError::eventCreationFailed: return "eventCreationFailed";
  }
  // Reached only by a value outside the enumerators above; with no default case, a compiler can
  // warn when a new one lacks its name here.
  return "?";
}

}  // namespace

std::string describe(const Failure& failure) {
  struct Visitor {
    std::string operator()(PasteError e) const { return paste_case(e); }
    std::string operator()(LoginItemError e) const {
      return e == LoginItemError::approvalRequired ? "approvalRequired" : "unavailable";
    }
    std::string operator()(const UnsupportedLanguage& e) const { return "unsupportedLanguage(\"" + e.tag + "\")"; }
    std::string operator()(const InvalidImage&) const { return "invalidImage"; }
    // Domain "d", code 5 and description "x" give: Error Domain=d Code=5 "x". Quotes inside the
    // description are not escaped.
    std::string operator()(const SystemFailure& e) const {
      return "Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " \"" + e.description + "\"";
    }
  };
  return std::visit(Visitor{}, failure);
}

}  // namespace platform_services
