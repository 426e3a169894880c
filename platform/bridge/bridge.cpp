/*
 * Turns one JSON request into one JSON reply and decides on which thread the work runs. A request
 * is parsed and size-checked in call, routed by its "operation" in dispatch, and then either
 * handled on the calling thread (recognition, paste) or handed to the main thread through on_main
 * and main_operation. Results and errors travel back as Result values until call wraps them as
 * "value" or "error". Change counts are 64-bit inside and 32-bit on the wire, so requests are
 * matched on the low half and the full count is used from there on. Buffers that carried content
 * are wiped after use.
 */
#include "bridge.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "clipboard_core/base64.hpp"
#include "errors.hpp"
#include "image.hpp"
#include "platform_services/keychain.hpp"
#include "platform_services/login_item.hpp"
#include "platform_services/paste.hpp"
#include "platform_services/recognition.hpp"
#include "reply_text.hpp"
#include "request.hpp"

namespace bridge {
namespace {

// Moves a service's value into JSON, or turns its failure into the bridge's own error type, so
// handlers can return service calls directly.
template <class T>
Result<Json> answer(platform_services::Outcome<T> outcome) {
  if (!outcome) return error(outcome.failure());
  return Json(std::move(*outcome));
}

Error no_desktop() { return system_error(SystemCode::displayUnavailable, "无法连接 X11 显示，无法切换应用或模拟按键"); }

}  // namespace

Bridge::Bridge(System& system) : system_(system), clipboard_(system) {}

Bridge::~Bridge() = default;

// The count is written to a local through a reference and read right after run_on_main, so this
// relies on run_on_main having finished the task when it returns.
std::uint32_t Bridge::start(qn_mac_change_callback callback) {
  std::uint32_t current = 0;
  system_.main_loop.run_on_main([&] {
    // Only the first call builds the monitor and keeps its callback; later calls just read the
    // count.
    if (!monitor_) {
      // Two listeners are attached: the constructor's lets the clipboard record which application
      // was in front for a count, and the one given to start passes the count's low 32 bits to the
      // C caller.
      monitor_ =
          std::make_unique<ClipboardMonitor>(system_.main_loop, system_.pasteboard,
                                             [this](std::uint64_t sequence) { clipboard_.observe_change(sequence); });
      monitor_->start([callback](std::uint64_t sequence) {
        if (callback != nullptr) callback(static_cast<std::uint32_t>(sequence));
      });
    }
    current = static_cast<std::uint32_t>(clipboard_.sequence());
  });
  return current;
}

std::int64_t Bridge::sequence_if_main() {
  if (!system_.main_loop.is_main_thread()) return -1;
  // The cast to 32 bits comes before the widening to a signed 64-bit result, so the answer stays
  // between 0 and 4294967295.
  return static_cast<std::uint32_t>(clipboard_.sequence());
}

char* Bridge::call(const std::uint8_t* request, std::ptrdiff_t length) {
  Json reply;
  try {
    // This stays the answer for a null request, for a length outside 1 to kMaxRequestBytes, and
    // for a JSON text whose top level is an array.
    Result<Json> value = error(ClipboardError::unsupportedContent);
    if (request != nullptr && length >= 1 && length <= kMaxRequestBytes) {
      // The last argument turns exceptions off, so malformed text comes back as a discarded value
      // instead of a throw.
      Json parsed = Json::parse(request, request + length, nullptr, false);
      if (parsed.is_discarded()) {
        // The reader's own diagnosis, for the error text.
        std::string diagnosis = "JSON text is not valid";
        try {
          // Parsing the same bytes again with exceptions on is done only to obtain the reader's
          // message; the throw is the expected outcome.
          Json again = Json::parse(request, request + length);
          wipe(again);
        } catch (const std::exception& e) {
          diagnosis = e.what();
        }
        value = system_error(SystemCode::invalidJson, diagnosis);
      } else if (parsed.is_object()) {
        value = dispatch(parsed);
      } else if (!parsed.is_array()) {
        // Like the system reader without fragments: a bare scalar is not a JSON text here.
        value = system_error(SystemCode::invalidJson, "JSON text did not start with array or object");
      }
      wipe(parsed);
    }
    if (value) {
      reply = Json::object({{"value", std::move(*value)}});
    } else {
      reply = Json::object({{"error", value.message()}});
    }
  } catch (...) {
    reply = Json::object({{"error", std::string(kFailurePrefix) + "unsupportedContent"}});
  }
  // The reply must be written out before it is wiped, and the caller then owns the returned copy.
  char* out = write_reply(reply);
  wipe(reply);
  return out;
}

// The length is taken from the terminator, so the reply must still be NUL-terminated when it comes
// back. explicit_bzero is used because a plain memset just before free may be optimised away.
void Bridge::free_reply(char* reply) {
  if (reply == nullptr) return;
  explicit_bzero(reply, std::strlen(reply));
  std::free(reply);
}

std::int32_t Bridge::load_key(const char* account, std::int32_t database_exists, std::uint8_t* out) {
  return platform_services::load_key_into(system_.services.key_store(), account, database_exists, out);
}

Result<Json> Bridge::on_main(const std::function<Result<Json>()>& body, MainLoop::HandOff when) {
  Result<Json> result = error(ClipboardError::unsupportedContent);
  system_.main_loop.run_on_main(
      [&] {
        // Exceptions are caught inside the task so that they do not unwind through the main loop;
        // the waiting caller gets an ordinary error instead.
        try {
          result = body();
        } catch (...) {
          result = error(ClipboardError::unsupportedContent);
        }
      },
      when);
  return result;
}

Result<Json> Bridge::dispatch(const Json& request) {
  auto operation = required_text(request, "operation");
  if (!operation) return operation.error();
  const std::string& name = *operation;

  // Recognition runs on the calling thread and does not occupy the main one.
  if (name == "ocrLanguages") return answer(platform_services::languages_value(system_.services.recognizer()));
  if (name == "recognize") {
    auto png = required_text(request, "png");
    if (!png) return png.error();
    // A language that is not a string counts as none, not as an error.
    std::optional<std::string> language;
    if (auto it = request.find("language"); it != request.end() && it->is_string()) language = it->get<std::string>();
    Result<Json> value = answer(platform_services::recognize_value(system_.services.recognizer(), *png, language));
    wipe(*png);
    return value;
  }
  // Paste is kept out of on_main because it schedules its own steps on the main thread and waits
  // between them on this one.
  if (name == "paste") return paste(request);
  // A snapshot read waits for any operation under way; every other operation runs at once,
  // also between the steps of a read that waits for a slow owner.
  const auto when = name == "read" ? MainLoop::HandOff::alone : MainLoop::HandOff::prompt;
  return on_main([&] { return main_operation(name, request); }, when);
}

Result<Json> Bridge::main_operation(const std::string& operation, const Json& request) {
  if (operation == "sequence") return Json(static_cast<std::uint32_t>(clipboard_.sequence()));
  if (operation == "read") return read(request);
  if (operation == "write") return write(request);
  if (operation == "clear") {
    auto sequence = required_uint32(request, "sequence");
    if (!sequence) return sequence.error();
    // The change count travels as its low 32 bits.
    const std::uint64_t count = clipboard_.sequence();
    // A mismatch means the clipboard changed since the caller looked, and the answer is false, not
    // an error. With a count of 4294967301 (2^32 + 5), a request carrying 5 matches.
    if (static_cast<std::uint32_t>(count) != *sequence) return Json(false);
    // The full 64-bit count goes along, so the pasteboard is given the exact state that was just
    // compared.
    auto cleared = system_.pasteboard.clear_own(count);
    if (!cleared) return cleared.error();
    return Json(*cleared);
  }
  if (operation == "target" || operation == "foreground") {
    // The null test comes first because both operations dereference the desktop.
    platform_services::PasteDesktop* desktop = system_.services.desktop();
    if (desktop == nullptr) return no_desktop();
    if (operation == "target") return platform_services::target_value(*desktop);
    return Json(platform_services::owns_foreground(*desktop));
  }
  if (operation == "systemVersion") {
    std::optional<std::string> version = system_.services.system_version();
    if (!version) return system_error(SystemCode::systemInfoUnavailable, "无法读取系统版本");
    return Json(std::move(*version));
  }
  if (operation == "device") return Json(system_.services.device_name());
  if (operation == "getAutostart") return Json(platform_services::autostart_enabled(system_.services.login_item()));
  if (operation == "setAutostart") {
    auto enabled = required_bool(request, "enabled");
    if (!enabled) return enabled.error();
    if (platform_services::Done done = platform_services::set_autostart(system_.services.login_item(), *enabled);
        !done) {
      return error(done.failure());
    }
    return Json(true);
  }
  return error(ClipboardError::unsupportedContent);
}

Result<Json> Bridge::paste(const Json& request) {
  // The paste runs on the main thread while its caller waits: on the main thread that would
  // never end.
  if (system_.main_loop.is_main_thread()) return error(PasteError::activationFailed);
  auto pid = required_int32(request, "pid");
  if (!pid) return pid.error();
  auto launched = required_double(request, "launched");
  if (!launched) return launched.error();
  auto sequence = required_uint32(request, "sequence");
  if (!sequence) return sequence.error();

  platform_services::PasteDesktop* desktop = nullptr;
  // The desktop is looked up on the main thread, and a throw there is treated like a missing
  // display.
  system_.main_loop.run_on_main([&] {
    try {
      desktop = system_.services.desktop();
    } catch (...) {
      desktop = nullptr;
    }
  });
  if (desktop == nullptr) return no_desktop();
  platform_services::Pauser& pauser = system_.services.pauser();
  // paste_and_wait is called on this thread and receives a function that runs a task on the main
  // thread, so the main loop is not held for the whole paste.
  platform_services::Done done = platform_services::paste_and_wait(
      [this](const std::function<void()>& task) { system_.main_loop.run_on_main(task); }, *desktop, pauser, *pid,
      *launched, *sequence);
  if (!done) return error(done.failure());
  return Json(true);
}

Result<Json> Bridge::read(const Json& request) {
  auto sequence = required_uint32(request, "sequence");
  if (!sequence) return sequence.error();
  const std::uint64_t current = clipboard_.sequence();
  // A stale sequence gives null rather than an error: the state the caller asked about is gone.
  if (static_cast<std::uint32_t>(current) != *sequence) return Json(nullptr);

  auto snapshot = clipboard_.read(current);
  if (!snapshot) return snapshot.error();
  // Two layers are checked: the outer one is a failure, the inner one an empty answer, which means
  // there is nothing to hand over for this count.
  if (!*snapshot) return Json(nullptr);

  Json formats = Json::object();
  // Bytes go out as binary values: the reply's writer puts their base64 text straight in place.
  for (auto& [key, bytes] : (*snapshot)->formats) formats[key] = Json::binary(std::move(bytes));
  Json value = {{"sequence", *sequence},
                {"text", std::move((*snapshot)->text)},
                {"formats", std::move(formats)},
                {"source", std::move((*snapshot)->source)},
                {"source_id", std::move((*snapshot)->source_id)}};
  // The "png" key is left out when there is no image, while "text" and "formats" are present in
  // every snapshot.
  if ((*snapshot)->png) value["png"] = Json::binary(std::move(*(*snapshot)->png));
  return value;
}

Result<Json> Bridge::write(const Json& request) {
  auto text = required_text(request, "text");
  if (!text) return text.error();
  auto wire_formats = required_strings(request, "formats");
  if (!wire_formats) return wire_formats.error();

  std::map<std::string, Bytes> formats;
  for (auto& [key, encoded] : *wire_formats) {
    auto bytes = clipboard_core::base64_decode(encoded);
    // One format that does not decode or exceeds the limit rejects the whole write, before the
    // clipboard is touched.
    if (!bytes || bytes->size() > kMaxRichBytes) return error(ClipboardError::unsupportedContent);
    formats.emplace(key, std::move(*bytes));
    wipe(encoded);
  }
  std::optional<Bytes> png;
  if (auto it = request.find("png"); it != request.end() && it->is_string()) {
    auto bytes = clipboard_core::base64_decode(it->get_ref<const std::string&>());
    if (bytes) png = std::move(*bytes);
  }
  auto sequence = clipboard_.write(*text, formats, png);
  // The wipe comes before the result is examined, so it happens whether or not the write
  // succeeded.
  wipe(*text);
  if (!sequence) return sequence.error();
  return Json(static_cast<std::uint32_t>(*sequence));
}

}  // namespace bridge
