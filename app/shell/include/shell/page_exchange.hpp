// One page message on its way through the host, from the text the page posted to the text of
// its reply. Keys, tokens and the recovery key cross the bridge in these buffers (the arguments
// of "cloud_pair_install", the answers of "cloud_pair_key" and "cloud_recovery_key"), so the
// host zero-fills them once the reply is handed to the web view; releasing the exchange does
// it too. Not thread-safe: one thread at a time, as the host hands it on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/result.hpp"
#include "quill_nest_app/dispatcher.hpp"
#include "shell/bridge_protocol.hpp"

namespace shell::bridge {

class PageExchange {
 public:
  // Copies and reads the message.
  explicit PageExchange(std::string_view message);
  PageExchange(const PageExchange&) = delete;
  PageExchange& operator=(const PageExchange&) = delete;
  ~PageExchange() { wipe(); }

  // The message's command and arguments, or why it is not a page message.
  const clipboard_core::Result<Invocation>& invocation() const { return invocation_; }
  // Makes the reply's text of `answer` and answers it.
  const std::string& reply(const quill_nest_app::Answer& answer);
  const std::string& reply_text() const { return reply_; }
  // Zero-fills the message, every string of the arguments and the reply.
  void wipe();

  // What the buffers hold now, for tests: the message, each argument string, the reply.
  std::vector<std::string_view> buffers() const;

 private:
  std::string message_;
  clipboard_core::Result<Invocation> invocation_;
  std::string reply_;
};

}  // namespace shell::bridge
