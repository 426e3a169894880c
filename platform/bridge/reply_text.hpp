// The text of a bridge reply, written where the caller receives it: one malloc'd buffer, with
// binary values (images, rich formats) written straight into it as base64 strings instead of
// passing through a string of their own and the JSON escaper.
#pragma once

#include "request.hpp"

namespace bridge {

// Compact JSON, NUL-terminated, to be released with std::free (after wiping); binary values as
// standard base64 strings, ill-formed UTF-8 in strings as U+FFFD. Null when memory runs out.
char* write_reply(const Json& reply);

}  // namespace bridge
