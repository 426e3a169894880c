/*
 * Keeps the texts of one page call together, from the message through its parsed arguments to the
 * latest reply, so that wipe() can clear them in one step and buffers() can list them.
 */
#include "shell/page_exchange.hpp"

namespace shell::bridge {

namespace {

// Collects string values at any depth but not object keys: {"a":["x",{"b":"y"}]} gives x and y.
// The views point into the JSON, so they must not outlive a change to it.
void strings_of(const nlohmann::json& value, std::vector<std::string_view>& out) {
  if (value.is_string()) {
    out.push_back(value.get_ref<const std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (const auto& entry : value) strings_of(entry, out);
  }
}

}  // namespace

PageExchange::PageExchange(std::string_view message) : message_(message), invocation_(read_invocation(message_)) {}

const std::string& PageExchange::reply(const quill_nest_app::Answer& answer) {
  quill_nest_app::wipe_strings(reply_);
  reply_ = bridge::reply_text(answer);
  return reply_;
}

void PageExchange::wipe() {
  quill_nest_app::wipe_strings(message_);
  if (invocation_) quill_nest_app::wipe_strings(invocation_->args);
  quill_nest_app::wipe_strings(reply_);
}

std::vector<std::string_view> PageExchange::buffers() const {
  std::vector<std::string_view> out{message_};
  if (invocation_) strings_of(invocation_->args, out);
  out.push_back(reply_);
  return out;
}

}  // namespace shell::bridge
