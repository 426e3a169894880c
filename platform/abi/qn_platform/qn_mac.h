/* The platform layer's whole surface: five plain C functions.
 * Every other request travels as JSON through qn_mac_call; its reply is owned by the
 * caller until it is handed back to qn_mac_free, exactly once. */
#ifndef QN_PLATFORM_QN_MAC_H
#define QN_PLATFORM_QN_MAC_H

#include <stddef.h>
#include <stdint.h>

#if defined(QN_PLATFORM_BUILDING)
#define QN_PLATFORM_API __attribute__((visibility("default")))
#else
#define QN_PLATFORM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the main thread with the low 32 bits of each new change count. */
typedef void (*qn_mac_change_callback)(uint32_t sequence);

/* Starts the pasteboard monitor once per process (later callbacks are ignored) and answers
 * the current change count. Runs on the main thread; other threads wait for it. */
QN_PLATFORM_API uint32_t qn_mac_start(qn_mac_change_callback callback);

/* The current change count on the main thread, -1 on any other thread. */
QN_PLATFORM_API int64_t qn_mac_sequence_if_main(void);

/* request: `length` bytes of one JSON object (not NUL-terminated).
 * Answers a NUL-terminated JSON reply {"value": ...} or {"error": "..."}, or NULL. */
QN_PLATFORM_API char* qn_mac_call(const uint8_t* request, ptrdiff_t length);

/* Zero-fills and releases a reply of qn_mac_call; NULL does nothing. */
QN_PLATFORM_API void qn_mac_free(char* reply);

/* Copies the 32-byte key of `account` into `out` and answers 0, or answers a status. */
QN_PLATFORM_API int32_t qn_mac_load_key(const char* account, int32_t database_exists, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif
