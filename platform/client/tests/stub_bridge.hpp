// A scripted stand-in for the platform library: the next reply, the requests seen, and a
// count of the replies released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stub {

// The reply text the next qn_mac_call answers; none answers a null pointer.
extern std::optional<std::string> reply;
extern std::vector<std::string> requests;
extern int calls;
extern int frees;
extern std::int64_t sequence_if_main;
extern std::uint32_t start_answer;

// qn_mac_load_key: the code it answers, the key it copies on 0, and what it was asked.
struct KeyRequest {
  std::string account;
  std::int32_t exists;
};
extern std::int32_t load_key_code;
extern std::uint8_t load_key_fill;
extern std::vector<KeyRequest> key_requests;

void reset();

}  // namespace stub
