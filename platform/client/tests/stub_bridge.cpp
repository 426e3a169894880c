/*
 * Implements the bridge's C functions with answers that a test sets beforehand, and keeps the
 * requests and key lookups for it to check. Replies are heap copies that the client must hand back
 * through qn_mac_free. All state is global, so reset() has to run between tests.
 */
#include "stub_bridge.hpp"

#include <cstdlib>
#include <cstring>

#include "qn_platform/qn_mac.h"

namespace stub {

std::optional<std::string> reply;
std::vector<std::string> requests;
int calls = 0;
int frees = 0;
std::int64_t sequence_if_main = -1;
std::uint32_t start_answer = 0;
std::int32_t load_key_code = 2;
std::uint8_t load_key_fill = 0;
std::vector<KeyRequest> key_requests;

void reset() {
  reply.reset();
  requests.clear();
  calls = frees = 0;
  sequence_if_main = -1;
  start_answer = 0;
  load_key_code = 2;
  load_key_fill = 0;
  key_requests.clear();
}

}  // namespace stub

extern "C" {

uint32_t qn_mac_start(qn_mac_change_callback) { return stub::start_answer; }

int64_t qn_mac_sequence_if_main(void) { return stub::sequence_if_main; }

char* qn_mac_call(const uint8_t* request, ptrdiff_t length) {
  ++stub::calls;
  stub::requests.emplace_back(reinterpret_cast<const char*>(request), static_cast<std::size_t>(length));
  if (!stub::reply) return nullptr;
  // strdup allocates with malloc, which matches the std::free in qn_mac_free.
  return strdup(stub::reply->c_str());
}

void qn_mac_free(char* reply) {
  if (reply == nullptr) return;
  ++stub::frees;
  std::free(reply);
}

int32_t qn_mac_load_key(const char* account, int32_t database_exists, uint8_t* out) {
  stub::key_requests.push_back({account, database_exists});
  // On any other code the caller's buffer stays untouched.
  if (stub::load_key_code == 0) std::memset(out, stub::load_key_fill, 32);
  return stub::load_key_code;
}

}  // extern "C"
