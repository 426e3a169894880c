// Whether an item received from another device is also written to the system clipboard.
// In memory only, never serialised.
#pragma once

#include <cstdint>
#include <string>

namespace clipboard_core::sync {

// Who receives.
struct SyncBinding {
  std::string environment;  // the environment identifier of the build
  std::string owner;        // the account owner id
  std::string device;       // this device's cloud device id
};

// One stored event.
struct ReceivedEvent {
  std::string environment;
  std::string owner;
  std::string device;  // the uploader's device id
  std::uint64_t cursor = 0;
  bool suppressed = false;
  bool eligible = false;
};

enum class ReceiveDecision : std::uint8_t { NotForBinding = 0, KeepInHistory = 1, WriteToClipboard = 2 };

// The inputs of one pull.
struct ReceivePolicy {
  std::uint64_t floor = 0;  // events at or below it are never written to the clipboard
  std::uint64_t live = 0;   // the cursor of the one candidate event of the pulled batch
  SyncBinding binding;
  bool auto_receive = false;
  bool caught_up = false;

  // Texts are compared byte for byte: canonically equal but differently encoded texts differ.
  ReceiveDecision decide(const ReceivedEvent& event) const;
};

}  // namespace clipboard_core::sync
