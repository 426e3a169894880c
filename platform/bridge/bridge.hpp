// The five entry points' behaviour over one system: the JSON envelope, the operation table
// and the hand-off of main-thread operations. The extern "C" functions forward to host().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "clipboard.hpp"
#include "monitor.hpp"
#include "qn_platform/qn_mac.h"
#include "system.hpp"

namespace bridge {

using Json = nlohmann::json;

inline constexpr std::ptrdiff_t kMaxRequestBytes = 67'108'864;

class Bridge {
 public:
  explicit Bridge(System& system);
  ~Bridge();

  std::uint32_t start(qn_mac_change_callback callback);
  std::int64_t sequence_if_main();
  char* call(const std::uint8_t* request, std::ptrdiff_t length);
  static void free_reply(char* reply);
  std::int32_t load_key(const char* account, std::int32_t database_exists, std::uint8_t* out);

  // The reply value of one parsed request, or its error (exposed for tests).
  Result<Json> dispatch(const Json& request);

 private:
  Result<Json> on_main(const std::function<Result<Json>()>& body, MainLoop::HandOff when);
  Result<Json> main_operation(const std::string& operation, const Json& request);
  Result<Json> paste(const Json& request);
  Result<Json> read(const Json& request);
  Result<Json> write(const Json& request);

  System& system_;
  Clipboard clipboard_;
  std::unique_ptr<ClipboardMonitor> monitor_;  // main thread only
};

// The process's bridge: the X11 one in the shared library, the fake's in tests.
Bridge& host();

}  // namespace bridge
