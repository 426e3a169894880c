/*
 * Sorts a received event into one of three outcomes: foreign to this binding, history only, or
 * written to the clipboard when every check passes.
 */
#include "clipboard_core/receive_policy.hpp"

namespace clipboard_core::sync {

ReceiveDecision ReceivePolicy::decide(const ReceivedEvent& event) const {
  if (event.environment != binding.environment || event.owner != binding.owner) {
    return ReceiveDecision::NotForBinding;
  }
  if (!auto_receive || !caught_up || !event.eligible) return ReceiveDecision::KeepInHistory;
  if (event.device == binding.device) return ReceiveDecision::KeepInHistory;
  if (event.suppressed) return ReceiveDecision::KeepInHistory;
  // With live 9 and floor 5, only cursor 9 passes.
  if (event.cursor == live && event.cursor > floor) return ReceiveDecision::WriteToClipboard;
  return ReceiveDecision::KeepInHistory;
}

}  // namespace clipboard_core::sync
