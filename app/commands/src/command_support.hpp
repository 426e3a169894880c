// Shared pieces of the command bodies.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "quill_nest_app/dispatcher.hpp"
#include "quill_nest_app/events.hpp"

namespace commands::detail {

using quill_nest_app::Answer;
using quill_nest_app::AppState;
using quill_nest_app::Call;
using quill_nest_app::Dispatcher;
using quill_nest_app::Inner;
using PlatformRef = std::shared_ptr<const CommandPlatform>;

inline Answer error_of(const clipboard_core::Error& error) { return Answer::error(error.message); }

// A platform function this build's bridge client does not offer yet.
inline Answer unavailable(const Call& call) { return Answer::error(quill_nest_app::not_available(call.command())); }

// An event without payload; whether it was handed over.
inline bool emit(Call& call, std::string_view event) { return call.app().emit(event, nullptr).ok(); }

// Collects the bodies of one install: registers them when it has a dispatcher, and keeps the names.
class Registrar {
 public:
  explicit Registrar(Dispatcher* dispatcher) : dispatcher_(dispatcher) {}
  void add(std::string_view name, quill_nest_app::Handler handler) {
    names_.push_back(name);
    if (dispatcher_ != nullptr) dispatcher_->set_handler(name, std::move(handler));
  }
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  Dispatcher* dispatcher_;
  std::vector<std::string_view> names_;
};

// The registrations of each group of commands.
void install_history(Registrar& registrar, const PlatformRef& platform);
void install_groups(Registrar& registrar, const PlatformRef& platform);
void install_activation(Registrar& registrar, const PlatformRef& platform);
void install_settings(Registrar& registrar, const PlatformRef& platform);
void install_ocr(Registrar& registrar, const PlatformRef& platform);

}  // namespace commands::detail
