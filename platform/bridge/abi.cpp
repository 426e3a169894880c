// The exported surface. Nothing may escape across it: every path ends in a reply.
#include "bridge.hpp"

extern "C" {

QN_PLATFORM_API uint32_t qn_mac_start(qn_mac_change_callback callback) {
  try {
    return bridge::host().start(callback);
  } catch (...) {
    return 0;
  }
}

// -1 cannot be mistaken for a count, since the bridge widens an unsigned 32-bit value and so
// answers 0 or more.
QN_PLATFORM_API int64_t qn_mac_sequence_if_main(void) {
  try {
    return bridge::host().sequence_if_main();
  } catch (...) {
    return -1;
  }
}

QN_PLATFORM_API char* qn_mac_call(const uint8_t* request, ptrdiff_t length) {
  try {
    return bridge::host().call(request, length);
  } catch (...) {
    return nullptr;
  }
}

QN_PLATFORM_API void qn_mac_free(char* reply) { bridge::Bridge::free_reply(reply); }

// The 2 given for an exception is non-zero, so the caller does not take `out` for a filled key.
QN_PLATFORM_API int32_t qn_mac_load_key(const char* account, int32_t database_exists, uint8_t* out) {
  try {
    return bridge::host().load_key(account, database_exists, out);
  } catch (...) {
    return 2;
  }
}

}  // extern "C"
